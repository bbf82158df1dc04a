// The encoder: samples and a configuration in, one complete stream out.
#pragma once

#include <cstddef>
#include <span>

#include "src/bytes.hpp"
#include "src/config.hpp"
#include "src/error.hpp"

namespace tolvarine {

inline constexpr std::size_t kMaxSamples = 2147483647;
// The rANS stream records at most this many 16-bit coefficients.
inline constexpr std::size_t kMaxAransCoefficients = std::size_t{1} << 28;

// The stream (header then payload) for the samples; the samples are not modified.
Result<ByteBuffer> compress(std::span<const float> samples, CompressionConfig config);

// Levels for n samples of a wavelet with the given filter length (1 to 8).
std::size_t compute_max_levels(std::size_t n, std::size_t filter_length);

// The level count compress uses for n samples (n >= 1).
std::size_t choose_levels(std::size_t n, std::size_t filter_length);

}  // namespace tolvarine
