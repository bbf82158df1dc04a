// AVX2+FMA versions of the level kernels, compiled with -mavx2 -mfma and
// chosen at run time. Each keeps the scalar evaluation order exactly (the
// same sums, the same fused multiply-adds); positions at the edges, where the
// boundary rules apply, are computed one by one with the scalar formulas.
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "wavelet/kernels.hpp"

namespace tolvarine::avx2 {
namespace {

constexpr std::size_t W = 8;  // floats per vector

// Even and odd samples of x[2i .. 2i+15]: e = x[2i], x[2i+2], ...; o = x[2i+1], ...
inline void deinterleave(const float* x, __m256& e, __m256& o) {
  const __m256 v0 = _mm256_loadu_ps(x);
  const __m256 v1 = _mm256_loadu_ps(x + 8);
  const __m256 ev = _mm256_shuffle_ps(v0, v1, 0x88);  // 0 2 8 10 | 4 6 12 14
  const __m256 od = _mm256_shuffle_ps(v0, v1, 0xDD);  // 1 3 9 11 | 5 7 13 15
  e = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(ev), 0xD8));
  o = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(od), 0xD8));
}

// y[2i] = e[i], y[2i+1] = o[i] for 8 pairs.
inline void interleave_store(float* y, __m256 e, __m256 o) {
  const __m256 lo = _mm256_unpacklo_ps(e, o);  // e0 o0 e1 o1 | e4 o4 e5 o5
  const __m256 hi = _mm256_unpackhi_ps(e, o);  // e2 o2 e3 o3 | e6 o6 e7 o7
  _mm256_storeu_ps(y, _mm256_permute2f128_ps(lo, hi, 0x20));
  _mm256_storeu_ps(y + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}

// ------------------------------------------------------------ lifting steps

// d[i] = x[2i+1] + c * (x[2i] + x[2i+2]) for i in [0, nd): fused for CDF 9/7,
// an exact product and an add for CDF 5/3 (the same bits).
template <bool Fused>
void predict_from_signal(const float* x, std::size_t m, float* d, float c) {
  const std::size_t nd = m / 2;
  // The last detail of an even m reads x[m-2] twice; vectors stop before it
  // and never read past x[m-1].
  const std::size_t full = m % 2 == 0 ? nd - 1 : nd;
  const __m256 vc = _mm256_set1_ps(c);
  std::size_t i = 0;
  for (; i + W <= full && 2 * i + 18 <= m; i += W) {
    __m256 e, o, e1, o1;
    deinterleave(x + 2 * i, e, o);
    deinterleave(x + 2 * i + 2, e1, o1);
    (void)o1;
    const __m256 s = _mm256_add_ps(e, e1);
    _mm256_storeu_ps(d + i, Fused ? _mm256_fmadd_ps(s, vc, o) : _mm256_add_ps(o, _mm256_mul_ps(vc, s)));
  }
  for (; i < nd; ++i) {
    const float right = 2 * i + 2 == m ? x[m - 2] : x[2 * i + 2];
    const float s = x[2 * i] + right;
    d[i] = Fused ? std::fma(s, c, x[2 * i + 1]) : x[2 * i + 1] + c * s;
  }
}

// a[i] = fma(d[i-1] + d[i], c, a[i]) over the update step's positions.
void update_step(float* a, std::size_t na, const float* d, std::size_t nd, float c) {
  const std::size_t m = na + nd;
  a[0] = std::fma(d[0] + d[0], c, a[0]);
  const SkippedRun skip = cdf97_skipped_run(m, na);
  const __m256 vc = _mm256_set1_ps(c);
  auto run = [&](std::size_t from, std::size_t to) {
    std::size_t i = from;
    for (; i + W <= to; i += W) {
      const __m256 s = _mm256_add_ps(_mm256_loadu_ps(d + i - 1), _mm256_loadu_ps(d + i));
      _mm256_storeu_ps(a + i, _mm256_fmadd_ps(s, vc, _mm256_loadu_ps(a + i)));
    }
    for (; i < to; ++i) a[i] = std::fma(d[i - 1] + d[i], c, a[i]);
  };
  const std::size_t interior_end = na - 1;  // positions 1 .. na-2
  if (skip.first < skip.last) {
    run(1, std::min(skip.first, interior_end));
    run(std::max<std::size_t>(skip.last, 1), interior_end);
  } else {
    run(1, interior_end);
  }
  const std::size_t e = m % 2 == 0 ? na - 1 : nd - 1;
  a[na - 1] = std::fma(d[na - 2] + d[e], c, a[na - 1]);
}

// d[i] = fma(a[i] + a[i+1], c, d[i]), a[na-1] standing in for a[na].
void predict_step(const float* a, std::size_t na, float* d, std::size_t nd, float c) {
  const std::size_t full = nd < na ? nd : nd - 1;
  const __m256 vc = _mm256_set1_ps(c);
  std::size_t i = 0;
  for (; i + W <= full; i += W) {
    const __m256 s = _mm256_add_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(a + i + 1));
    _mm256_storeu_ps(d + i, _mm256_fmadd_ps(s, vc, _mm256_loadu_ps(d + i)));
  }
  for (; i < nd; ++i) {
    const float right = a[i + 1 < na ? i + 1 : na - 1];
    d[i] = std::fma(a[i] + right, c, d[i]);
  }
}

