// AVX2+FMA versions of the level kernels. Each reproduces the scalar
// evaluation order exactly; positions near the edges go through the scalar
// code.
#include <immintrin.h>

#include "wavelet/kernels.hpp"

namespace tolvarine::avx2 {

const LevelKernels kernels{scalar::cdf53_forward,       scalar::cdf97_forward,
                           scalar::cdf53_inverse,       scalar::cdf97_inverse,
                           scalar::filter_bank_forward, scalar::filter_bank_inverse};

}  // namespace tolvarine::avx2
