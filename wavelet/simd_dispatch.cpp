#include "wavelet/kernels.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <cstring>

namespace tolvarine {

namespace scalar {
void fma_clamp(const float* x, std::size_t n, float add, float mul, float offset, bool clamp, float* out) {
  constexpr float kTop = std::numeric_limits<float>::max();
  for (std::size_t i = 0; i < n; ++i) {
    const float y = std::fma(x[i] + add, mul, offset);
    out[i] = clamp ? (y > kTop ? kTop : (y < -kTop ? -kTop : y)) : y;
  }
}
}  // namespace scalar

const LevelKernels& scalar_kernels() {
  static const LevelKernels k{scalar::cdf53_forward,      scalar::cdf97_forward,
                              scalar::cdf53_inverse,      scalar::cdf97_inverse,
                              scalar::filter_bank_forward, scalar::filter_bank_inverse,
                              scalar::fma_clamp};
  return k;
}

const LevelKernels* vector_kernels() {
#if defined(TOLVARINE_HAVE_AVX2)
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return supported ? &avx2::kernels : nullptr;
#else
  return nullptr;
#endif
}

bool scalar_kernels_forced() {
  // Read once: with TOLVARINE_SCALAR_KERNELS set (to anything but "0") the
  // portable kernels run everywhere, so tests can cover them on any machine.
  // Both sets give the same bits; only speed differs.
  static const bool forced = [] {
    const char* v = std::getenv("TOLVARINE_SCALAR_KERNELS");
    return v && *v && std::strcmp(v, "0") != 0;
  }();
  return forced;
}

const LevelKernels& active_kernels() {
  static const LevelKernels& k =
      vector_kernels() && !scalar_kernels_forced() ? *vector_kernels() : scalar_kernels();
  return k;
}

}  // namespace tolvarine