void scale(float* v, std::size_t n, float k) {
  const __m256 vk = _mm256_set1_ps(k);
  std::size_t i = 0;
  for (; i + W <= n; i += W) _mm256_storeu_ps(v + i, _mm256_mul_ps(_mm256_loadu_ps(v + i), vk));
  for (; i < n; ++i) v[i] = v[i] * k;
}

void copy_even(const float* x, std::size_t m, float* a) {
  const std::size_t na = (m + 1) / 2;
  std::size_t i = 0;
  for (; i + W <= na && 2 * i + 16 <= m; i += W) {
    __m256 e, o;
    deinterleave(x + 2 * i, e, o);
    _mm256_storeu_ps(a + i, e);
  }
  for (; i < na; ++i) a[i] = x[2 * i];
}

void interleave(const float* a, std::size_t na, const float* d, std::size_t nd, float* y) {
  std::size_t i = 0;
  for (; i + W <= nd; i += W) interleave_store(y + 2 * i, _mm256_loadu_ps(a + i), _mm256_loadu_ps(d + i));
  for (; i < nd; ++i) {
    y[2 * i] = a[i];
    y[2 * i + 1] = d[i];
  }
  if (na > nd) y[2 * nd] = a[na - 1];
}

// ------------------------------------------------------------ CDF 5/3

void cdf53_forward(const float* x, std::size_t m, float* a, float* d) {
  const std::size_t na = (m + 1) / 2, nd = m / 2;
  predict_from_signal<false>(x, m, d, -0.5f);
  copy_even(x, m, a);
  // a[i] += 0.25 * (d[i-1] + d[i]); the product is exact.
  const __m256 q = _mm256_set1_ps(0.25f);
  a[0] = a[0] + 0.25f * (d[0] + d[0]);
  std::size_t i = 1;
  for (; i + W <= nd; i += W) {
    const __m256 s = _mm256_add_ps(_mm256_loadu_ps(d + i - 1), _mm256_loadu_ps(d + i));
    _mm256_storeu_ps(a + i, _mm256_add_ps(_mm256_loadu_ps(a + i), _mm256_mul_ps(q, s)));
  }
  for (; i < na; ++i) {
    const float right = d[i < nd ? i : nd - 1];
    a[i] = a[i] + 0.25f * (d[i - 1] + right);
  }
}

void cdf53_inverse(const float* a, std::size_t na, const float* d, std::size_t nd, float* work, float* y) {
  float* ap = work;
  const __m256 mq = _mm256_set1_ps(-0.25f);
  ap[0] = a[0] + -0.25f * (d[0] + d[0]);
  std::size_t i = 1;
  for (; i + W <= nd; i += W) {
    const __m256 s = _mm256_add_ps(_mm256_loadu_ps(d + i - 1), _mm256_loadu_ps(d + i));
    _mm256_storeu_ps(ap + i, _mm256_add_ps(_mm256_loadu_ps(a + i), _mm256_mul_ps(mq, s)));
  }
  for (; i < na; ++i) {
    const float right = d[i < nd ? i : nd - 1];
    ap[i] = a[i] + -0.25f * (d[i - 1] + right);
  }
  const __m256 h = _mm256_set1_ps(0.5f);
  const std::size_t full = nd < na ? nd : nd - 1;
  i = 0;
  for (; i + W <= full; i += W) {
    const __m256 e = _mm256_loadu_ps(ap + i);
    const __m256 s = _mm256_add_ps(e, _mm256_loadu_ps(ap + i + 1));
    interleave_store(y + 2 * i, e, _mm256_add_ps(_mm256_loadu_ps(d + i), _mm256_mul_ps(h, s)));
  }
  for (; i < nd; ++i) {
    const float right = ap[i + 1 < na ? i + 1 : na - 1];
    y[2 * i] = ap[i];
    y[2 * i + 1] = d[i] + 0.5f * (ap[i] + right);
  }
  if (na > nd) y[2 * nd] = ap[na - 1];
}

