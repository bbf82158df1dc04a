// The search for an RMS bound alone: no corrections; the coarsest base step
// that meets the bound, by bisection on its logarithm, for each quantiser
// (one in mode fast), the smaller stream winning.
#include "src/v2/search.hpp"

#include <cmath>
#include <iterator>
#include <limits>

namespace tolvarine::v2 {

template <typename T>
Result<std::optional<Trial>> search_rms(Search<T>& search, const WithinOptions& o, double range) {
  Trial best;
  const double unit = o.rms_tolerance / range;
  const double inf = std::numeric_limits<double>::infinity();
  const std::size_t quantisers = o.mode == BoundMode::Fast ? 1 : std::size(kRmsQuantisers);
  for (std::size_t k = 0; k < quantisers; ++k) {
    const Quantiser& quantiser = kRmsQuantisers[k];
    auto at = [&](double s) { return search.run(step_of(unit * std::exp2(s)), quantiser, 0.0, inf); };
    // A uniform quantiser's RMS error is step / sqrt(12): start there.
    double lo = 0, hi = 4;
    auto t_lo = at(lo);
    if (!t_lo) return std::unexpected(std::move(t_lo.error()));
    while (!t_lo->meets && lo > -30) {
      hi = lo, lo -= 2;
      t_lo = at(lo);
      if (!t_lo) return std::unexpected(std::move(t_lo.error()));
    }
    if (!t_lo->meets) continue;
    Trial good = std::move(*t_lo);
    for (int i = 0; i < (o.mode == BoundMode::Fast ? 4 : 6); ++i) {
      const double mid = (lo + hi) / 2;
      auto t = at(mid);
      if (!t) return std::unexpected(std::move(t.error()));
      if (t->meets) {
        lo = mid;
        good = std::move(*t);
      } else {
        hi = mid;
      }
    }
    if (good.bytes < best.bytes) best = std::move(good);
  }
  if (!best.meets) return std::optional<Trial>{};
  return std::optional<Trial>{std::move(best)};
}

template Result<std::optional<Trial>> search_rms(Search<float>&, const WithinOptions&, double);
template Result<std::optional<Trial>> search_rms(Search<double>&, const WithinOptions&, double);

}  // namespace tolvarine::v2
