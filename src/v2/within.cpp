#include "src/v2/within.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "src/v2/codec.hpp"
#include "src/v2/table_coder.hpp"

namespace tolvarine {
namespace {

// Base steps are tried at tolerance * 2^s (in the normalised units) for s in
// this interval, by golden-section search on the estimated size: small s
// leaves the corrections little to do, large s leaves them most of it.
constexpr double kLowestStepLog = -1.0;
constexpr double kHighestStepLog = 7.0;
constexpr int kGoldenTrials = 9;      // mode small
// Mode fast estimates each trial's corrections from every kTrialStride-th
// sample of signals of at least kSampledTrials samples.
constexpr std::size_t kTrialStride = 8;
constexpr std::size_t kSampledTrials = 65536;
constexpr double kTableAllowance = 0.03;  // mode small: the table coder's bytes may be this much more
constexpr double kFastStepLogs[] = {1.5, 3.5};  // mode fast: two trials, the smaller kept
// The base quantiser: rounding to nearest, with a dead zone for details.
constexpr Quantiser kMaxQuantiser{1.0f, 0.5f, 0.5f};
constexpr Quantiser kRmsQuantisers[] = {{1.0f, 0.5f, 0.5f}, {1.0f, 0.4f, 0.75f}};

// A base step the header can hold: a positive, normal, finite binary32.
// Beyond these ends every coefficient is zero, or as fine as binary32 holds.
float step_of(double v) {
  return static_cast<float>(std::clamp(v, 0x1p-126, 0x1p100));
}

std::string shortest(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

template <typename T>
double largest_magnitude(std::span<const T> samples) {
  double m = 0;
  for (const T v : samples)
    if (std::isfinite(v)) m = std::max(m, std::abs(static_cast<double>(v)));
  return m;
}

// One trial: the values at a step and what the corrections then need.
struct Trial {
  float step = 0;
  Values values;
  Floats base;              // the decoder's samples before corrections
  bool sampled = false;     // corrections only estimated from some samples: complete() it
  Corrections corrections;
  double bytes = std::numeric_limits<double>::infinity();
  bool meets = false;
};

std::uint8_t coder_of(const WithinOptions& o) {
  if (o.coder) return o.coder;
  return o.mode == BoundMode::Fast ? kSectionTable : kSectionValues;
}

template <typename T>
class Search {
 public:
  Search(const Prepared2& p, std::span<const T> samples, const WithinOptions& o, WithinResult& result)
      : p_(p), samples_(samples), o_(o), result_(result), table_(coder_of(o) == kSectionTable) {}

  // The trial at base step `step` (normalised units), corrected at
  // `correction_step` toward `bound` (infinite: measured only). With
  // stride > 1 the corrections' size is estimated from every stride-th
  // sample only, and complete() must correct the rest before the trial is used.
  Result<Trial> run(float step, const Quantiser& quantiser, double correction_step, double bound,
                    std::size_t stride = 1) {
    ++result_.trials;
    Trial t;
    t.step = step;
    Quantiser q = quantiser;
    q.step = step;
    if (!quantise2(p_, q, t.values)) return std::unexpected(TolvarineError::out_of_memory(p_.coefficients.size()));
    auto base = synthesise2(p_, t.values, step);
    if (!base) return std::unexpected(std::move(base.error()));
    correction_step_ = correction_step;
    bound_ = bound;
    double corrections = 0, exceptions = 0;
    if (stride > 1) {
      std::vector<T> some_samples;
      std::vector<float> some_base;
      some_samples.reserve(samples_.size() / stride + 1);
      some_base.reserve(samples_.size() / stride + 1);
      for (std::size_t i = 0; i < samples_.size(); i += stride) {
        some_samples.push_back(samples_[i]);
        some_base.push_back((*base)[i]);
      }
      auto c = correct2(p_, some_base, std::span<const T>(some_samples), correction_step, bound);
      if (!c) return std::unexpected(std::move(c.error()));
      const Band all{some_samples.size(), 0};
      const double scale = static_cast<double>(samples_.size()) / static_cast<double>(some_samples.size());
      corrections = correction_step > 0 ? scale * estimate(c->values, std::span<const Band>(&all, 1)) : 0;
      exceptions = scale * static_cast<double>(c->exceptions.size());
      t.base = std::move(*base);
      t.sampled = true;
    } else {
      if (auto r = correct(t, *base); !r) return std::unexpected(std::move(r.error()));
      t.base = std::move(*base);
      const Band all{samples_.size(), 0};
      corrections = correction_step > 0 ? estimate(t.corrections.values, std::span<const Band>(&all, 1)) : 0;
      exceptions = static_cast<double>(t.corrections.exceptions.size());
    }
    t.bytes = estimate(t.values, p_.bands) + corrections + exceptions * static_cast<double>(sizeof(T) + 2);
    return t;
  }

  // The corrections of a sampled trial, for every sample.
  Result<void> complete(Trial& t) {
    if (!t.sampled) return {};
    if (auto r = correct(t, t.base); !r) return r;
    t.sampled = false;
    return {};
  }

 private:
  double estimate(std::span<const std::int32_t> v, std::span<const Band> bands) const {
    return table_ ? estimate_table_bytes(v, bands) : estimate_value_bytes(v, bands);
  }

  Result<void> correct(Trial& t, std::span<const float> base) {
    auto c = correct2(p_, base, samples_, correction_step_, bound_);
    if (!c) return std::unexpected(std::move(c.error()));
    t.corrections = std::move(*c);
    t.meets = (o_.tolerance < 0 || t.corrections.max_error <= o_.tolerance) &&
              (o_.rms_tolerance < 0 || t.corrections.rms_error <= o_.rms_tolerance);
    return {};
  }

  double correction_step_ = 0, bound_ = 0;

 public:

 private:
  const Prepared2& p_;
  std::span<const T> samples_;
  const WithinOptions& o_;
  WithinResult& result_;
  bool table_;  // sizes are the table coder's
};

// Every sample stored as it is (an exception; runs of one bit pattern share
// an entry), the coefficients all zero: the stream a coded one must not
// outgrow. It takes at most 512 + (sizeof(T) + 2) * n + n / 8 bytes (the
// header and section prefixes, runs of at most 2 + sizeof(T) bytes a sample,
// zeros at under a bit each).
template <typename T>
Result<ByteBuffer> store2(const Prepared2& p, std::span<const T> samples) {
  Values zeros;
  if (!try_resize(zeros, p.coefficients.size())) return std::unexpected(TolvarineError::out_of_memory(samples.size()));
  std::fill(zeros.begin(), zeros.end(), 0);
  Corrections c;
  c.exceptions.resize(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) c.exceptions[i] = i;
  return assemble2(p, 1.0f, zeros, 0.0, c, samples, 1, kSectionTable);
}

// The coded stream, or the stored one when coding made it larger than that.
template <typename T>
Result<ByteBuffer> no_larger_than_stored(const Prepared2& p, std::span<const T> samples, ByteBuffer coded,
                                         bool* exact = nullptr) {
  if (coded.size() <= (sizeof(T) + 2) * samples.size()) return coded;
  auto stored = store2(p, samples);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (stored->size() >= coded.size()) return coded;
  if (exact) *exact = true;
  return std::move(*stored);
}

// What a checked reconstruction misses of the bounds, in words; empty when
// it meets them.
std::string missed_bound(const Checked& c, const WithinOptions& o) {
  if (!c.kept) return "a non-finite sample's bits";
  if (o.tolerance >= 0 && !(c.max_error <= o.tolerance))
    return "the max bound " + shortest(o.tolerance) + ": " + shortest(c.max_error);
  if (o.rms_tolerance >= 0 && !(c.rms_error <= o.rms_tolerance))
    return "the RMS bound " + shortest(o.rms_tolerance) + ": " + shortest(c.rms_error);
  return {};
}

template <typename T>
Result<WithinResult> within_checked(std::span<const T> samples, const WithinOptions& o) {
  const bool has_max = o.tolerance >= 0, has_rms = o.rms_tolerance >= 0;
  if (!has_max && !has_rms)
    return std::unexpected(TolvarineError::unsupported_configuration("Give a max or an RMS error bound"));
  if ((has_max && !std::isfinite(o.tolerance)) || (has_rms && !std::isfinite(o.rms_tolerance)))
    return std::unexpected(TolvarineError::unsupported_configuration("Error bounds must be finite"));
  const double finest = finest_bound(std::is_same_v<T, double>, largest_magnitude(samples));
  for (const double bound : {has_max ? o.tolerance : finest, has_rms ? o.rms_tolerance : finest})
    if (bound < finest)
      return std::unexpected(TolvarineError::unsupported_configuration(
          "The error bound " + shortest(bound) + " is finer than " +
          (std::is_same_v<T, float> ? "float32" : "float64") + " resolves at this signal's largest magnitude: " +
          "give at least " + shortest(finest)));

  auto prepared = prepare2(samples, o.method, o.levels);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const Prepared2& p = *prepared;
  WithinResult result;
  Search<T> search(p, samples, o, result);
  const double range = p.header.range;
  Trial best;

  auto finish = [&](Trial& t, double correction_step) -> Result<WithinResult> {
    auto stream = assemble2(p, t.step, t.values, correction_step, t.corrections, samples, o.threads, coder_of(o));
    if (!stream) return std::unexpected(std::move(stream.error()));
    const bool tables = std::any_of(p.bands.begin(), p.bands.end(),
                                    [](const Band& b) { return b.count >= kTableBandValues; });
    if (o.coder == 0 && o.mode == BoundMode::Small && tables) {
      // Mode small writes the table coder too, and keeps it unless the value
      // coder saves more than kTableAllowance of the bytes: it decodes at
      // twice the speed or more. (With no band big enough for a table it
      // would only add its flags.)
      auto table = assemble2(p, t.step, t.values, correction_step, t.corrections, samples, o.threads, kSectionTable);
      if (!table) return std::unexpected(std::move(table.error()));
      if (static_cast<double>(table->size()) <= static_cast<double>(stream->size()) * (1 + kTableAllowance))
        stream = std::move(table);
    }
    bool exact = false;
    stream = no_larger_than_stored(p, samples, std::move(*stream), &exact);
    if (!stream) return std::unexpected(std::move(stream.error()));
    if (!exact) {
      // The final check, for every caller: the samples the decoder will make,
      // measured against the caller's own, independently of the search's
      // bookkeeping. A stream that misses a bound is never returned.
      const Checked c = check2(p, t.base, t.corrections, correction_step, samples);
      if (auto missed = missed_bound(c, o); !missed.empty())
        return std::unexpected(TolvarineError::unsupported_configuration("The encoder missed " + missed));
      result.max_error = c.max_error;
      result.rms_error = c.rms_error;
    }
    result.stream = std::move(*stream);
    return std::move(result);
  };

  if (!(range > 0)) {
    // Flat (or no finite sample): every value is zero at any step.
    auto t = search.run(1.0f, kMaxQuantiser, 0.0, std::numeric_limits<double>::infinity());
    if (!t) return std::unexpected(std::move(t.error()));
    return finish(*t, 0.0);
  }

  if (has_max) {
    // Corrections land on a grid of this step; the source's rounding of the
    // corrected value must not take a sample past the bound.
    const double h = std::is_same_v<T, float> ? finest : 0.0;
    auto grid = [&](double limit) { return std::max(2.0 * (limit - h), limit) * (1 - 1e-12); };
    double limit = o.tolerance;
    double correction_step = grid(limit);
    if (has_rms) correction_step = std::min(correction_step, 2.0 * std::sqrt(3.0) * o.rms_tolerance);
    const double unit = o.tolerance / range;  // the bound in normalised units
    constexpr int kAttempts = 6;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (attempt == kAttempts - 1) {
        // Holding every sample within the RMS bound meets it whatever the rest.
        limit = std::min(o.tolerance, o.rms_tolerance);
        correction_step = grid(limit);
      }
      auto at = [&](double s, std::size_t stride = 1) -> Result<Trial> {
        const float step = step_of(unit * std::exp2(s));
        return search.run(step, kMaxQuantiser, correction_step, limit, stride);
      };
      Result<Trial> found;
      if (o.mode == BoundMode::Fast) {
        // Both trials estimate their corrections from a sample; the better
        // one is then corrected in full.
        for (const double s : kFastStepLogs) {
          auto t = at(s, samples.size() >= kSampledTrials ? kTrialStride : 1);
          if (!t) return std::unexpected(std::move(t.error()));
          if (!found || t->bytes < found->bytes) found = std::move(t);
        }
        if (auto r = search.complete(*found); !r) return std::unexpected(std::move(r.error()));
      } else {
        // Golden-section search for the smallest estimate.
        const double g = (std::sqrt(5.0) - 1) / 2;
        double a = kLowestStepLog, b = kHighestStepLog;
        double x1 = b - g * (b - a), x2 = a + g * (b - a);
        auto f1 = at(x1), f2 = at(x2);
        if (!f1) return std::unexpected(std::move(f1.error()));
        if (!f2) return std::unexpected(std::move(f2.error()));
        for (int k = 2; k < kGoldenTrials; ++k) {
          if (f1->bytes <= f2->bytes) {
            b = x2, x2 = x1, f2 = std::move(f1);
            x1 = b - g * (b - a);
            f1 = at(x1);
            if (!f1) return std::unexpected(std::move(f1.error()));
          } else {
            a = x1, x1 = x2, f1 = std::move(f2);
            x2 = a + g * (b - a);
            f2 = at(x2);
            if (!f2) return std::unexpected(std::move(f2.error()));
          }
        }
        found = f1->bytes <= f2->bytes ? std::move(f1) : std::move(f2);
      }
      if (!found) return std::unexpected(std::move(found.error()));
      if (found->meets) return finish(*found, correction_step);
      // Only the RMS bound can fail here: a finer correction grid.
      correction_step *= 0.7 * o.rms_tolerance / found->corrections.rms_error;
    }
    return std::unexpected(TolvarineError::unsupported_configuration("Can't meet the RMS bound with the max bound"));
  }


  // RMS only: the coarsest step meeting the bound, by bisection on its
  // logarithm, for each quantiser (one in mode fast); the smaller wins.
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
  if (!best.meets) {
    // No step alone meets it (samples near the ends of float64, say): hold
    // every sample within the RMS bound with corrections instead.
    WithinOptions held = o;
    held.tolerance = o.rms_tolerance;
    return within_checked(samples, held);
  }
  return finish(best, 0.0);
}

template <typename T>
Result<ByteBuffer> compress2_checked(std::span<const T> samples, CompressionMethod method, unsigned scale,
                                     unsigned threads) {
  if (scale > kMaxScale2)
    return std::unexpected(TolvarineError::unsupported_configuration(
        "Scale must be between 0 and " + std::to_string(kMaxScale2) + ", but it was " + std::to_string(scale)));
  auto prepared = prepare2(samples, method);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  Quantiser quantiser = kMaxQuantiser;
  quantiser.step = std::ldexp(1.0f, -static_cast<int>(scale));
  Values values;
  if (!quantise2(*prepared, quantiser, values)) return std::unexpected(TolvarineError::out_of_memory(samples.size()));
  Corrections c;
  c.exceptions = prepared->non_finite;
  auto stream = assemble2(*prepared, quantiser.step, values, 0.0, c, samples, threads);
  if (!stream) return stream;
  return no_larger_than_stored(*prepared, samples, std::move(*stream));
}

}  // namespace

Result<ByteBuffer> compress2(std::span<const float> samples, CompressionMethod method, unsigned scale,
                             unsigned threads) {
  try {
    return compress2_checked(samples, method, scale, threads);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TolvarineError::out_of_memory(samples.size()));
  }
}

Result<ByteBuffer> compress2(std::span<const double> samples, CompressionMethod method, unsigned scale,
                             unsigned threads) {
  try {
    return compress2_checked(samples, method, scale, threads);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TolvarineError::out_of_memory(samples.size()));
  }
}

double finest_bound(bool float64, double largest_magnitude) {
  if (!(largest_magnitude > 0)) return 0.0;
  const int e = std::ilogb(largest_magnitude);
  // Among subnormals the spacing is the smallest subnormal.
  return float64 ? std::max(std::ldexp(1.0, e - 53), std::numeric_limits<double>::denorm_min())
                 : std::max(std::ldexp(1.0, e - 24), 0x1p-149);
}

Result<WithinResult> compress_within(std::span<const float> samples, const WithinOptions& options) {
  try {
    return within_checked(samples, options);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TolvarineError::out_of_memory(samples.size()));
  }
}

Result<WithinResult> compress_within(std::span<const double> samples, const WithinOptions& options) {
  try {
    return within_checked(samples, options);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TolvarineError::out_of_memory(samples.size()));
  }
}

}  // namespace tolvarine
