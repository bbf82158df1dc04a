// AVX2+FMA versions of the level kernels, compiled with -mavx2 -mfma and
// chosen at run time. Each keeps the scalar evaluation order exactly (the
// same sums, the same fused multiply-adds); positions at the edges, where the
// boundary rules apply, are computed one by one with the scalar formulas.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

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
//
// Each step is written for a range [lo, hi) of positions, so that a level can
// run all its steps block by block while the block is in cache: position i
// of a step depends only on neighbouring positions of the step before, and
// every position is computed by the same formula however the ranges fall.

// d[i] = x[2i+1] + c * (x[2i] + x[2i+2]), x[m-2] standing in for x[m]:
// one fused multiply-add for CDF 9/7, an exact product and an add for CDF 5/3.
template <bool Fused>
void predict_from_signal(const float* x, std::size_t m, float* d, float c, std::size_t lo, std::size_t hi) {
  const std::size_t nd = m / 2;
  // Vectors read x[2i .. 2i+17] and stop before the last detail of an even m.
  const std::size_t vec_end = std::min(hi, m % 2 == 0 ? nd - 1 : nd);
  const __m256 vc = _mm256_set1_ps(c);
  std::size_t i = lo;
  for (; i + W <= vec_end && 2 * i + 18 <= m; i += W) {
    __m256 e, o, e1, o1;
    deinterleave(x + 2 * i, e, o);
    deinterleave(x + 2 * i + 2, e1, o1);
    const __m256 s = _mm256_add_ps(e, e1);
    _mm256_storeu_ps(d + i, Fused ? _mm256_fmadd_ps(s, vc, o) : _mm256_add_ps(o, _mm256_mul_ps(vc, s)));
  }
  for (; i < hi; ++i) {
    const float right = 2 * i + 2 == m ? x[m - 2] : x[2 * i + 2];
    const float s = x[2 * i] + right;
    d[i] = Fused ? std::fma(s, c, x[2 * i + 1]) : x[2 * i + 1] + c * s;
  }
}

void copy_even(const float* x, std::size_t m, float* a, std::size_t lo, std::size_t hi) {
  std::size_t i = lo;
  for (; i + W <= hi && 2 * i + 16 <= m; i += W) {
    __m256 e, o;
    deinterleave(x + 2 * i, e, o);
    _mm256_storeu_ps(a + i, e);
  }
  for (; i < hi; ++i) a[i] = x[2 * i];
}

// One update position with the edge substitutions; skipped positions stay.
template <bool Fused>
inline void update_one(float* a, std::size_t na, const float* d, std::size_t nd, float c, std::size_t i) {
  const std::size_t m = na + nd;
  const float left = d[i == 0 ? 0 : i - 1];
  const float right = i + 1 == na ? d[m % 2 == 0 ? na - 1 : nd - 1] : d[i];
  a[i] = Fused ? std::fma(left + right, c, a[i]) : a[i] + c * (left + right);
}

// a[i] += c * (d[i-1] + d[i]) over [lo, hi), edges substituted; for CDF 9/7
// (Fused) one fused multiply-add, and the skipped run of the update steps left alone.
template <bool Fused>
void update_step(float* a, std::size_t na, const float* d, std::size_t nd, float c, std::size_t lo,
                 std::size_t hi) {
  if (lo >= hi) return;
  const SkippedRun skip = Fused ? cdf97_skipped_run(na + nd, na) : SkippedRun{0, 0};
  const __m256 vc = _mm256_set1_ps(c);
  auto interior = [&](std::size_t from, std::size_t to) {
    std::size_t i = from;
    for (; i + W <= to; i += W) {
      const __m256 s = _mm256_add_ps(_mm256_loadu_ps(d + i - 1), _mm256_loadu_ps(d + i));
      const __m256 v = _mm256_loadu_ps(a + i);
      _mm256_storeu_ps(a + i, Fused ? _mm256_fmadd_ps(s, vc, v) : _mm256_add_ps(v, _mm256_mul_ps(vc, s)));
    }
    for (; i < to; ++i) update_one<Fused>(a, na, d, nd, c, i);
  };
  std::size_t i = lo;
  if (i == 0) update_one<Fused>(a, na, d, nd, c, i++);
  // Interior positions 1 .. na-2 (the vector reads d[i-1 .. i+7] < nd).
  const std::size_t interior_end = std::min(hi, std::min(na - 1, nd));
  if (i < interior_end) {
    if (skip.first < skip.last) {
      interior(i, std::max(i, std::min(skip.first, interior_end)));
      interior(std::max(i, std::min(skip.last, interior_end)), interior_end);
    } else {
      interior(i, interior_end);
    }
    i = interior_end;
  }
  for (; i < hi; ++i) {
    if (i >= skip.first && i < skip.last && i + 1 < na) continue;
    update_one<Fused>(a, na, d, nd, c, i);
  }
}

