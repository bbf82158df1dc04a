// Correct: the corrections on a grid that bring each sample within its bound,
// the exceptions stored as they are, and the final check of what the decoder
// will make against the caller's own samples.
#include "src/v2/codec.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "src/v2/reconstruct.hpp"
#include "src/v2/vector.hpp"

namespace tolvarine {
using namespace v2;
namespace {

constexpr double kMaxCorrection = 2147483647.0;

// Samples are corrected a run at a time: a pass that gives every sample of
// the run its likely correction and error, branch-free, then the run's
// sums, settling one by one the few the pass missed.
constexpr std::size_t kRun = 2048;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

inline double sum_of(const double (&sums)[4]) { return (sums[0] + sums[1]) + (sums[2] + sums[3]); }

// Squares of errors are summed in units of the range's power of two (an
// exact scaling), so that errors near the top of float64 do not overflow;
// the corrections and the final check both sum them so.
inline double squares_unit(double range) {
  return range > 0 ? std::max(std::ldexp(1.0, std::ilogb(range)), 0x1p-1022) : 1.0;
}

// The pass over one run, for a correction step > 0: q = 0 where the base
// is within the bound, else the nearest whole number of steps to the
// sample (the distance times the step's reciprocal: a tie it rounds the
// other way leaves a sample missed, and settled, at worst); err the error
// the decoder's value then has. missed is set where that error is not
// within the bound (a non-finite sample or error among them): those are
// settled by the caller. Returns the largest error among the samples it
// did not miss (the largest of numbers is the same in any order). The same
// arithmetic as the decoder's, each operation rounding on its own, so that
// the vector build of this body gives the portable build's bits.
template <typename T>
double correction_pass_portable(const float* base, const T* x, std::size_t n, const Header2& h, double step,
                                double bound, std::int32_t* q, double* err, std::uint8_t* missed) {
  double largest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double xi = static_cast<double>(x[i]);
    const double b = base_value(base[i], h);
    const double e0 = std::abs(static_cast<double>(as_source<T>(b)) - xi);
    const double t = round_to_nearest_even((xi - b) * (1.0 / step));
    const bool fits = std::abs(t) <= kMaxCorrection;
    const double chosen = e0 > bound && fits ? t : 0.0;
    const auto qi = static_cast<std::int32_t>(chosen);
    const double e = std::abs(static_cast<double>(as_source<T>(corrected(b, qi, step))) - xi);
    q[i] = qi;
    err[i] = e;
    missed[i] = !(e <= bound);
    largest = std::max(largest, e <= bound ? e : 0.0);
  }
  return largest;
}

#if defined(TOLV_V2_AVX2)
// Four flags (bit k of the index) as four bytes of 0 or 1, in memory order.
constexpr std::array<std::uint32_t, 16> kFlagBytes = [] {
  std::array<std::uint32_t, 16> t{};
  for (std::uint32_t m = 0; m < 16; ++m)
    for (std::uint32_t k = 0; k < 4; ++k) t[m] |= ((m >> k) & 1u) << (8 * k);
  return t;
}();

// The pass four samples at a time: the portable body's operations, lane by
// lane, in its order (conversions round to nearest as the casts do).
template <typename T>
__attribute__((target("avx2"))) double correction_pass_avx2(const float* base, const T* x, std::size_t n,
                                                            const Header2& h, double step, double bound,
                                                            std::int32_t* q, double* err, std::uint8_t* missed) {
  __m256d worst = _mm256_setzero_pd();
  const Lanes4 k4 = lanes4(h, step);
  const __m256d per_step = _mm256_set1_pd(1.0 / step), limit = _mm256_set1_pd(bound);
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  const __m256d magic = _mm256_set1_pd(0x1.8p52), exact = _mm256_set1_pd(0x1p51);
  const __m256d largest = _mm256_set1_pd(kMaxCorrection);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m256d xi;
    if constexpr (std::is_same_v<T, float>) xi = _mm256_cvtps_pd(_mm_loadu_ps(x + i));
    else xi = _mm256_loadu_pd(x + i);
    const __m256d b = base_values4(base + i, k4);
    __m256d yb = b;  // the source's rounding of the base value
    if constexpr (std::is_same_v<T, float>) yb = _mm256_cvtps_pd(_mm256_cvtpd_ps(b));
    const __m256d e0 = _mm256_and_pd(_mm256_sub_pd(yb, xi), magnitude);
    const __m256d v = _mm256_mul_pd(_mm256_sub_pd(xi, b), per_step);
    const __m256d rounded = _mm256_sub_pd(_mm256_add_pd(v, magic), magic);
    const __m256d t = _mm256_blendv_pd(v, rounded, _mm256_cmp_pd(_mm256_and_pd(v, magnitude), exact, _CMP_LT_OQ));
    const __m256d fits = _mm256_cmp_pd(_mm256_and_pd(t, magnitude), largest, _CMP_LE_OQ);
    const __m256d chosen = _mm256_and_pd(t, _mm256_and_pd(fits, _mm256_cmp_pd(e0, limit, _CMP_GT_OQ)));
    const __m128i qi = _mm256_cvttpd_epi32(chosen);
    __m256d y = corrected4(b, qi, k4);
    if constexpr (std::is_same_v<T, float>) y = _mm256_cvtps_pd(_mm256_cvtpd_ps(y));
    const __m256d e = _mm256_and_pd(_mm256_sub_pd(y, xi), magnitude);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + i), qi);
    _mm256_storeu_pd(err + i, e);
    const __m256d inside = _mm256_cmp_pd(e, limit, _CMP_LE_OQ);
    worst = _mm256_max_pd(worst, _mm256_and_pd(e, inside));
    // The four missed flags in one store: byte k is 1 where lane k is not within.
    const auto outside = static_cast<std::uint32_t>(~_mm256_movemask_pd(inside) & 15);
    std::memcpy(missed + i, &kFlagBytes[outside], 4);
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, worst);
  const double rest = correction_pass_portable(base + i, x + i, n - i, h, step, bound, q + i, err + i, missed + i);
  return std::max(std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3])), rest);
}
#endif

