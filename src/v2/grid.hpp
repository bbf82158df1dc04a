// Grids: float samples that are whole numbers of a step, as a recording's
// counts become floats: k / d (counts per unit, or digits read from text:
// a decimal with a fixed number of places is the nearest float to k / 10^p)
// or k * g (counts times a gain), each computed in binary64 and rounded to
// the source type. A predicted stream of such samples codes the integers k;
// samples off the grid are stored as they are.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

namespace tolvarine {

enum class GridRule : std::uint8_t { None, Quotient, Product };

struct Grid {
  GridRule rule = GridRule::None;
  double constant = 0;  // d (quotient) or g (product): finite, above 0

  bool any() const { return rule != GridRule::None; }
  // The distance between neighbouring grid values (up to rounding).
  double step() const { return rule == GridRule::Quotient ? 1.0 / constant : constant; }
};

// The sample the grid gives index k: binary64(k) (one rounding) divided by
// d or times g in binary64, rounded to T. Streams depend on it.
template <typename T>
inline T grid_sample(std::int64_t k, const Grid& g) {
  const double v = static_cast<double>(k);
  const double y = g.rule == GridRule::Quotient ? v / g.constant : v * g.constant;
  return static_cast<T>(y);
}

// Indices the writer uses lie within +-2^53, where binary64 holds every integer.
inline constexpr double kGridIndexLimit = 9007199254740992.0;

// The index whose grid sample has x's bits, if there is one (near the
// rounded quotient or product).
template <typename T>
bool grid_index(T x, const Grid& g, std::int64_t& k);

// The grid most of the finite samples lie on, measured on a sample of the
// signal; none when fewer than half of them do (or the signal has too few
// distinct finite values to tell). `share` (when given) receives the share
// of the sample on the grid.
template <typename T>
Grid find_grid(std::span<const T> samples, double* share = nullptr);

}  // namespace tolvarine
