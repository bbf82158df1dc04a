// The decoder: one stream in, the reconstructed samples out.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "src/common/config.hpp"
#include "src/common/error.hpp"

namespace tolvarine {

// Exactly the header's sample count of samples; bytes after the payload are
// ignored. With threads >= 2 the two rANS planes are decoded at once; the
// samples are the same.
Result<std::vector<float>> decompress(std::span<const std::uint8_t> stream, unsigned threads = 1);

// The same samples written straight into `out`, which must hold exactly the
// header's sample count (float64 samples are the float32 ones widened).
Result<void> decompress_into(std::span<const std::uint8_t> stream, std::span<float> out, unsigned threads = 1);
Result<void> decompress_into(std::span<const std::uint8_t> stream, std::span<double> out, unsigned threads = 1);

// The samples the decoder makes from quantised values in the stream layout
// (little-endian 16-bit), without any entropy coding: for encoders that check
// their own result. The same bits as decompress of a stream holding them.
Result<std::vector<float>> synthesise(CompressionMethod method, std::size_t levels, unsigned scale,
                                      std::size_t sample_count, float min, float max, float mean,
                                      std::span<const std::uint8_t> values);

}  // namespace tolvarine