template <typename T>
using CorrectionPass = double (*)(const float*, const T*, std::size_t, const Header2&, double, double,
                                  std::int32_t*, double*, std::uint8_t*);

template <typename T>
CorrectionPass<T> correction_pass(bool portable) {
#if defined(TOLV_V2_AVX2)
  if (!portable && use_avx2()) return correction_pass_avx2<T>;
#endif
  (void)portable;
  return correction_pass_portable<T>;
}

// What the decoder makes of a run of samples, and its error: the base
// value, corrected where q is given, in the source's type, against x.
template <typename T>
void reconstruction_portable(const float* base, const std::int32_t* q, const T* x, std::size_t n, const Header2& h,
                             double step, double* err) {
  for (std::size_t i = 0; i < n; ++i) {
    double y = base_value(base[i], h);
    if (q) y = corrected(y, q[i], step);
    err[i] = std::abs(static_cast<double>(as_source<T>(y)) - static_cast<double>(x[i]));
  }
}

#if defined(TOLV_V2_AVX2)
template <typename T>
__attribute__((target("avx2"))) void reconstruction_avx2(const float* base, const std::int32_t* q, const T* x,
                                                         std::size_t n, const Header2& h, double step, double* err) {
  const Lanes4 k4 = lanes4(h, step);
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m256d y = base_values4(base + i, k4);
    if (q) y = corrected4(y, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i)), k4);
    __m256d xi;
    if constexpr (std::is_same_v<T, float>) {
      y = _mm256_cvtps_pd(_mm256_cvtpd_ps(y));
      xi = _mm256_cvtps_pd(_mm_loadu_ps(x + i));
    } else {
      xi = _mm256_loadu_pd(x + i);
    }
    _mm256_storeu_pd(err + i, _mm256_and_pd(_mm256_sub_pd(y, xi), magnitude));
  }
  reconstruction_portable(base + i, q ? q + i : nullptr, x + i, n - i, h, step, err + i);
}
#endif

template <typename T>
using ReconstructionPass = void (*)(const float*, const std::int32_t*, const T*, std::size_t, const Header2&, double,
                                    double*);

template <typename T>
ReconstructionPass<T> reconstruction_pass(bool portable) {
#if defined(TOLV_V2_AVX2)
  if (!portable && use_avx2()) return reconstruction_avx2<T>;
#endif
  (void)portable;
  return reconstruction_portable<T>;
}

