// Finding a float signal's grid: its step from the differences of a sample
// of the signal, then the exact constant (a round number near it, or the one
// a sample's own index gives, to the last bit) by how many samples each
// candidate reproduces bit for bit.
#include "src/v2/grid.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <cmath>
#include <vector>

#include "src/common/samples.hpp"

namespace tolvarine {
namespace {

// The sample the search measures: up to eight windows of 512 consecutive
// samples spread over the signal (differences need neighbours).
constexpr std::size_t kWindow = 512;
constexpr std::size_t kWindows = 8;

// The largest m / j (j = 1..16) of which three differences in five or more
// are whole multiples (a sample off the grid spoils the two differences
// beside it), m the difference 1 in 20 or 1 in 4 up from the smallest (not
// the smallest itself: samples off the grid make differences of an ulp);
// 0 when there is none.
double step_of(std::vector<double> diffs) {
  for (const std::size_t part : {std::size_t{20}, std::size_t{4}}) {
    const auto low = diffs.begin() + static_cast<std::ptrdiff_t>(diffs.size() / part);
    std::nth_element(diffs.begin(), low, diffs.end());
    const double m = *low;
    for (int j = 1; j <= 16; ++j) {
      const double s = m / j;
      std::size_t whole = 0;
      for (const double d : diffs) {
        const double r = d / s;
        whole += std::abs(r - std::round(r)) <= 0.05;
      }
      if (whole * 5 >= diffs.size() * 3) return s;
    }
  }
  return 0;
}

// c rounded to `digits` significant decimal digits (locale-free).
double round_digits(double c, int digits) {
  char text[64];
  const auto written = std::to_chars(text, text + sizeof text, c, std::chars_format::scientific, digits - 1);
  if (written.ec != std::errc()) return c;
  double v = c;
  std::from_chars(text, written.ptr, v);
  return v;
}

}  // namespace

template <typename T>
bool grid_index(T x, const Grid& g, std::int64_t& k) {
  if (!std::isfinite(x) || !g.any()) return false;
  const double t =
      g.rule == GridRule::Quotient ? static_cast<double>(x) * g.constant : static_cast<double>(x) / g.constant;
  if (!(std::abs(t) < kGridIndexLimit - 1)) return false;
  // std::round (half away from zero) without the library call: t is within
  // +-2^53, so its truncation and the remainder are exact.
  auto c = static_cast<std::int64_t>(t);
  const double rest = t - static_cast<double>(c);
  c += (rest >= 0.5) - (rest <= -0.5);
  const std::uint64_t bits = pattern_of(x);
  for (const std::int64_t d : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1}})
    if (pattern_of(grid_sample<T>(c + d, g)) == bits) {
      k = c + d;
      return true;
    }
  return false;
}

template <typename T>
Grid find_grid(std::span<const T> samples, double* share) {
  if (share) *share = 0;
  const std::size_t n = samples.size();
  const std::size_t width = std::min(n, kWindow);
  const std::size_t windows = std::min(kWindows, (n + kWindow - 1) / kWindow);
  std::vector<double> values, diffs;
  for (std::size_t w = 0; w < windows; ++w) {
    const std::size_t start = windows == 1 ? 0 : (n - width) * w / (windows - 1);
    double previous = NAN;
    for (std::size_t i = start; i < start + width; ++i) {
      const auto x = static_cast<double>(samples[i]);
      if (!std::isfinite(x)) continue;
      values.push_back(x);
      if (std::isfinite(previous) && x != previous) diffs.push_back(std::abs(x - previous));
      previous = x;
    }
  }
  if (values.size() < 16 || diffs.size() < 8) return {};
  const double step = step_of(std::move(diffs));
  if (!(step > 0) || !std::isfinite(step)) return {};

  std::vector<Grid> candidates;
  auto add = [&](GridRule rule, double c) {
    if (std::isfinite(c) && c > 0) candidates.push_back({rule, c});
  };
  // The largest magnitudes give a constant to the last bit: x = k / d puts d
  // within an ulp or two of k / x.
  std::vector<double> largest = values;
  const std::size_t keep = std::min<std::size_t>(4, largest.size());
  std::partial_sort(largest.begin(), largest.begin() + static_cast<std::ptrdiff_t>(keep), largest.end(),
                    [](double a, double b) { return std::abs(a) > std::abs(b); });
  largest.resize(keep);
  for (const GridRule rule : {GridRule::Quotient, GridRule::Product}) {
    const double guess = rule == GridRule::Quotient ? 1.0 / step : step;
    // Round numbers first: counts per unit, decimal places, gains as written.
    for (int digits = 1; digits <= 17; ++digits) add(rule, round_digits(guess, digits));
    for (const double x : largest) {
      const double k = std::round(rule == GridRule::Quotient ? x * guess : x / guess);
      if (k == 0 || !(std::abs(k) < kGridIndexLimit)) continue;
      double c = rule == GridRule::Quotient ? k / x : x / k;
      if (!(c > 0)) continue;
      double up = c, down = c;
      add(rule, c);
      for (int u = 0; u < 2; ++u) {
        up = std::nextafter(up, INFINITY), down = std::nextafter(down, 0.0);
        add(rule, up);
        add(rule, down);
      }
    }
  }

  // A candidate is counted until it can no longer matter: it must end with
  // more hits than the best so far, and with half the values (a best short
  // of half gives no grid, whichever it is).
  Grid best;
  std::size_t best_hits = 0;
  const std::size_t half = (values.size() + 1) / 2;
  for (const Grid& g : candidates) {
    std::size_t hits = 0;
    std::int64_t k = 0;
    const std::size_t needed = std::max(best_hits + 1, half);
    for (std::size_t i = 0; i < values.size() && hits + (values.size() - i) >= needed; ++i)
      hits += grid_index(static_cast<T>(values[i]), g, k);
    if (hits >= needed) best = g, best_hits = hits;  // counted whole: it never fell short
    if (hits == values.size()) break;
  }
  if (2 * best_hits < values.size()) return {};
  if (share) *share = static_cast<double>(best_hits) / static_cast<double>(values.size());
  return best;
}

template bool grid_index(float, const Grid&, std::int64_t&);
template bool grid_index(double, const Grid&, std::int64_t&);
template Grid find_grid(std::span<const float>, double*);
template Grid find_grid(std::span<const double>, double*);

}  // namespace tolvarine