// d[i] += c * (a[i] + a[i+1]) over [lo, hi), a[na-1] standing in for a[na].
template <bool Fused>
void predict_step(const float* a, std::size_t na, float* d, std::size_t nd, float c, std::size_t lo,
                  std::size_t hi) {
  const std::size_t vec_end = std::min(hi, nd < na ? nd : nd - 1);
  const __m256 vc = _mm256_set1_ps(c);
  std::size_t i = lo;
  for (; i + W <= vec_end; i += W) {
    const __m256 s = _mm256_add_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(a + i + 1));
    const __m256 v = _mm256_loadu_ps(d + i);
    _mm256_storeu_ps(d + i, Fused ? _mm256_fmadd_ps(s, vc, v) : _mm256_add_ps(v, _mm256_mul_ps(vc, s)));
  }
  for (; i < hi; ++i) {
    const float s = a[i] + a[i + 1 < na ? i + 1 : na - 1];
    d[i] = Fused ? std::fma(s, c, d[i]) : d[i] + c * s;
  }
}

void scale_into(const float* src, float* dst, float k, std::size_t lo, std::size_t hi) {
  const __m256 vk = _mm256_set1_ps(k);
  std::size_t i = lo;
  for (; i + W <= hi; i += W) _mm256_storeu_ps(dst + i, _mm256_mul_ps(_mm256_loadu_ps(src + i), vk));
  for (; i < hi; ++i) dst[i] = src[i] * k;
}

void interleave(const float* a, std::size_t na, const float* d, std::size_t nd, float* y, std::size_t lo,
                std::size_t hi) {
  std::size_t i = lo;
  for (; i + W <= hi; i += W) interleave_store(y + 2 * i, _mm256_loadu_ps(a + i), _mm256_loadu_ps(d + i));
  for (; i < hi; ++i) {
    y[2 * i] = a[i];
    y[2 * i + 1] = d[i];
  }
  if (hi == nd && na > nd) y[2 * nd] = a[na - 1];
}

// Positions per block: the block's coefficients stay in the L1/L2 cache
// while every step runs over it.
constexpr std::size_t kBlock = 2048;

// Runs the steps of a level block by block. `steps(frontier, done)` advances
// every step as far as the frontier allows; at frontier == na all finish.
template <typename Steps>
void blocked(std::size_t na, Steps&& steps) {
  for (std::size_t frontier = std::min(kBlock, na);; frontier = std::min(frontier + kBlock, na)) {
    steps(frontier, frontier == na);
    if (frontier == na) break;
  }
}

// The limit of a lagging step: `lag` positions behind the frontier until the end.
inline std::size_t lagged(std::size_t frontier, std::size_t lag, bool end, std::size_t full) {
  if (end) return full;
  return frontier > lag ? std::min(frontier - lag, full) : 0;
}

// ------------------------------------------------------------ CDF 5/3

void cdf53_forward(const float* x, std::size_t m, float* a, float* d) {
  const std::size_t na = (m + 1) / 2, nd = m / 2;
  std::size_t p = 0, u = 0;
  blocked(na, [&](std::size_t f, bool end) {
    const std::size_t pd = std::min(f, nd);
    predict_from_signal<false>(x, m, d, -0.5f, p, pd);
    copy_even(x, m, a, u, f);
    p = pd;
    const std::size_t ud = lagged(f, 1, end, na);  // a[i] reads d[i]
    update_step<false>(a, na, d, nd, 0.25f, u, ud);
    u = ud;
  });
}

void cdf53_inverse(const float* a, std::size_t na, const float* d, std::size_t nd, float* work_a, float*,
                   float* y) {
  float* ap = work_a;
  std::size_t c = 0, u = 0, pr = 0;
  blocked(na, [&](std::size_t f, bool end) {
    if (ap != a) std::copy(a + c, a + f, ap + c);
    c = f;
    const std::size_t ud = lagged(f, 1, end, na);
    update_step<false>(ap, na, d, nd, -0.25f, u, ud);
    u = ud;
    // d'[i] = d[i] + 0.5 * (a'[i] + a'[i+1]), written straight into y.
    const std::size_t pd = lagged(ud, 1, end, nd);
    const __m256 h = _mm256_set1_ps(0.5f);
    std::size_t i = pr;
    const std::size_t vec_end = std::min(pd, nd < na ? nd : nd - 1);
    for (; i + W <= vec_end; i += W) {
      const __m256 e = _mm256_loadu_ps(ap + i);
      const __m256 s = _mm256_add_ps(e, _mm256_loadu_ps(ap + i + 1));
      interleave_store(y + 2 * i, e, _mm256_add_ps(_mm256_loadu_ps(d + i), _mm256_mul_ps(h, s)));
    }
    for (; i < pd; ++i) {
      const float right = ap[i + 1 < na ? i + 1 : na - 1];
      y[2 * i] = ap[i];
      y[2 * i + 1] = d[i] + 0.5f * (ap[i] + right);
    }
    pr = pd;
    if (end && na > nd) y[2 * nd] = ap[na - 1];
  });
}

