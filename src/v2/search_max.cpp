// The search for a max bound: the corrections on a grid just under twice the
// bound hold every sample within it, and the base step trades coefficient
// bytes against correction bytes. Mode fast tries two steps (their
// corrections estimated from a sample of long signals), mode small searches
// the step by golden section on the estimated size. With an RMS bound too,
// the correction grid is refined until both hold.
#include "src/v2/search.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <type_traits>

namespace tolvarine::v2 {

namespace {

// The trial mode fast or mode small keeps on `search`, base steps at `unit`
// * 2^s, and its s.
struct Chosen {
  Trial trial;
  double step_log = 0;
};
template <typename T>
Result<Chosen> choose(Search<T>& search, const WithinOptions& o, double unit, double correction_step, double limit,
                      std::size_t stride) {
  auto at = [&](double s) -> Result<Trial> {
    return search.run(step_of(unit * std::exp2(s)), kMaxQuantiser, correction_step, limit, stride);
  };
  const Strategy& strategy = strategy_for(o.mode);
  if (!strategy.step_logs.empty()) {
    std::optional<Chosen> found;
    for (const double s : strategy.step_logs) {
      auto t = at(s);
      if (!t) return std::unexpected(std::move(t.error()));
      if (found && t->bytes >= found->trial.bytes) {
        search.recycle(*t);
        continue;
      }
      if (found) search.recycle(found->trial);
      found = Chosen{std::move(*t), s};
    }
    return std::move(*found);
  }
  // Golden-section search for the smallest estimate.
  const double g = (std::sqrt(5.0) - 1) / 2;
  double a = kLowestStepLog, b = kHighestStepLog;
  double x1 = b - g * (b - a), x2 = a + g * (b - a);
  auto f1 = at(x1), f2 = at(x2);
  if (!f1) return std::unexpected(std::move(f1.error()));
  if (!f2) return std::unexpected(std::move(f2.error()));
  for (int k = 2; k < strategy.golden_trials; ++k) {
    if (f1->bytes <= f2->bytes) {
      search.recycle(*f2);
      b = x2, x2 = x1, f2 = std::move(f1);
      x1 = b - g * (b - a);
      f1 = at(x1);
      if (!f1) return std::unexpected(std::move(f1.error()));
    } else {
      search.recycle(*f1);
      a = x1, x1 = x2, f1 = std::move(f2);
      x2 = a + g * (b - a);
      f2 = at(x2);
      if (!f2) return std::unexpected(std::move(f2.error()));
    }
  }
  // The two best, corrected in full, decide.
  if (auto r = search.complete(*f1); !r) return std::unexpected(std::move(r.error()));
  if (auto r = search.complete(*f2); !r) return std::unexpected(std::move(r.error()));
  const bool first = f1->bytes <= f2->bytes;
  search.recycle(first ? *f2 : *f1);
  return Chosen{first ? std::move(*f1) : std::move(*f2), first ? x1 : x2};
}

}  // namespace

template <typename T>
Result<Found> search_max(Search<T>& search, std::span<const T> samples, const WithinOptions& o, double range,
                         double finest, Search<T>* pilot, double pilot_range) {
  // Corrections land on a grid of this step; the source's rounding of the
  // corrected value must not take a sample past the bound.
  const double h = std::is_same_v<T, float> ? finest : 0.0;
  auto grid = [&](double limit) { return std::max(2.0 * (limit - h), limit) * (1 - 1e-12); };
  double limit = o.tolerance;
  double correction_step = grid(limit);
  if (o.rms_tolerance >= 0) correction_step = std::min(correction_step, 2.0 * std::sqrt(3.0) * o.rms_tolerance);
  const double unit = o.tolerance / range;  // the bound in normalised units
  constexpr int kAttempts = 6;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt == kAttempts - 1) {
      // Holding every sample within the RMS bound meets it whatever the rest.
      limit = std::min(o.tolerance, o.rms_tolerance);
      correction_step = grid(limit);
    }
    Result<Trial> found;
    if (pilot) {
      auto chosen = choose(*pilot, o, o.tolerance / pilot_range, correction_step, limit, 1);
      if (!chosen) return std::unexpected(std::move(chosen.error()));
      pilot->recycle(chosen->trial);
      const float step = step_of(unit * std::exp2(chosen->step_log));
      found = search.run(step, kMaxQuantiser, correction_step, limit, 1, false);
    } else {
      // Trials of long signals estimate their corrections from a sample; the
      // one kept is then corrected in full.
      const std::size_t stride = samples.size() >= kSampledTrials ? kTrialStride : 1;
      auto chosen = choose(search, o, unit, correction_step, limit, stride);
      if (!chosen) return std::unexpected(std::move(chosen.error()));
      found = std::move(chosen->trial);
    }
    if (!found) return std::unexpected(std::move(found.error()));
    if (auto r = search.complete(*found); !r) return std::unexpected(std::move(r.error()));
    if (found->meets) return Found{std::move(*found), correction_step};
    // Only the RMS bound can fail here: a finer correction grid.
    correction_step *= 0.7 * o.rms_tolerance / found->corrections.rms_error;
    search.recycle(*found);
  }
  return std::unexpected(TolvarineError::unsupported_configuration("Can't meet the RMS bound with the max bound"));
}

template Result<Found> search_max(Search<float>&, std::span<const float>, const WithinOptions&, double, double,
                                  Search<float>*, double);
template Result<Found> search_max(Search<double>&, std::span<const double>, const WithinOptions&, double, double,
                                  Search<double>*, double);

}  // namespace tolvarine::v2
