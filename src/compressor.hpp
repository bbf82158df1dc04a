// The encoder: samples and a configuration in, one complete stream out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "src/arans.hpp"
#include "src/bytes.hpp"
#include "src/config.hpp"
#include "src/error.hpp"

namespace tolvarine {

// The rANS stream records at most this many 16-bit coefficients.
inline constexpr std::size_t kMaxAransCoefficients = kMaxStreamHalfLength;

// The stream (header then payload) for the samples; the samples are not
// modified. The configuration is checked here (UnsupportedConfiguration for a
// scale outside 6..12 or an unknown method, cut-off or coder). With threads
// >= 2 the two rANS planes are coded at once; the bytes are the same.
Result<ByteBuffer> compress(std::span<const float> samples, CompressionConfig config,
                            unsigned threads = 1);

// Levels for n samples of a wavelet with the given filter length (1 to 8).
std::size_t compute_max_levels(std::size_t n, std::size_t filter_length);

// One coefficient as stored: v * 2^scale clamped to the 16-bit range (NaN
// to the top) and truncated toward zero.
std::int16_t quantise_coefficient(float v, unsigned scale);

// Whether the payload is written with DEFLATE: asked for, or chosen by Auto
// because the rANS stream cannot hold that many coefficients. Arans with too
// many coefficients is refused by compress.
bool uses_deflate(EntropyCoder coder, std::size_t coefficient_count);

// The level count compress uses for n samples (n >= 1).
std::size_t choose_levels(std::size_t n, std::size_t filter_length);

}  // namespace tolvarine
