// Single-level kernels behind the wavelets. The scalar set defines the bits;
// a vectorised set, where the machine has one, must give the same bits.
// Sizes are validated by the callers.
#pragma once

#include <cstddef>

namespace tolvarine {

struct LevelKernels {
  // x: m samples; a: ceil(m/2); d: floor(m/2).
  void (*cdf53_forward)(const float* x, std::size_t m, float* a, float* d);
  void (*cdf97_forward)(const float* x, std::size_t m, float* a, float* d);
  // a: na, d: nd, y: na + nd samples. The working copies a' and d' go to
  // work_a (na floats) and work_d (nd floats; CDF 9/7 only), which may be a
  // and d themselves when the caller no longer needs them.
  void (*cdf53_inverse)(const float* a, std::size_t na, const float* d, std::size_t nd,
                        float* work_a, float* work_d, float* y);
  void (*cdf97_inverse)(const float* a, std::size_t na, const float* d, std::size_t nd,
                        float* work_a, float* work_d, float* y);
  // h, g: 8 taps each; x: m >= 8 samples; a, d: (m + 7) / 2 each.
  void (*filter_bank_forward)(const float* h, const float* g, const float* x, std::size_t m,
                              float* a, float* d);
  // a, d: n >= 3 each; y: 2n - 6 samples, zero on entry.
  void (*filter_bank_inverse)(const float* h, const float* g, const float* a, const float* d,
                              std::size_t n, float* y);
  // out[i] = fma(x[i] + add, mul, offset) with one rounding, then, when
  // `clamp`, a result beyond the finite float32 range becomes the largest
  // finite value of its sign (NaN stays NaN). out may be x.
  void (*fma_clamp)(const float* x, std::size_t n, float add, float mul, float offset, bool clamp, float* out);
};

const LevelKernels& scalar_kernels();
// The vectorised set if this build has one and the processor runs it, else null.
const LevelKernels* vector_kernels();
// Whether TOLVARINE_SCALAR_KERNELS asks for the portable kernels.
bool scalar_kernels_forced();
// What the wavelets use: the vectorised set when available and not
// switched off, else the scalar one.
const LevelKernels& active_kernels();

// Lifting constants of CDF 9/7 in binary32.
struct Cdf97Constants {
  static const float alpha, beta, gamma, delta, k, k_inv;
};

// First and one-past-last interior position that an update step leaves out
// for a level of m samples with na approximation coefficients (empty when
// first == last).
struct SkippedRun {
  std::size_t first;
  std::size_t last;
};
SkippedRun cdf97_skipped_run(std::size_t m, std::size_t na);

namespace scalar {
void cdf53_forward(const float* x, std::size_t m, float* a, float* d);
void cdf97_forward(const float* x, std::size_t m, float* a, float* d);
void cdf53_inverse(const float* a, std::size_t na, const float* d, std::size_t nd, float* work_a,
                   float* work_d, float* y);
void cdf97_inverse(const float* a, std::size_t na, const float* d, std::size_t nd, float* work_a,
                   float* work_d, float* y);
// One update step of CDF 9/7 (a[i] += c * (d[i-1] + d[i])), edges and the
// skipped run included; exposed for the tests.
void update_step(float* a, std::size_t na, const float* d, std::size_t nd, float c);
void filter_bank_forward(const float* h, const float* g, const float* x, std::size_t m, float* a,
                         float* d);
void filter_bank_inverse(const float* h, const float* g, const float* a, const float* d,
                         std::size_t n, float* y);
void fma_clamp(const float* x, std::size_t n, float add, float mul, float offset, bool clamp, float* out);
}  // namespace scalar

#if defined(TOLVARINE_HAVE_AVX2)
namespace avx2 {
extern const LevelKernels kernels;
}
#endif

}  // namespace tolvarine
