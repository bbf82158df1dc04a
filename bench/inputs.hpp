// Realistic inputs for the benchmarks.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace tolvarine::bench {

// Serialised 16-bit coefficients of a wavelet-quantised signal: rounded
// Laplacian noise, mostly small, at three widths (like fine, middle and
// coarse levels).
inline std::vector<std::uint8_t> coefficient_bytes(std::size_t bytes, std::uint32_t seed = 1) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> out(bytes);
  const std::size_t count = bytes / 2;
  for (std::size_t i = 0; i < count; ++i) {
    const double width = i < count / 2 ? 1.5 : (i < 3 * count / 4 ? 6.0 : 40.0);
    std::exponential_distribution<double> e(1.0 / width);
    const double v = (rng() & 1 ? 1.0 : -1.0) * e(rng);
    const auto q = static_cast<std::int16_t>(std::lround(v));
    out[2 * i] = static_cast<std::uint8_t>(q);
    out[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(q) >> 8);
  }
  return out;
}

// A sum of sines plus noise.
inline std::vector<float> signal(std::size_t n, std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 1000.0;
    x[i] = static_cast<float>(std::sin(2 * M_PI * 1.5 * t) + 0.4 * std::sin(2 * M_PI * 50 * t + 0.3) +
                              0.1 * std::sin(2 * M_PI * 173 * t)) +
           noise(rng);
  }
  return x;
}

}  // namespace tolvarine::bench