// ------------------------------------------------------------ CDF 9/7

void cdf97_forward(const float* x, std::size_t m, float* a, float* d) {
  using C = Cdf97Constants;
  const std::size_t na = (m + 1) / 2, nd = m / 2;
  std::size_t s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5d = 0;
  blocked(na, [&](std::size_t f, bool end) {
    // First predict and copy up to the frontier.
    const std::size_t l1 = std::min(f, nd);
    predict_from_signal<true>(x, m, d, C::alpha, s1, l1);
    copy_even(x, m, a, s2, f);
    s1 = l1;
    // First update: a[i] reads d[i-1], d[i].
    const std::size_t l2 = end ? na : std::min(f, nd);
    update_step<true>(a, na, d, nd, C::beta, s2, l2);
    // Second predict: d[i] reads a[i], a[i+1].
    const std::size_t l3 = lagged(l2, 1, end, nd);
    predict_step<true>(a, na, d, nd, C::gamma, s3, l3);
    // Second update: a[i] reads d[i-1], d[i]; then a is final.
    const std::size_t l4 = end ? na : l3;
    update_step<true>(a, na, d, nd, C::delta, s4, l4);
    scale_into(a, a, C::k, s4, l4);
    // d[i] is read by the second update of a[i+1]: scale one behind.
    const std::size_t l5 = lagged(l4, 1, end, nd);
    scale_into(d, d, C::k_inv, s5d, l5);
    s2 = l2, s3 = l3, s4 = l4, s5d = l5;
  });
}

void cdf97_inverse(const float* a, std::size_t na, const float* d, std::size_t nd, float* work_a,
                   float* work_d, float* y) {
  using C = Cdf97Constants;
  float* ap = work_a;
  float* dp = work_d;
  std::size_t s0 = 0, s0d = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  blocked(na, [&](std::size_t f, bool end) {
    const std::size_t l0d = std::min(f, nd);
    scale_into(a, ap, C::k_inv, s0, f);
    scale_into(d, dp, C::k, s0d, l0d);
    s0 = f, s0d = l0d;
    const std::size_t l1 = end ? na : std::min(f, nd);
    update_step<true>(ap, na, dp, nd, -C::delta, s1, l1);
    const std::size_t l2 = lagged(l1, 1, end, nd);
    predict_step<true>(ap, na, dp, nd, -C::gamma, s2, l2);
    const std::size_t l3 = end ? na : l2;
    update_step<true>(ap, na, dp, nd, -C::beta, s3, l3);
    const std::size_t l4 = lagged(l3, 1, end, nd);
    predict_step<true>(ap, na, dp, nd, -C::alpha, s4, l4);
    interleave(ap, na, dp, nd, y, s4, l4);
    s1 = l1, s2 = l2, s3 = l3, s4 = l4;
  });
}

// ------------------------------------------------------------ filter bank

// The scalar formula again, not shared through a header: an inline function
// compiled here with -mfma and in the portable unit without it could be
// merged by the linker into the FMA version for both.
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

void fma_clamp(const float* x, std::size_t n, float add, float mul, float offset, bool clamp, float* out) {
  // The scalar form calls the library's fmaf per sample; here the fused
  // multiply-add is the instruction, with the same single rounding.
  const __m256 vadd = _mm256_set1_ps(add), vmul = _mm256_set1_ps(mul), voff = _mm256_set1_ps(offset);
  const __m256 top = _mm256_set1_ps(std::numeric_limits<float>::max());
  const __m256 bottom = _mm256_set1_ps(-std::numeric_limits<float>::max());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 y = _mm256_fmadd_ps(_mm256_add_ps(_mm256_loadu_ps(x + i), vadd), vmul, voff);
    if (clamp) {
      y = _mm256_blendv_ps(y, top, _mm256_cmp_ps(y, top, _CMP_GT_OQ));
      y = _mm256_blendv_ps(y, bottom, _mm256_cmp_ps(y, bottom, _CMP_LT_OQ));
    }
    _mm256_storeu_ps(out + i, y);
  }
  for (; i < n; ++i) {
    const float y = _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(x[i] + add), _mm_set_ss(mul), _mm_set_ss(offset)));
    const float t = std::numeric_limits<float>::max();
    out[i] = clamp ? (y > t ? t : (y < -t ? -t : y)) : y;
  }
}

}  // namespace

const LevelKernels kernels{cdf53_forward, cdf97_forward,       cdf53_inverse,       cdf97_inverse,
                           filter_bank_forward, filter_bank_inverse, fma_clamp};

}  // namespace tolvarine::avx2
