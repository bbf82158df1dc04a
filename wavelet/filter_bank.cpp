/*
 * Builds an 8-tap wavelet from its low-pass taps and runs single decomposition and reconstruction
 * levels with it. The constructor derives the high-pass taps, and both factories go through it.
 * The level methods check the span sizes, then hand raw pointers to whichever kernel set is
 * active; the kernels check nothing themselves. The scalar kernels here fix the exact order of
 * rounding, which the vectorised ones must reproduce bit for bit.
 */
#include "wavelet/filter_bank.hpp"

#include <cmath>

#include "wavelet/kernels.hpp"

namespace tolvarine {

FilterBankWavelet::FilterBankWavelet(const std::array<double, 8>& low_pass) {
  for (std::size_t k = 0; k < 8; ++k) low_pass_[k] = static_cast<float>(low_pass[k]);
  // Uses the taps already rounded to float, so both filters hold the same magnitudes: g[0] = h[7],
  // g[1] = -h[6].
  for (std::size_t k = 0; k < 8; ++k)
    high_pass_[k] = k % 2 == 0 ? low_pass_[7 - k] : -low_pass_[7 - k];
}

// Published scaling filters with four vanishing moments, to double precision
// (the last Daubechies tap sits close to a binary32 rounding boundary).
FilterBankWavelet FilterBankWavelet::daubechies4() {
  return FilterBankWavelet({0.23037781330885523, 0.7148465705525415, 0.6308807679295904,
                            -0.02798376941698385, -0.18703481171888114, 0.030841381835986965,
                            0.032883011666982945, -0.010597401784997278});
}

FilterBankWavelet FilterBankWavelet::symlet4() {
  return FilterBankWavelet({0.0322231006040427, -0.012603967262037833, -0.09921954357684722,
                            0.29785779560527736, 0.8037387518059161, 0.49761866763201545,
                            -0.02963552764599851, -0.07576571478927333});
}

namespace scalar {

namespace {
// One output of the forward level: four partial sums, each a rounded product
// plus an exact product rounded once, then added in one of two orders.
inline float window_sum(const float* f, const float* w, bool inner_pair) {
  float p[4];
  for (int j = 0; j < 4; ++j) p[j] = std::fma(f[j + 4], w[j + 4], f[j] * w[j]);
  return inner_pair ? (p[0] + p[1]) + (p[2] + p[3]) : (p[0] + p[2]) + (p[1] + p[3]);
}
}  // namespace

void filter_bank_forward(const float* h, const float* g, const float* x, std::size_t m, float* a,
                         float* d) {
  const std::size_t na = (m + 7) / 2;
  // Outputs 3 .. (m-2)/2 see only the signal; they go in pairs from 3, and
  // only complete pairs use the pairwise order.
  const std::size_t inner = (m - 2) / 2 - 2;
  // With m = 10, inner is 2 and outputs 3 and 4 form a pair; with m = 8, inner is 1 and output 3
  // stays outside. m >= 8 also keeps the unsigned subtraction above from wrapping.
  const std::size_t pair_end = 3 + 2 * (inner / 2);
  for (std::size_t o = 0; o < na; ++o) {
    float win[8];
    const std::ptrdiff_t w0 = 2 * static_cast<std::ptrdiff_t>(o) - 6;
    const std::ptrdiff_t mm = static_cast<std::ptrdiff_t>(m);
    for (std::ptrdiff_t k = 0; k < 8; ++k) {
      std::ptrdiff_t j = w0 + k;
      // One wrap is enough: j runs from -6 to at most m + 6, and m >= 8.
      if (j < 0) j += mm;
      else if (j >= mm) j -= mm;
      win[k] = x[j];
    }
    const bool inner_pair = o >= 3 && o < pair_end;
    a[o] = window_sum(h, win, inner_pair);
    d[o] = window_sum(g, win, inner_pair);
  }
}

void filter_bank_inverse(const float* h, const float* g, const float* a, const float* d,
                         std::size_t n, float* y) {
  const std::ptrdiff_t N = 2 * static_cast<std::ptrdiff_t>(n) - 6;
  // For n = 3 this is -1 cast to a huge value, which is harmless because N <= 15 already decides
  // the order.
  const std::size_t approx_first_end = static_cast<std::size_t>((N - 2) / 2);
  for (std::size_t i = 0; i < n; ++i) {
    // The order changes the rounding, so the vector kernel repeats this test. With n = 13, N is 20
    // and only coefficients 6 to 8 add the approximation first.
    const bool detail_first = N <= 15 || i <= 5 || i >= approx_first_end;
    for (std::ptrdiff_t k = 0; k < 8; ++k) {
      const std::ptrdiff_t t = 2 * static_cast<std::ptrdiff_t>(i) - 6 + k;
      // Coefficient i reaches y[2i-6 .. 2i+1]; whatever falls outside the output is dropped.
      if (t < 0 || t >= N) continue;
      if (detail_first) {
        y[t] = std::fma(g[k], d[i], y[t]);
        y[t] = std::fma(h[k], a[i], y[t]);
      } else {
        y[t] = std::fma(h[k], a[i], y[t]);
        y[t] = std::fma(g[k], d[i], y[t]);
      }
    }
  }
}

}  // namespace scalar

WaveletResult<void> FilterBankWavelet::forward_level(std::span<const float> x, std::span<float> a,
                                                     std::span<float> d) const {
  using K = WaveletError::Kind;
  const std::size_t m = x.size();
  if (m < 8) return std::unexpected(WaveletError{K::InputTooShort, m, 8});
  const std::size_t na = (m + 7) / 2;
  if (a.size() != na) return std::unexpected(WaveletError{K::LevelSizesInvalid, a.size()});
  if (d.size() != na) return std::unexpected(WaveletError{K::LevelSizesInvalid, d.size()});
  active_kernels().filter_bank_forward(low_pass_.data(), high_pass_.data(), x.data(), m, a.data(),
                                       d.data());
  return {};
}

LevelSizes FilterBankWavelet::level_sizes(std::size_t m) const {
  // Must match the size forward_level demands: 8 samples give 7 coefficients per channel, 9 give
  // 8.
  return {(m + 7) / 2, (m + 7) / 2};
}

WaveletResult<void> FilterBankWavelet::inverse_level(std::span<const float> a,
                                                     std::span<const float> d,
                                                     std::span<float> y) const {
  using K = WaveletError::Kind;
  const std::size_t n = a.size();
  if (d.size() != n) return std::unexpected(WaveletError{K::ApproxDetailsMismatch, n, d.size()});
  // Fewer than 3 coefficients per channel reconstruct nothing; such a level is refused.
  const std::size_t want = n >= 3 ? 2 * n - 6 : 0;
  // n = 3 with an empty y passes and writes nothing. Eight coefficients need 10 outputs, one more
  // than a 9-sample input had.
  if (n < 3 || y.size() != want)
    return std::unexpected(WaveletError{K::OutputSizeMismatch, want, y.size()});
  // The scalar kernel adds into y, so y must already hold zeros when this method is called.
  active_kernels().filter_bank_inverse(low_pass_.data(), high_pass_.data(), a.data(), d.data(), n,
                                       y.data());
  return {};
}

}  // namespace tolvarine
