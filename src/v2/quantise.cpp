// Quantise: the coefficients as integers at a step, with a dead zone for details.
#include "src/v2/codec.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tolvarine {

bool quantise2(const Prepared2& p, const Quantiser& quantiser, Values& values) {
  if (!try_resize(values, p.coefficients.size())) return false;
  const float inv = 1.0f / quantiser.step;
  // The approximation has no dead zone; details below zero_below steps are 0.
  auto run = [&](std::size_t first, std::size_t last, float zero_below) {
    const float* c = p.coefficients.data();
    std::int32_t* v = values.data();
    for (std::size_t i = first; i < last; ++i) {
      const float t = c[i] * inv;
      const float magnitude = std::fabs(t);
      // Truncating a non-negative value is its floor.
      const auto q = static_cast<std::int32_t>(std::min(magnitude + quantiser.rounding, 2147483520.0f));
      const std::int32_t kept = magnitude >= zero_below ? q : 0;
      v[i] = t < 0 ? -kept : kept;
    }
  };
  const std::size_t approximation = std::min(p.layout.approximation, p.coefficients.size());
  run(0, approximation, 0.0f);
  run(approximation, p.coefficients.size(), quantiser.zero_below);
  return true;
}

}  // namespace tolvarine
