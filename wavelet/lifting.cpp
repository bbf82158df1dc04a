/*
 * Splits a signal into approximation and details by lifting, and rebuilds it. The scalar kernels
 * do the arithmetic on raw pointers without checking lengths; the LiftingWavelet methods validate
 * sizes first, then call the 5/3 or 9/7 entry of active_kernels(). Each inverse kernel replays the
 * forward steps backwards with opposite signs, so a change to a step, an edge rule or the skipped
 * run has to be made in both directions.
 */
#include "wavelet/lifting.hpp"

#include <algorithm>
#include <cmath>

#include "wavelet/kernels.hpp"

namespace tolvarine {

// Each constant is a double with enough digits to round to the right binary32
// (delta lies close to a rounding boundary). K' is the binary32 nearest to
// the exact 1/K, not 1/K computed in binary32.
const float Cdf97Constants::alpha = static_cast<float>(-1.586134342059924);
const float Cdf97Constants::beta = static_cast<float>(-0.052980118572961);
const float Cdf97Constants::gamma = static_cast<float>(0.882911075530934);
const float Cdf97Constants::delta = static_cast<float>(0.443506852043971);
const float Cdf97Constants::k = static_cast<float>(1.149604398860241);
const float Cdf97Constants::k_inv = static_cast<float>(0.8698644516247814);

SkippedRun cdf97_skipped_run(std::size_t m, std::size_t na) {
  // Levels of 32q, 32q + 1 and 32q + 2 samples leave the interior positions
  // 16q - 15 .. na - 2 of both update steps untouched. Streams depend on it.
  if (m >= 32 && m % 32 <= 2) {
    const std::size_t q = m / 32;
    // The end is exclusive. For m = 64, q is 2 and na is 32, so the run is [17, 31): positions 17
    // to 30 stay as they are, while 1 to 16 and both edges are still updated.
    return {16 * q - 15, na - 1};
  }
  return {0, 0};
}

namespace scalar {

void cdf53_forward(const float* x, std::size_t m, float* a, float* d) {
  const std::size_t na = (m + 1) / 2, nd = m / 2;
  for (std::size_t i = 0; i < nd; ++i) {
    // With an even m the last odd sample has no right neighbour, so the left one counts twice: for
    // m = 6, i = 2 reads x[4] on both sides.
    const float right = 2 * i + 2 == m ? x[m - 2] : x[2 * i + 2];
    d[i] = x[2 * i + 1] + -0.5f * (x[2 * i] + right);
  }
  // For m = 5 there is no d[2], so a[2] takes d[1] on both sides. nd must not be 0, or nd - 1
  // wraps around.
  for (std::size_t i = 0; i < na; ++i) {
    const float left = d[i == 0 ? 0 : i - 1];
    const float right = d[i < nd ? i : nd - 1];
    a[i] = x[2 * i] + 0.25f * (left + right);
  }
}

// Restores the even samples first, because the odd ones are predicted from them. work_a may be a
// itself, since ap[i] reads no other approximation; d is only read, so the second work pointer is
// ignored.
void cdf53_inverse(const float* a, std::size_t na, const float* d, std::size_t nd, float* work_a,
                   float*, float* y) {
  float* ap = work_a;
  for (std::size_t i = 0; i < na; ++i) {
    const float left = d[i == 0 ? 0 : i - 1];
    const float right = d[i < nd ? i : nd - 1];
    ap[i] = a[i] + -0.25f * (left + right);
  }
  for (std::size_t i = 0; i < nd; ++i) {
    const float right = ap[i + 1 < na ? i + 1 : na - 1];
    y[2 * i] = ap[i];
    y[2 * i + 1] = d[i] + 0.5f * (ap[i] + right);
  }
  if (na > nd) y[2 * nd] = ap[na - 1];
}

// a[i] += c * (d[i-1] + d[i]) with one rounding, edges substituted, the
// skipped run left alone.
void update_step(float* a, std::size_t na, const float* d, std::size_t nd, float c) {
  const std::size_t m = na + nd;
  a[0] = std::fma(d[0] + d[0], c, a[0]);
  // Both directions reach this with the same m and na and so leave out the same positions;
  // otherwise the inverse would subtract what was never added.
  const SkippedRun skip = cdf97_skipped_run(m, na);
  for (std::size_t i = 1; i + 1 < na; ++i) {
    if (i >= skip.first && i < skip.last) continue;
    a[i] = std::fma(d[i - 1] + d[i], c, a[i]);
  }
  // For m = 9 (na = 5, nd = 4) the last sample adds d[3] twice; for m = 8 it adds d[2] and d[3].
  // na must be at least 2, or na - 2 wraps around.
  const std::size_t e = m % 2 == 0 ? na - 1 : nd - 1;
  a[na - 1] = std::fma(d[na - 2] + d[e], c, a[na - 1]);
}

// d[i] += c * (a[i] + a[i+1]), a[na-1] standing in for a[na].
void predict_step(const float* a, std::size_t na, float* d, std::size_t nd, float c) {
  for (std::size_t i = 0; i < nd; ++i) {
    const float right = a[i + 1 < na ? i + 1 : na - 1];
    d[i] = std::fma(a[i] + right, c, d[i]);
  }
}

void cdf97_forward(const float* x, std::size_t m, float* a, float* d) {
  using C = Cdf97Constants;
  const std::size_t na = (m + 1) / 2, nd = m / 2;
  // The alpha prediction reads straight from x, filling d and predicting it in one pass.
  for (std::size_t i = 0; i < nd; ++i) {
    const float right = 2 * i + 2 == m ? x[m - 2] : x[2 * i + 2];
    d[i] = std::fma(x[2 * i] + right, C::alpha, x[2 * i + 1]);
  }
  for (std::size_t i = 0; i < na; ++i) a[i] = x[2 * i];
  update_step(a, na, d, nd, C::beta);
  predict_step(a, na, d, nd, C::gamma);
  update_step(a, na, d, nd, C::delta);
  for (std::size_t i = 0; i < na; ++i) a[i] = a[i] * C::k;
  for (std::size_t i = 0; i < nd; ++i) d[i] = d[i] * C::k_inv;
}

void cdf97_inverse(const float* a, std::size_t na, const float* d, std::size_t nd, float* work_a,
                   float* work_d, float* y) {
  using C = Cdf97Constants;
  float* ap = work_a;
  float* dp = work_d;
  // Scaling was applied last, so it is undone first. Each index reads only itself, which lets
  // work_a and work_d be a and d.
  for (std::size_t i = 0; i < na; ++i) ap[i] = a[i] * C::k_inv;
  for (std::size_t i = 0; i < nd; ++i) dp[i] = d[i] * C::k;
  update_step(ap, na, dp, nd, -C::delta);
  predict_step(ap, na, dp, nd, -C::gamma);
  update_step(ap, na, dp, nd, -C::beta);
  predict_step(ap, na, dp, nd, -C::alpha);
  for (std::size_t i = 0; i < nd; ++i) {
    y[2 * i] = ap[i];
    y[2 * i + 1] = dp[i];
  }
  if (na > nd) y[2 * nd] = ap[na - 1];
}

}  // namespace scalar

WaveletResult<void> LiftingWavelet::forward_level(std::span<const float> x, std::span<float> a,
                                                  std::span<float> d) const {
  using K = WaveletError::Kind;
  const std::size_t m = x.size();
  // Has to come before the kernel call: it ensures the two approximations and one detail that the
  // edge rules index unchecked.
  if (m < level_minimum()) return std::unexpected(WaveletError{K::InputTooShort, m, level_minimum()});
  if (a.size() != (m + 1) / 2)
    return std::unexpected(WaveletError{K::ApproximationSizeMismatch, a.size(), (m + 1) / 2});
  if (d.size() != m / 2) return std::unexpected(WaveletError{K::DetailsSizeMismatch, d.size(), m / 2});
  const LevelKernels& k = active_kernels();
  (is_cdf97() ? k.cdf97_forward : k.cdf53_forward)(x.data(), m, a.data(), d.data());
  return {};
}

LevelSizes LiftingWavelet::level_sizes(std::size_t m) const {
  return {std::max<std::size_t>(m - m / 2, 2), std::max<std::size_t>(m / 2, min_details())};
}

WaveletResult<void> LiftingWavelet::check_inverse(std::size_t na, std::size_t nd, std::size_t n) const {
  using K = WaveletError::Kind;
  if (n != na + nd) return std::unexpected(WaveletError{K::OutputSizeMismatch, na + nd, n});
  // The sum alone is not enough: for n = 7, 5 + 2 adds up but only 4 + 3 passes. The kernels rely
  // on na exceeding nd by at most one.
  const std::size_t want_a = std::max<std::size_t>(n - n / 2, 2);
  if (na != want_a) return std::unexpected(WaveletError{K::ApproximationSizeMismatch, na, want_a});
  const std::size_t want_d = std::max<std::size_t>(n / 2, min_details());
  if (nd != want_d) return std::unexpected(WaveletError{K::DetailsSizeMismatch, nd, want_d});
  return {};
}

WaveletResult<void> LiftingWavelet::inverse_level(std::span<const float> a, std::span<const float> d,
                                                  std::span<float> y) const {
  if (auto ok = check_inverse(a.size(), d.size(), y.size()); !ok) return ok;
  std::vector<float> work;
  WaveletError error{};
  // One buffer serves both halves: after the check y.size() is na + nd, so the approximation gets
  // the first na floats and the details the rest.
  if (!wavelet_detail::allocate(work, y.size(), error)) return std::unexpected(error);
  const LevelKernels& k = active_kernels();
  (is_cdf97() ? k.cdf97_inverse : k.cdf53_inverse)(a.data(), a.size(), d.data(), d.size(), work.data(),
                                                   work.data() + a.size(), y.data());
  return {};
}

WaveletResult<void> LiftingWavelet::inverse_level_consuming(std::span<float> a, std::span<float> d,
                                                            std::span<float> y) const {
  // The inputs double as work buffers, so their contents are lost. y must not overlap them, or
  // interleaving would overwrite samples still to be read.
  if (auto ok = check_inverse(a.size(), d.size(), y.size()); !ok) return ok;
  const LevelKernels& k = active_kernels();
  (is_cdf97() ? k.cdf97_inverse : k.cdf53_inverse)(a.data(), a.size(), d.data(), d.size(), a.data(),
                                                   d.data(), y.data());
  return {};
}

}  // namespace tolvarine