// A run's errors into the largest and the four running sums of squares
// (sample i in sum i mod 4; the run starts at a multiple of 4), four lanes
// at a time, when every one is finite and within the bound; false (and
// nothing changed) otherwise, for the caller to take the run one by one.
inline bool measure_run(const double* err, std::size_t m, double bound, double per_unit, double& max_error,
                        double (&sums)[4]) {
  if (m % 4 != 0) return false;
  double m0 = 0, m1 = 0, m2 = 0, m3 = 0;
  double s0 = sums[0], s1 = sums[1], s2 = sums[2], s3 = sums[3];
  bool within = true;
  for (std::size_t k = 0; k < m; k += 4) {
    const double e0 = err[k], e1 = err[k + 1], e2 = err[k + 2], e3 = err[k + 3];
    // A NaN or infinite error (a non-finite sample) is not within.
    within = within && e0 <= bound && e1 <= bound && e2 <= bound && e3 <= bound && e0 < kInfinity &&
             e1 < kInfinity && e2 < kInfinity && e3 < kInfinity;
    m0 = std::max(m0, e0), m1 = std::max(m1, e1), m2 = std::max(m2, e2), m3 = std::max(m3, e3);
    const double q0 = e0 * per_unit, q1 = e1 * per_unit, q2 = e2 * per_unit, q3 = e3 * per_unit;
    s0 += q0 * q0, s1 += q1 * q1, s2 += q2 * q2, s3 += q3 * q3;
  }
  if (!within) return false;
  max_error = std::max(max_error, std::max(std::max(m0, m1), std::max(m2, m3)));
  sums[0] = s0, sums[1] = s1, sums[2] = s2, sums[3] = s3;
  return true;
}