// ------------------------------------------------------------ CDF 9/7

void cdf97_forward(const float* x, std::size_t m, float* a, float* d) {
  using C = Cdf97Constants;
  const std::size_t na = (m + 1) / 2, nd = m / 2;
  predict_from_signal<true>(x, m, d, C::alpha);
  copy_even(x, m, a);
  update_step(a, na, d, nd, C::beta);
  predict_step(a, na, d, nd, C::gamma);
  update_step(a, na, d, nd, C::delta);
  scale(a, na, C::k);
  scale(d, nd, C::k_inv);
}

void cdf97_inverse(const float* a, std::size_t na, const float* d, std::size_t nd, float* work, float* y) {
  using C = Cdf97Constants;
  float* ap = work;
  float* dp = work + na;
  std::copy(a, a + na, ap);
  std::copy(d, d + nd, dp);
  scale(ap, na, C::k_inv);
  scale(dp, nd, C::k);
  update_step(ap, na, dp, nd, -C::delta);
  predict_step(ap, na, dp, nd, -C::gamma);
  update_step(ap, na, dp, nd, -C::beta);
  predict_step(ap, na, dp, nd, -C::alpha);
  interleave(ap, na, dp, nd, y);
}

// ------------------------------------------------------------ filter bank

inline float window_sum(const float* f, const float* w, bool inner_pair) {
  float p[4];
  for (int j = 0; j < 4; ++j) p[j] = std::fma(f[j + 4], w[j + 4], f[j] * w[j]);
  return inner_pair ? (p[0] + p[1]) + (p[2] + p[3]) : (p[0] + p[2]) + (p[1] + p[3]);
}

void filter_bank_output(const float* h, const float* g, const float* x, std::size_t m, std::size_t o,
                        bool inner_pair, float* a, float* d) {
  float win[8];
  const std::ptrdiff_t mm = static_cast<std::ptrdiff_t>(m);
  for (std::ptrdiff_t k = 0; k < 8; ++k) {
    std::ptrdiff_t j = 2 * static_cast<std::ptrdiff_t>(o) - 6 + k;
    if (j < 0) j += mm;
    else if (j >= mm) j -= mm;
    win[k] = x[j];
  }
  a[o] = window_sum(h, win, inner_pair);
  d[o] = window_sum(g, win, inner_pair);
}

// (p0 + p1) + (p2 + p3) for 8 outputs from the even/odd samples at offsets
// -3 .. 0 relative to the outputs.
inline __m256 pair_sum(const float* f, __m256 em3, __m256 om3, __m256 em2, __m256 om2, __m256 em1,
                       __m256 om1, __m256 e0, __m256 o0) {
  const __m256 p0 = _mm256_fmadd_ps(_mm256_set1_ps(f[4]), em1, _mm256_mul_ps(_mm256_set1_ps(f[0]), em3));
  const __m256 p1 = _mm256_fmadd_ps(_mm256_set1_ps(f[5]), om1, _mm256_mul_ps(_mm256_set1_ps(f[1]), om3));
  const __m256 p2 = _mm256_fmadd_ps(_mm256_set1_ps(f[6]), e0, _mm256_mul_ps(_mm256_set1_ps(f[2]), em2));
  const __m256 p3 = _mm256_fmadd_ps(_mm256_set1_ps(f[7]), o0, _mm256_mul_ps(_mm256_set1_ps(f[3]), om2));
  return _mm256_add_ps(_mm256_add_ps(p0, p1), _mm256_add_ps(p2, p3));
}

