#include "wavelet/kernels.hpp"

namespace tolvarine {

const LevelKernels& scalar_kernels() {
  static const LevelKernels k{scalar::cdf53_forward,      scalar::cdf97_forward,
                              scalar::cdf53_inverse,      scalar::cdf97_inverse,
                              scalar::filter_bank_forward, scalar::filter_bank_inverse};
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

const LevelKernels& active_kernels() {
  static const LevelKernels& k = vector_kernels() ? *vector_kernels() : scalar_kernels();
  return k;
}

}  // namespace tolvarine
