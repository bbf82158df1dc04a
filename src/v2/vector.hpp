// Whether the version-2 stages take their AVX2 paths: the machine has AVX2
// and TOLVARINE_SCALAR_KERNELS does not force the portable ones. Every AVX2
// path gives the bits of the portable code beside it.
#pragma once

#include "wavelet/kernels.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#define TOLV_V2_AVX2 1
#include <immintrin.h>
#endif

namespace tolvarine::v2 {

inline bool use_avx2() {
#if defined(TOLV_V2_AVX2)
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported && !scalar_kernels_forced();
#else
  return false;
#endif
}

}  // namespace tolvarine::v2
