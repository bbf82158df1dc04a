// The bounded encoder's search, shared by its two strategies: a trial
// quantises the prepared signal at a step, corrects it toward the bound and
// estimates the coded size; search_max and search_rms choose among trials.
// Internal to the version-2 encoder.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/common/error.hpp"
#include "src/v2/codec.hpp"
#include "src/v2/options.hpp"
#include "src/v2/reconstruct.hpp"
#include "src/v2/strategy.hpp"
#include "src/v2/table_coder.hpp"

namespace tolvarine::v2 {

// Base steps are tried at tolerance * 2^s (in the normalised units) for s in
// this interval, by golden-section search on the estimated size (or at the
// strategy's own logs): small s leaves the corrections little to do, large
// s leaves them most of it.
inline constexpr double kLowestStepLog = -1.0;
inline constexpr double kHighestStepLog = 7.0;
// A trial's corrections are estimated from one kTrialStride-th of the
// samples of signals of at least kSampledTrials samples.
inline constexpr std::size_t kTrialStride = 8;
inline constexpr std::size_t kSampledTrials = 65536;
inline constexpr std::size_t kSampledRun = 1024;  // runs of this many, where the strategy samples runs
// Signals of at least kPilotFrom samples choose their step on a pilot: a
// sixteenth of them (at least kPilotSamples), in kPilotSegments segments
// spread evenly and joined, prepared on their own. The trials are whole on
// it, and the signal itself is quantised and corrected once, at the step the
// pilot chose. (Fewer, longer segments miss the events of signals that have
// few.)
inline constexpr std::size_t kPilotFrom = std::size_t{1} << 18;
inline constexpr std::size_t kPilotShare = 16;
inline constexpr std::size_t kPilotSamples = 32768;
inline constexpr std::size_t kPilotSegments = 32;
// The plain quantiser: rounding to nearest, details below half a step 0.
inline constexpr Quantiser kPlainQuantiser{1.0f, 0.5f, 0.5f};
// Under a max bound, details below 0.6 of a step are 0: the corrections
// hold what the wider dead zone drops for fewer bytes than coding it takes
// (on the rate-distortion recordings, 1.4 % smaller streams in mode fast and
// 1.6 % in mode small on the geometric mean; the seismic trace 1.7 %).
inline constexpr Quantiser kMaxQuantiser{1.0f, 0.5f, 0.6f};
inline constexpr Quantiser kRmsQuantisers[] = {{1.0f, 0.5f, 0.5f}, {1.0f, 0.4f, 0.75f}};

// A base step the header can hold: a positive, normal, finite binary32.
// Beyond these ends every coefficient is zero, or as fine as binary32 holds.
inline float step_of(double v) {
  return static_cast<float>(std::clamp(v, 0x1p-126, 0x1p100));
}

inline std::string shortest(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// One trial: the values at a step and what the corrections then need.
struct Trial {
  float step = 0;
  Values values;
  Floats base;              // the decoder's samples before corrections
  bool sampled = false;     // corrections only estimated from some samples: complete() it
  Corrections corrections;
  double bytes = std::numeric_limits<double>::infinity();
  double value_bytes = 0;  // of the coefficients, within bytes
  bool meets = false;
};

inline std::uint8_t coder_of(const WithinOptions& o) {
  return o.coder ? o.coder : strategy_for(o.mode).section_coder;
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
  // With `sized` false the trial's size is not estimated (a trial that
  // will not be compared with another).
  Result<Trial> run(float step, const Quantiser& quantiser, double correction_step, double bound,
                    std::size_t stride = 1, bool sized = true) {
    ++result_.trials;
    Trial t;
    t.step = step;
    Quantiser q = quantiser;
    q.step = step;
    t.values = take(free_values_);
    if (!quantise2(p_, q, t.values)) return std::unexpected(TolvarineError::out_of_memory(p_.coefficients.size()));
    Result<Floats> base = take(free_floats_);
    if (auto r = inverse(*p_.wavelet, p_.layout, t.values, step, *base, spare_, details_); !r)
      return std::unexpected(std::move(r.error()));
    correction_step_ = correction_step;
    bound_ = bound;
    double corrections = 0, exceptions = 0;
    if (stride > 1) {
      std::vector<T> some_samples;
      std::vector<float> some_base;
      some_samples.reserve(samples_.size() / stride + 1);
      some_base.reserve(samples_.size() / stride + 1);
      if (strategy_for(o_.mode).corrections_from_single_samples) {
        for (std::size_t i = 0; i < samples_.size(); i += stride) {
          some_samples.push_back(samples_[i]);
          some_base.push_back((*base)[i]);
        }
      } else {
        // Whole runs of samples, one run in `stride`: the value coder's
        // contexts see neighbours as they are.
        for (std::size_t i = 0; i < samples_.size(); i += stride * kSampledRun) {
          const std::size_t end = std::min(samples_.size(), i + kSampledRun);
          some_samples.insert(some_samples.end(), samples_.begin() + static_cast<std::ptrdiff_t>(i),
                              samples_.begin() + static_cast<std::ptrdiff_t>(end));
          some_base.insert(some_base.end(), base->begin() + static_cast<std::ptrdiff_t>(i),
                           base->begin() + static_cast<std::ptrdiff_t>(end));
        }
      }
      auto c = correct2(p_, some_base, std::span<const T>(some_samples), correction_step, bound, false);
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
      if (!sized) return t;
      const Band all{samples_.size(), 0};
      corrections = correction_step > 0 ? estimate(t.corrections.values, std::span<const Band>(&all, 1)) : 0;
      exceptions = static_cast<double>(t.corrections.exceptions.size());
    }
    t.value_bytes = estimate(t.values, p_.bands);
    t.bytes = t.value_bytes + corrections + exceptions * static_cast<double>(sizeof(T) + 2);
    return t;
  }

  // A trial no longer wanted: its buffers serve the next ones, whose pages
  // are then already in place.
  void recycle(Trial& t) {
    if (t.values.capacity()) free_values_.push_back(std::move(t.values));
    if (t.corrections.values.capacity()) free_values_.push_back(std::move(t.corrections.values));
    if (t.base.capacity()) free_floats_.push_back(std::move(t.base));
    t = Trial{};
  }

  // The corrections of a sampled trial, for every sample, and its size
  // estimated again from them.
  Result<void> complete(Trial& t) {
    if (!t.sampled) return {};
    if (auto r = correct(t, t.base); !r) return r;
    t.sampled = false;
    const Band all{samples_.size(), 0};
    const double corrections =
        correction_step_ > 0 ? estimate(t.corrections.values, std::span<const Band>(&all, 1)) : 0;
    t.bytes = t.value_bytes + corrections +
              static_cast<double>(t.corrections.exceptions.size()) * static_cast<double>(sizeof(T) + 2);
    return {};
  }

 private:
  double estimate(std::span<const std::int32_t> v, std::span<const Band> bands) const {
    return table_ ? estimate_table_bytes(v, bands) : estimate_value_bytes(v, bands);
  }

  Result<void> correct(Trial& t, std::span<const float> base) {
    // The RMS error is summed only where a bound or the search reads it.
    const bool rms = o_.rms_tolerance >= 0 || !std::isfinite(bound_);
    if (t.corrections.values.capacity()) free_values_.push_back(std::move(t.corrections.values));
    auto c = correct2(p_, base, samples_, correction_step_, bound_, rms, false, take(free_values_));
    if (!c) return std::unexpected(std::move(c.error()));
    t.corrections = std::move(*c);
    t.meets = (o_.tolerance < 0 || t.corrections.max_error <= o_.tolerance) &&
              (o_.rms_tolerance < 0 || t.corrections.rms_error <= o_.rms_tolerance);
    return {};
  }

  template <typename Buffer>
  static Buffer take(std::vector<Buffer>& pool) {
    if (pool.empty()) return Buffer{};
    Buffer b = std::move(pool.back());
    pool.pop_back();
    return b;
  }

  double correction_step_ = 0, bound_ = 0;
  Floats spare_, details_;  // the inverse transform's scratch, kept from trial to trial
  std::vector<Values> free_values_;
  std::vector<Floats> free_floats_;

  const Prepared2& p_;
  std::span<const T> samples_;
  const WithinOptions& o_;
  WithinResult& result_;
  bool table_;  // sizes are the table coder's
};

// The trial a max bound (with or without an RMS bound) is met by, and the
// correction step it was corrected at; an error when the RMS bound cannot be
// met beside it. `finest` is the finest bound the samples' type resolves.
struct Found {
  Trial trial;
  double correction_step = 0;
};
// The pilot of a long signal (see kPilotFrom): its samples, prepared, and
// the search on them.
template <typename T>
struct Pilot {
  std::vector<T> samples;
  Prepared2 prepared;
  Search<T> search;
  Pilot(std::vector<T> s, Prepared2 p, const WithinOptions& o, WithinResult& result)
      : samples(std::move(s)), prepared(std::move(p)), search(prepared, samples, o, result) {}
  Pilot(const Pilot&) = delete;
  Pilot& operator=(const Pilot&) = delete;
};

// The segments of the pilot, joined.
template <typename T>
std::vector<T> pilot_samples(std::span<const T> samples) {
  const std::size_t n = samples.size();
  const std::size_t length = std::max(n / kPilotShare, kPilotSamples) / kPilotSegments;
  std::vector<T> out;
  out.reserve(length * kPilotSegments);
  for (std::size_t k = 0; k < kPilotSegments; ++k) {
    const std::size_t at = (n - length) / (kPilotSegments - 1) * k;
    // Each segment moved to start where the last ended: a join costs the
    // pilot no step that the signal does not have.
    const double shift = k && std::isfinite(out.back()) && std::isfinite(samples[at])
                             ? static_cast<double>(out.back()) - static_cast<double>(samples[at])
                             : 0.0;
    for (std::size_t i = at; i < at + length; ++i) out.push_back(static_cast<T>(samples[i] + shift));
  }
  return out;
}

// With a pilot, the trials run on it (its range `pilot_range`) and only the
// one chosen on the signal.
template <typename T>
Result<Found> search_max(Search<T>& search, std::span<const T> samples, const WithinOptions& o, double range,
                         double finest, Search<T>* pilot = nullptr, double pilot_range = 0);

// The smallest trial that meets an RMS bound alone without corrections, or
// nothing when no step does. With a pilot, the step is searched on it.
template <typename T>
Result<std::optional<Trial>> search_rms(Search<T>& search, const WithinOptions& o, double range,
                                        Search<T>* pilot = nullptr, double pilot_range = 0);

}  // namespace tolvarine::v2
