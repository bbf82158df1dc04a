// The search for an RMS bound alone: no corrections; the coarsest base step
// that meets the bound, by bisection on its logarithm, for each quantiser
// (one in mode fast), the smaller stream winning. Long signals search on
// their pilot and check the step found on the signal itself.
#include "src/v2/search.hpp"

#include <cmath>
#include <iterator>
#include <limits>

namespace tolvarine::v2 {

namespace {

// A trial that meets the bound, at a base step of unit * 2^step_log.
struct Met {
  Trial trial;
  double step_log = 0;
};

// The coarsest step meeting the RMS bound with one quantiser, by bisection
// on its logarithm; nothing when none does.
template <typename T>
Result<std::optional<Met>> coarsest(Search<T>& search, const WithinOptions& o, double unit,
                                    const Quantiser& quantiser) {
  const double inf = std::numeric_limits<double>::infinity();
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
  if (!t_lo->meets) return std::optional<Met>{};
  Met good{std::move(*t_lo), lo};
  for (int i = 0; i < strategy_for(o.mode).rms_bisections; ++i) {
    const double mid = (lo + hi) / 2;
    auto t = at(mid);
    if (!t) return std::unexpected(std::move(t.error()));
    if (t->meets) {
      lo = mid;
      search.recycle(good.trial);
      good = Met{std::move(*t), mid};
    } else {
      hi = mid;
      search.recycle(*t);
    }
  }
  return std::optional<Met>{std::move(good)};
}

}  // namespace

template <typename T>
Result<std::optional<Trial>> search_rms(Search<T>& search, const WithinOptions& o, double range, Search<T>* pilot,
                                        double pilot_range) {
  const Strategy& strategy = strategy_for(o.mode);
  const std::size_t quantisers = std::min(strategy.rms_quantisers, std::size(kRmsQuantisers));
  if (pilot) {
    // The quantiser and step found on the pilot, refined on the signal.
    std::optional<Met> best;
    std::size_t chosen = 0;
    for (std::size_t k = 0; k < quantisers; ++k) {
      auto met = coarsest(*pilot, o, o.rms_tolerance / pilot_range, kRmsQuantisers[k]);
      if (!met) return std::unexpected(std::move(met.error()));
      if (*met && (!best || (*met)->trial.bytes < best->trial.bytes)) best = std::move(*met), chosen = k;
    }
    if (best) {
      // On the signal: the pilot's step, then bisection within one octave
      // of it, above where it meets, below where it does not.
      const double unit = o.rms_tolerance / range, inf = std::numeric_limits<double>::infinity();
      auto at = [&](double s) {
        return search.run(step_of(unit * std::exp2(s)), kRmsQuantisers[chosen], 0.0, inf, 1, false);
      };
      double lo = best->step_log, hi = lo + 1;
      auto good = at(lo);
      if (!good) return std::unexpected(std::move(good.error()));
      if (!good->meets) {
        hi = lo, lo -= 1;
        search.recycle(*good);
        good = at(lo);
        if (!good) return std::unexpected(std::move(good.error()));
      }
      if (good->meets) {
        for (int i = 0; i < strategy.rms_refinements; ++i) {
          const double mid = (lo + hi) / 2;
          auto t = at(mid);
          if (!t) return std::unexpected(std::move(t.error()));
          if (t->meets) {
            lo = mid;
            search.recycle(*good);
            good = std::move(t);
          } else {
            hi = mid;
            search.recycle(*t);
          }
        }
        return std::optional<Trial>{std::move(*good)};
      }
      search.recycle(*good);
    }
    // The pilot misled (or met nothing): the search on the signal itself.
  }
  Trial best;
  for (std::size_t k = 0; k < quantisers; ++k) {
    auto met = coarsest(search, o, o.rms_tolerance / range, kRmsQuantisers[k]);
    if (!met) return std::unexpected(std::move(met.error()));
    if (*met && (*met)->trial.bytes < best.bytes) best = std::move((*met)->trial);
  }
  if (!best.meets) return std::optional<Trial>{};
  return std::optional<Trial>{std::move(best)};
}

template Result<std::optional<Trial>> search_rms(Search<float>&, const WithinOptions&, double, Search<float>*,
                                                 double);
template Result<std::optional<Trial>> search_rms(Search<double>&, const WithinOptions&, double, Search<double>*,
                                                 double);

}  // namespace tolvarine::v2