template <typename T>
Result<Corrections> correct_checked(const Prepared2& p, std::span<const float> base, std::span<const T> samples,
                                    double step, double bound, bool measure_rms, bool portable, Values& buffer) {
  Corrections c;
  c.values = std::move(buffer);
  const std::size_t n = samples.size();
  if (!try_resize(c.values, n)) return std::unexpected(TolvarineError::out_of_memory(n));
  // Exceptions are marked in a bit set and listed after the loop, which so
  // calls nothing and keeps its sums in registers.
  std::vector<std::uint64_t> marked((n + 63) / 64, 0);
  auto mark = [&](std::size_t i) { marked[i / 64] |= std::uint64_t{1} << (i % 64); };
  const double unit = squares_unit(p.header.range);
  const double per_unit = 1.0 / unit;
  // Four running sums, sample i's square in sum i mod 4, added pairwise at
  // the end: no chain of additions from sample to sample. The final check
  // sums the same squares the same way, so the two agree to the bit.
  double sums[4] = {0, 0, 0, 0};
  double max_error = 0;
  std::size_t finite = 0;
  std::int32_t* values = c.values.data();
  // One sample settled on its own: what the pass missed, and every sample
  // when nothing is corrected.
  auto settle = [&](std::size_t i) {
    const double x = samples[i];
    values[i] = 0;
    if (!std::isfinite(x)) {
      mark(i);
      return;
    }
    const double b = base_value(base[i], p.header);
    double error = std::abs(static_cast<double>(as_source<T>(b)) - x);
    // A finite sample never decodes to a non-finite one (near the ends of
    // the type the reconstruction can overflow): it is stored as it is.
    if (!std::isfinite(error) && step == 0) {
      mark(i);
      ++finite;
      return;
    }
    if (step > 0 && error > bound) {
      const double t = round_to_nearest_even((x - b) / step);
      bool met = false;
      if (std::abs(t) <= kMaxCorrection) {
        const auto q0 = static_cast<std::int32_t>(t);
        for (const std::int32_t q : {q0, q0 > -2147483647 ? q0 - 1 : q0, q0 < 2147483647 ? q0 + 1 : q0}) {
          const double e = std::abs(static_cast<double>(as_source<T>(corrected(b, q, step))) - x);
          if (e <= bound) {
            values[i] = q;
            error = e;
            met = true;
            break;
          }
        }
      }
      if (!met) {
        mark(i);
        ++finite;
        return;
      }
    } else if (error > bound) {
      mark(i);
      ++finite;
      return;
    }
    max_error = std::max(max_error, error);
    const double scaled = error * per_unit;
    sums[i & 3] += scaled * scaled;
    ++finite;
  };
  if (step > 0) {
    const CorrectionPass<T> pass = correction_pass<T>(portable);
    double err[kRun];
    std::uint8_t missed[kRun];
    for (std::size_t at = 0; at < n; at += kRun) {
      const std::size_t m = std::min(kRun, n - at);
      const double largest = pass(base.data() + at, samples.data() + at, m, p.header, step, bound, values + at, err,
                                  missed);
      if (!measure_rms) {
        // Only the largest error: the run's, and the missed samples settled.
        max_error = std::max(max_error, largest);
        finite += m;
        for (const std::uint8_t* hit = missed; (hit = static_cast<const std::uint8_t*>(
                                                    std::memchr(hit, 1, static_cast<std::size_t>(missed + m - hit))));
             ++hit) {
          --finite;  // settle counts it
          settle(at + static_cast<std::size_t>(hit - missed));
        }
        continue;
      }
      // As one by one: the sums are the same to the bit.
      if (measure_run(err, m, bound, per_unit, max_error, sums)) {
        finite += m;  // none missed
        continue;
      }
      for (std::size_t k = 0; k < m; ++k) {
        if (missed[k]) {
          settle(at + k);
          continue;
        }
        max_error = std::max(max_error, err[k]);
        const double scaled = err[k] * per_unit;
        sums[(at + k) & 3] += scaled * scaled;
        ++finite;
      }
    }
  } else {
    // Nothing corrected: each run's errors measured four samples at a
    // time, and one by one only where some sample needs settling.
    const ReconstructionPass<T> pass = reconstruction_pass<T>(portable);
    double err[kRun];
    for (std::size_t at = 0; at < n; at += kRun) {
      const std::size_t m = std::min(kRun, n - at);
      pass(base.data() + at, nullptr, samples.data() + at, m, p.header, 0.0, err);
      if (measure_run(err, m, bound, per_unit, max_error, sums)) {
        finite += m;
        continue;
      }
      for (std::size_t k = 0; k < m; ++k) settle(at + k);
    }
  }
  c.max_error = max_error;
  c.rms_error = !measure_rms && step > 0 ? std::numeric_limits<double>::quiet_NaN()
                : finite                   ? unit * std::sqrt(sum_of(sums) / static_cast<double>(finite))
                                           : 0.0;
  for (std::size_t w = 0; w < marked.size(); ++w)
    for (std::uint64_t bits = marked[w]; bits; bits &= bits - 1)
      c.exceptions.push_back(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
  return c;
}

template <typename T>
Checked check_reconstruction(const Prepared2& p, std::span<const float> base, const Corrections& c,
                             double correction_step, std::span<const T> samples) {
  Checked out;
  const std::size_t n = samples.size();
  if (base.size() < n || (correction_step > 0 && c.values.size() < n)) {
    out.kept = false;
    return out;
  }
  const double unit = squares_unit(p.header.range);
  const double per_unit = 1.0 / unit;
  double sums[4] = {0, 0, 0, 0};  // as correct_checked sums them
  double max_error = 0;
  std::size_t finite = 0, next = 0;
  const ReconstructionPass<T> pass = reconstruction_pass<T>(false);
  double err[kRun];
  for (std::size_t at = 0; at < n; at += kRun) {
    const std::size_t m = std::min(kRun, n - at);
    pass(base.data() + at, correction_step > 0 ? c.values.data() + at : nullptr, samples.data() + at, m, p.header,
         correction_step, err);
    // No sample of the run stored: every one must be finite.
    if ((next == c.exceptions.size() || c.exceptions[next] >= at + m) &&
        measure_run(err, m, kInfinity, per_unit, max_error, sums)) {
      finite += m;
      continue;
    }
    for (std::size_t k = 0; k < m; ++k) {
      const std::size_t i = at + k;
      const bool stored = next < c.exceptions.size() && c.exceptions[next] == i;
      next += stored;
      if (!std::isfinite(samples[i])) {
        out.kept = out.kept && stored;
        continue;
      }
      ++finite;
      if (stored) continue;  // decoded to its own bits
      max_error = std::max(max_error, err[k]);
      const double scaled = err[k] * per_unit;
      sums[i & 3] += scaled * scaled;
    }
  }
  out.kept = out.kept && next == c.exceptions.size();
  out.max_error = max_error;
  out.rms_error = finite ? unit * std::sqrt(sum_of(sums) / static_cast<double>(finite)) : 0.0;
  return out;
}

}  // namespace

Result<Corrections> correct2(const Prepared2& p, std::span<const float> base, std::span<const float> samples,
                             double step, double bound, bool measure_rms, bool portable, Values buffer) {
  return guarded(samples.size(),
                 [&] { return correct_checked(p, base, samples, step, bound, measure_rms, portable, buffer); });
}
Result<Corrections> correct2(const Prepared2& p, std::span<const float> base, std::span<const double> samples,
                             double step, double bound, bool measure_rms, bool portable, Values buffer) {
  return guarded(samples.size(),
                 [&] { return correct_checked(p, base, samples, step, bound, measure_rms, portable, buffer); });
}

Checked check2(const Prepared2& p, std::span<const float> base, const Corrections& c, double correction_step,
               std::span<const float> samples) {
  return check_reconstruction(p, base, c, correction_step, samples);
}
Checked check2(const Prepared2& p, std::span<const float> base, const Corrections& c, double correction_step,
               std::span<const double> samples) {
  return check_reconstruction(p, base, c, correction_step, samples);
}

}  // namespace tolvarine
