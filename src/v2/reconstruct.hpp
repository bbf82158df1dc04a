// What version 2's encoder and decoder both compute, so that the two make
// the same samples bit for bit: a sample from its normalised value, its
// correction and its source type; the bands and parts of the sections; the
// inverse transform of stored values. Internal to the version-2 stages.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "src/common/coefficients.hpp"
#include "src/common/error.hpp"
#include "src/v2/codec.hpp"
#include "src/v2/stream_header.hpp"
#include "src/v2/value_coder.hpp"
#include "src/v2/vector.hpp"
#include "wavelet/wavelet.hpp"

namespace tolvarine::v2 {

// The base sample in the source's units, before any correction. Every
// operation rounds on its own; streams depend on this order.
inline double base_value(float x, const Header2& h) {
  const double t = static_cast<double>(x) + static_cast<double>(h.mean);
  return t * h.range + h.offset;
}

// nearbyint in the default rounding mode (ties to even; the sign of a zero
// aside) for |v| below 2^51, without the library call; larger values are
// returned as they are (beyond any correction anyway).
inline double round_to_nearest_even(double v) {
  return std::abs(v) < 0x1p51 ? (v + 0x1.8p52) - 0x1.8p52 : v;
}

inline double corrected(double base, std::int32_t q, double step) {
  return base + static_cast<double>(q) * step;
}

#if defined(TOLV_V2_AVX2)
// base_value and corrected four samples at a time, lane by lane the same
// operations in the same order: the AVX2 paths of the encoder's passes and
// the decoder give the portable code's bits.
struct Lanes4 {
  __m256d mean, range, offset, step;
};
[[gnu::always_inline, gnu::target("avx2")]] inline Lanes4 lanes4(const Header2& h, double step) {
  return {_mm256_set1_pd(static_cast<double>(h.mean)), _mm256_set1_pd(h.range), _mm256_set1_pd(h.offset),
          _mm256_set1_pd(step)};
}
[[gnu::always_inline, gnu::target("avx2")]] inline __m256d base_values4(const float* x, const Lanes4& k) {
  return _mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(x)), k.mean), k.range), k.offset);
}
[[gnu::always_inline, gnu::target("avx2")]] inline __m256d corrected4(__m256d base, __m128i q, const Lanes4& k) {
  return _mm256_add_pd(base, _mm256_mul_pd(_mm256_cvtepi32_pd(q), k.step));
}
#endif

// The value a sample decodes to, in the source's type.
template <typename T>
inline T as_source(double y) {
  return static_cast<T>(y);
}

// The approximation has model 0, every level's details model 1.
inline std::vector<Band> bands_of(const CoefficientLayout& layout) {
  std::vector<Band> bands;
  bands.push_back({layout.approximation, 0});
  for (const LevelSizes& s : layout.levels) bands.push_back({s.details, 1});
  return bands;
}

// The base values are coded as two parts, so that two threads can take one
// each: the approximation and the finest details (bands 0 and 1), then the
// coarser details. The first part's values and bands.
inline std::size_t first_part_values(const CoefficientLayout& layout) {
  return layout.approximation + (layout.levels.empty() ? 0 : layout.levels[0].details);
}
inline constexpr std::size_t kFirstPartBands = 2;

// Below this many values a second thread costs more than it saves.
inline constexpr std::size_t kParallelValues = 32768;

// The corrections' parts: the first half of the samples and the second, each one band of model 0.
inline std::array<Band, 2> correction_bands(std::size_t n) { return {Band{n / 2, 0}, Band{n - n / 2, 0}}; }

// The inverse transform of the values at `step`: the normalised samples in
// `out` (at least the signal's length), with `spare` and `details` as
// scratch; the buffers may be kept from a previous call.
Result<void> inverse(const WaveletTransform& wavelet, const CoefficientLayout& layout,
                     std::span<const std::int32_t> values, float step, Floats& out, Floats& spare, Floats& details);

}  // namespace tolvarine::v2
