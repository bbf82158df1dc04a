// The encoder: samples and a configuration in, one complete stream out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "src/v1/arans.hpp"
#include "src/common/bytes.hpp"
#include "src/common/coefficients.hpp"
#include "src/common/config.hpp"
#include "src/common/error.hpp"
#include "src/common/format.hpp"

namespace tolvarine {

// The rANS stream records at most this many 16-bit coefficients.
inline constexpr std::size_t kMaxAransCoefficients = kMaxStreamHalfLength;

// The encoder's free choices. The decoder reads only the quantised values, the
// level count, the method, the scale and min/max/mean, so every setting gives
// a stream any reader decodes. The defaults are the standard encoder.
struct EncoderSettings {
  float rounding = 0.0f;     // q = sign(t) * floor(|t| + rounding), in [0, 1); 0 truncates
  float zero_below = -1.0f;  // details with |t| below this become 0; negative: the cut-off's threshold
  std::size_t levels = 0;    // 1..8; 0 for the standard count (fewer whenever coarse values clamp)
  int context_width = -1;    // rANS context width 0..8; -1 for the standard choice by size
};

// A signal normalised, decomposed and quantised: a stream but for its payload.
struct QuantisedSignal {
  ByteBuffer coefficients;  // little-endian 16-bit values in the stream layout
  CoefficientLayout layout;
  CompressionConfig config;
  std::size_t levels = 0;
  std::uint32_t sample_count = 0;
  float min = 0, max = 0, mean = 0;

  std::int16_t value(std::size_t i) const { return static_cast<std::int16_t>(load_le16(&coefficients[2 * i])); }
  void set_value(std::size_t i, std::int16_t v) { store_le16(&coefficients[2 * i], static_cast<std::uint16_t>(v)); }
};

// Steps up to the payload, and the payload with the header.
Result<QuantisedSignal> quantise_signal(std::span<const float> samples, CompressionConfig config,
                                        const EncoderSettings& settings);
Result<ByteBuffer> assemble_stream(const QuantisedSignal& signal, int context_width = -1, unsigned threads = 1);

// The stream with the encoder's free choices (checked: UnsupportedConfiguration).
Result<ByteBuffer> compress_with(std::span<const float> samples, CompressionConfig config,
                                 const EncoderSettings& settings, unsigned threads = 1);

// The stream (header then payload) for the samples; the samples are not
// modified. The configuration is checked here (UnsupportedConfiguration for a
// scale outside 6..12 or an unknown method, cut-off or coder). With threads
// >= 2 the two rANS planes are coded at once; the bytes are the same.
Result<ByteBuffer> compress(std::span<const float> samples, CompressionConfig config,
                            unsigned threads = 1);

// Levels for n samples of a wavelet with the given filter length (1 to 8).

// One coefficient as stored: v * 2^scale clamped to the 16-bit range (NaN
// to the top) and truncated toward zero.
std::int16_t quantise_coefficient(float v, unsigned scale);

// Whether the payload is written with DEFLATE: asked for, or chosen by Auto
// because the rANS stream cannot hold that many coefficients. Arans with too
// many coefficients is refused by compress.
bool uses_deflate(EntropyCoder coder, std::size_t coefficient_count);


}  // namespace tolvarine