void filter_bank_forward(const float* h, const float* g, const float* x, std::size_t m, float* a, float* d) {
  const std::size_t na = (m + 7) / 2;
  const std::size_t inner = (m - 2) / 2 - 2;
  const std::size_t pair_end = 3 + 2 * (inner / 2);
  for (std::size_t o = 0; o < std::min<std::size_t>(3, na); ++o) filter_bank_output(h, g, x, m, o, false, a, d);
  // Outputs o .. o+7 read x[2o-6 .. 2o+15]; stop while that stays inside x.
  std::size_t o = 3;
  for (; o + W <= pair_end && 2 * o + 18 <= m; o += W) {
    __m256 e[4], od[4];
    for (int k = 0; k < 4; ++k) deinterleave(x + 2 * (o - 3 + k), e[k], od[k]);
    _mm256_storeu_ps(a + o, pair_sum(h, e[0], od[0], e[1], od[1], e[2], od[2], e[3], od[3]));
    _mm256_storeu_ps(d + o, pair_sum(g, e[0], od[0], e[1], od[1], e[2], od[2], e[3], od[3]));
  }
  for (; o < na; ++o) filter_bank_output(h, g, x, m, o, o < pair_end, a, d);
}

// One output of the inverse level: contributions in increasing coefficient
// order, each two fused multiply-adds in the order the coefficient asks for.
float inverse_output(const float* h, const float* g, const float* a, const float* d, std::size_t n,
                     std::size_t t, std::size_t N, std::size_t approx_first_end) {
  float y = 0.0f;
  const std::size_t lo = t < 6 ? 0 : (t - 6 + 1) / 2;  // smallest i with 2i - 6 + 7 >= t
  for (std::size_t i = lo; i < n; ++i) {
    const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(t) + 6 - 2 * static_cast<std::ptrdiff_t>(i);
    if (k < 0) break;
    if (k > 7) continue;
    const bool detail_first = N <= 15 || i <= 5 || i >= approx_first_end;
    if (detail_first) {
      y = std::fma(g[k], d[i], y);
      y = std::fma(h[k], a[i], y);
    } else {
      y = std::fma(h[k], a[i], y);
      y = std::fma(g[k], d[i], y);
    }
  }
  return y;
}

void filter_bank_inverse(const float* h, const float* g, const float* a, const float* d, std::size_t n,
                         float* y) {
  const std::size_t N = 2 * n - 6;
  const std::size_t approx_first_end = N >= 2 ? (N - 2) / 2 : 0;
  // Outputs 2j and 2j+1 take coefficients j .. j+3. Where all four use the
  // approximation-first order (6 <= j and j + 3 < approx_first_end), eight
  // values of j go at once.
  std::size_t j_lo = 6, j_hi = 0;  // vector range [j_lo, j_hi)
  if (N >= 16 && approx_first_end >= 4 + j_lo) j_hi = approx_first_end - 3;
  std::size_t t = 0;
  const std::size_t first_vector_t = 2 * j_lo;
  if (j_hi > j_lo) {
    for (; t < first_vector_t; ++t) y[t] = inverse_output(h, g, a, d, n, t, N, approx_first_end);
    std::size_t j = j_lo;
    __m256 he[4], ge[4], ho[4], go[4];
    for (int r = 0; r < 4; ++r) {
      he[r] = _mm256_set1_ps(h[6 - 2 * r]);
      ge[r] = _mm256_set1_ps(g[6 - 2 * r]);
      ho[r] = _mm256_set1_ps(h[7 - 2 * r]);
      go[r] = _mm256_set1_ps(g[7 - 2 * r]);
    }
    for (; j + W <= j_hi; j += W) {
      __m256 ye = _mm256_setzero_ps(), yo = _mm256_setzero_ps();
      for (int r = 0; r < 4; ++r) {
        const __m256 av = _mm256_loadu_ps(a + j + r);
        const __m256 dv = _mm256_loadu_ps(d + j + r);
        ye = _mm256_fmadd_ps(he[r], av, ye);
        ye = _mm256_fmadd_ps(ge[r], dv, ye);
        yo = _mm256_fmadd_ps(ho[r], av, yo);
        yo = _mm256_fmadd_ps(go[r], dv, yo);
      }
      interleave_store(y + 2 * j, ye, yo);
    }
    t = 2 * j;
  }
  for (; t < N; ++t) y[t] = inverse_output(h, g, a, d, n, t, N, approx_first_end);
}

}  // namespace

const LevelKernels kernels{cdf53_forward, cdf97_forward,       cdf53_inverse,
                           cdf97_inverse, filter_bank_forward, filter_bank_inverse};

}  // namespace tolvarine::avx2
