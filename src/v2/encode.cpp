// The version-2 encoder's entry points: compress_within (the bounds
// checked, the signal prepared once, the search, the coded stream with the
// stored fallback, and the final check against the caller's values) and
// compress2 (the plain encoder at a scale).
#include "src/v2/encode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "src/v2/codec.hpp"
#include "src/v2/grid.hpp"
#include "src/v2/predict.hpp"
#include "src/v2/search.hpp"
#include "src/v2/table_coder.hpp"

namespace tolvarine {
using namespace v2;
namespace {

// The largest finite magnitude; `extremes` set when finite_extremes found
// them (every sample finite).
template <typename T>
double largest_magnitude(std::span<const T> samples, std::optional<Extremes>* extremes = nullptr) {
  double lo = 0, hi = 0;
  if (finite_extremes(samples, lo, hi)) {
    if (extremes) *extremes = Extremes{lo, hi};
    return std::max(std::abs(lo), std::abs(hi));
  }
  double m = 0;
  for (const T v : samples)
    if (std::isfinite(v)) m = std::max(m, std::abs(static_cast<double>(v)));
  return m;
}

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

// The quantum a bound in counts allows the prediction loop: 2b + 1 for the
// largest whole b within the max bound (1: exact). Sources wider than 32
// bits are always exact.
template <typename T>
std::uint64_t quantum_for(double tolerance) {
  if constexpr (!std::is_integral_v<T> || sizeof(T) > 4) {
    return 1;
  } else {
    const double b = std::floor(std::min(tolerance, static_cast<double>((kMaxQuantum - 1) / 2)));
    return b >= 1 ? 2 * static_cast<std::uint64_t>(b) + 1 : 1;
  }
}

// A predicted stream within the bounds: exact (quantum 1), or for integers
// of up to 32 bits quantised in the loop. The final check measures the
// decoder's samples, made by its own reconstruction, against the caller's.
// `fast`: mode fast's exact stream on the same grid, written and checked
// already, which mode small then does not write again.
template <typename T>
Result<WithinResult> predicted_within(std::span<const T> samples, const WithinOptions& o, const Grid& grid = {},
                                      const ByteBuffer* fast = nullptr) {
  const bool has_max = o.tolerance >= 0, has_rms = o.rms_tolerance >= 0;
  const double inf = std::numeric_limits<double>::infinity();
  // An RMS bound r: the uniform error of a quantum q has an RMS near
  // (q - 1) / sqrt(12); start there and narrow the quantum until it holds.
  std::uint64_t quantum = quantum_for<T>(std::min(has_max ? o.tolerance : inf,
                                                  has_rms ? o.rms_tolerance * std::sqrt(3.0) : inf));
  WithinResult result;
  std::vector<T> made;
  for (;;) {
    ++result.trials;
    auto stream = encode_predicted(samples, PredictOptions{quantum, o.mode, o.coder, grid}, &made, fast);
    if (!stream) return std::unexpected(std::move(stream.error()));
    double worst = 0, sum = 0;
    bool kept = true;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if constexpr (std::is_integral_v<T>) {
        const double e = std::abs(static_cast<double>(made[i]) - static_cast<double>(samples[i]));
        worst = std::max(worst, e);
        sum += e * e;
      } else {
        kept = kept && pattern_of(made[i]) == pattern_of(samples[i]);  // every bit: NaN payloads, signed zeros
      }
    }
    const double rms = samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
    const bool meets = kept && (!has_max || worst <= o.tolerance) && (!has_rms || rms <= o.rms_tolerance);
    if (meets) {
      result.stream = std::move(*stream);
      result.max_error = worst;
      result.rms_error = rms;
      if (quantum > 1 && strategy_for(o.mode).exact_beside_quantum) {
        // Quantising in the loop feeds its noise back into the predictions:
        // on a signal the predictors follow closely the exact stream can be
        // the smaller one, and it meets any bound.
        ++result.trials;
        auto exact = encode_predicted(samples, PredictOptions{1, o.mode, o.coder, grid}, &made);
        if (!exact) return std::unexpected(std::move(exact.error()));
        bool same = true;
        for (std::size_t i = 0; i < samples.size(); ++i) same = same && pattern_of(made[i]) == pattern_of(samples[i]);
        if (same && exact->size() < result.stream.size()) {
          result.stream = std::move(*exact);
          result.max_error = result.rms_error = 0;
        }
      }
      return result;
    }
    if (quantum == 1 || !kept)
      return std::unexpected(TolvarineError::unsupported_configuration("The encoder missed an exact stream"));
    const auto half = static_cast<std::uint64_t>(static_cast<double>((quantum - 1) / 2) * 0.8);
    quantum = 2 * std::min(half, (quantum - 1) / 2 - 1) + 1;
  }
}

template <typename T>
Result<WithinResult> wavelet_within(std::span<const T> samples, const WithinOptions& o, double finest,
                                    const Extremes* extremes = nullptr);

// The exact stream of float samples: on their grid when they have one (mode
// small also tries their bits where some samples lie off it, and keeps the
// smaller stream), else of their bits.
template <typename T>
Result<WithinResult> exact_within(std::span<const T> samples, const WithinOptions& o, const Grid& grid,
                                  double share) {
  const Strategy& strategy = strategy_for(o.mode);
  if (!grid.any() || (share < strategy.grid_alone && !strategy.grid_beside_bits)) return predicted_within(samples, o);
  auto on_grid = predicted_within(samples, o, grid);
  if (!on_grid || share >= strategy.grid_alone) return on_grid;
  auto bits = predicted_within(samples, o);
  if (!bits) return std::unexpected(std::move(bits.error()));
  auto& smaller = bits->stream.size() < on_grid->stream.size() ? *bits : *on_grid;
  smaller.trials = bits->trials + on_grid->trials;
  return std::move(smaller);
}

template <typename T>
Result<WithinResult> within_checked(std::span<const T> samples, const WithinOptions& o) {
  const bool has_max = o.tolerance >= 0, has_rms = o.rms_tolerance >= 0;
  if (!has_max && !has_rms)
    return std::unexpected(TolvarineError::unsupported_configuration("Give a max or an RMS error bound"));
  if ((has_max && !std::isfinite(o.tolerance)) || (has_rms && !std::isfinite(o.rms_tolerance)))
    return std::unexpected(TolvarineError::unsupported_configuration("Error bounds must be finite"));
  if constexpr (std::is_integral_v<T>) {
    return predicted_within(samples, o);
  } else {
    // A bound of 0, one finer than the type resolves at the signal's largest
    // magnitude, or on a grid one under half its step, asks for the samples
    // as they are: the exact stream.
    std::optional<Extremes> extremes;
    const double finest = finest_bound(std::is_same_v<T, double>, largest_magnitude(samples, &extremes));
    double share = 0;
    const Grid grid = find_grid(samples, &share);
    const double half = grid.any() ? grid.step() / 2 : 0.0;
    auto exact = [&](double b) { return b == 0 || b < finest || b < half; };
    if ((has_max && exact(o.tolerance)) || (has_rms && exact(o.rms_tolerance)))
      return exact_within(samples, o, grid, share);
    auto wavelet = wavelet_within(samples, o, finest, extremes ? &*extremes : nullptr);
    // Within a few steps of a grid the exact stream can be the smaller one.
    const double bound = std::min(has_max ? o.tolerance : INFINITY, has_rms ? o.rms_tolerance : INFINITY);
    const Strategy& strategy = strategy_for(o.mode);
    if (!wavelet || !grid.any() || !strategy.exact_near_grid || share < strategy.near_grid_share ||
        bound > strategy.near_grid_half_steps * half)
      return wavelet;
    WithinOptions quick = o;
    quick.mode = BoundMode::Fast;
    auto rough = predicted_within(samples, quick, grid);
    if (!rough) return std::unexpected(std::move(rough.error()));
    wavelet->trials += rough->trials;
    if (strategy.exact_share * static_cast<double>(rough->stream.size()) >= static_cast<double>(wavelet->stream.size()))
      return wavelet;
    auto on_grid = predicted_within(samples, o, grid, &rough->stream);
    if (!on_grid) return std::unexpected(std::move(on_grid.error()));
    if (on_grid->stream.size() >= wavelet->stream.size()) return wavelet;
    on_grid->trials += wavelet->trials;
    return on_grid;
  }
}

template <typename T>
Result<WithinResult> wavelet_within(std::span<const T> samples, const WithinOptions& o, double finest,
                                    const Extremes* extremes) {
  const bool has_max = o.tolerance >= 0;

  auto prepared = prepare2(samples, o.method, o.levels, extremes);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const Prepared2& p = *prepared;
  WithinResult result;
  Search<T> search(p, samples, o, result);
  const double range = p.header.range;

  auto finish = [&](Trial& t, double correction_step) -> Result<WithinResult> {
    auto stream = assemble2(p, t.step, t.values, correction_step, t.corrections, samples, o.threads, coder_of(o));
    if (!stream) return std::unexpected(std::move(stream.error()));
    const bool tables = std::any_of(p.bands.begin(), p.bands.end(),
                                    [](const Band& b) { return b.count >= kTableBandValues; });
    const Strategy& strategy = strategy_for(o.mode);
    if (o.coder == 0 && strategy.values_beside_table && tables) {
      // The table coder is written too, and kept unless the value coder
      // saves more than the strategy's allowance of the bytes: it decodes at
      // twice the speed or more. (With no band big enough for a table it
      // would only add its flags.)
      auto table = assemble2(p, t.step, t.values, correction_step, t.corrections, samples, o.threads, kSectionTable);
      if (!table) return std::unexpected(std::move(table.error()));
      if (static_cast<double>(table->size()) <= static_cast<double>(stream->size()) * (1 + strategy.table_allowance))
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
    auto t = search.run(1.0f, kPlainQuantiser, 0.0, std::numeric_limits<double>::infinity());
    if (!t) return std::unexpected(std::move(t.error()));
    return finish(*t, 0.0);
  }

  // A long signal's step is chosen on its pilot (unless the pilot is flat).
  std::unique_ptr<Pilot<T>> pilot;
  if (samples.size() >= kPilotFrom) {
    std::vector<T> some = pilot_samples(samples);
    auto prepared_pilot = prepare2(std::span<const T>(some), o.method, o.levels);
    if (!prepared_pilot) return std::unexpected(std::move(prepared_pilot.error()));
    if (prepared_pilot->header.range > 0)
      pilot = std::make_unique<Pilot<T>>(std::move(some), std::move(*prepared_pilot), o, result);
  }
  Search<T>* on_pilot = pilot ? &pilot->search : nullptr;
  const double pilot_range = pilot ? pilot->prepared.header.range : 0.0;
  if (has_max) {
    auto found = search_max(search, samples, o, range, finest, on_pilot, pilot_range);
    if (!found) return std::unexpected(std::move(found.error()));
    return finish(found->trial, found->correction_step);
  }
  auto best = search_rms(search, o, range, on_pilot, pilot_range);
  if (!best) return std::unexpected(std::move(best.error()));
  if (!*best) {
    // No step alone meets it (samples near the ends of float64, say): hold
    // every sample within the RMS bound with corrections instead.
    WithinOptions held = o;
    held.tolerance = o.rms_tolerance;
    return wavelet_within(samples, held, finest, extremes);
  }
  return finish(**best, 0.0);
}

template <typename T>
Result<ByteBuffer> compress2_checked(std::span<const T> samples, CompressionMethod method, unsigned scale,
                                     unsigned threads) {
  if (scale > kMaxScale2)
    return std::unexpected(TolvarineError::unsupported_configuration(
        "Scale must be between 0 and " + std::to_string(kMaxScale2) + ", but it was " + std::to_string(scale)));
  auto prepared = prepare2(samples, method);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  Quantiser quantiser = kPlainQuantiser;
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
  return guarded(samples.size(), [&] { return compress2_checked(samples, method, scale, threads); });
}

Result<ByteBuffer> compress2(std::span<const double> samples, CompressionMethod method, unsigned scale,
                             unsigned threads) {
  return guarded(samples.size(), [&] { return compress2_checked(samples, method, scale, threads); });
}

double finest_bound(bool float64, double largest_magnitude) {
  if (!(largest_magnitude > 0)) return 0.0;
  const int e = std::ilogb(largest_magnitude);
  // Among subnormals the spacing is the smallest subnormal.
  return float64 ? std::max(std::ldexp(1.0, e - 53), std::numeric_limits<double>::denorm_min())
                 : std::max(std::ldexp(1.0, e - 24), 0x1p-149);
}

namespace {

// The stream with the bound it was asked for recorded in its header (the
// max bound if there is one, else the RMS bound), for readers to report.
template <typename T>
Result<WithinResult> within_recorded(std::span<const T> samples, const WithinOptions& o) {
  auto r = within_checked(samples, o);
  if (!r) return r;
  auto h = parse_header2(r->stream);
  if (!h) return std::unexpected(std::move(h.error()));
  h->bound = o.tolerance >= 0 ? bound_code(o.tolerance, false) : bound_code(o.rms_tolerance, true);
  h->write_to(std::span<std::uint8_t, kHeaderSize2>(r->stream.data(), kHeaderSize2));
  seal_stream2(r->stream);
  return r;
}

}  // namespace

#define TOLV_WITHIN(T)                                                                     \
  Result<WithinResult> compress_within(std::span<const T> samples, const WithinOptions& options) { \
    return guarded(samples.size(), [&] { return within_recorded(samples, options); });            \
  }
TOLV_EACH_SAMPLE(TOLV_WITHIN)
#undef TOLV_WITHIN

}  // namespace tolvarine
