#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "src/v1/arans.hpp"
#include "src/common/bytes.hpp"
#include "src/common/config.hpp"

namespace tolvarine::test {

inline constexpr CompressionMethod kMethods[] = {CompressionMethod::Cdf53, CompressionMethod::Cdf97,
                                                 CompressionMethod::Db4, CompressionMethod::Sym4};

// Largest |y - x| over the samples where `x` is finite.
inline double max_error(const std::vector<float>& x, const std::vector<float>& y) {
  double worst = 0;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::isfinite(x[i])) worst = std::max(worst, std::abs(double(y[i]) - double(x[i])));
  return worst;
}

// The rANS stream of bytes small enough that memory cannot run out.
inline ByteBuffer encoded(std::span<const std::uint8_t> input, unsigned threads = 1) {
  return encode_stream(input, threads).value();
}

inline std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

template <typename Buffer>
std::vector<std::uint8_t> to_vec(const Buffer& b) {
  return std::vector<std::uint8_t>(b.begin(), b.end());
}

inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Little-endian 16-bit values of rounded Laplacian noise: what the quantised
// details of a real signal look like to the entropy coder.
inline std::vector<std::uint8_t> laplacian_coefficients(std::size_t count, double width,
                                                        std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::exponential_distribution<double> e(1.0 / width);
  std::vector<std::uint8_t> out(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    const double v = (rng() & 1 ? 1 : -1) * e(rng);
    const auto q = static_cast<std::int16_t>(v);
    out[2 * i] = static_cast<std::uint8_t>(q);
    out[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(q) >> 8);
  }
  return out;
}

}  // namespace tolvarine::test
