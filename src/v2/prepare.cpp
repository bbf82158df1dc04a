// Prepare: finite samples normalised to their range and mean, gaps held flat,
// and the wavelet transform, once for every step a search tries.
#include "src/v2/codec.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "src/v2/reconstruct.hpp"
#include "src/v2/vector.hpp"
#include "wavelet/wavelet.hpp"

namespace tolvarine {
using namespace v2;
namespace {

// The smallest and largest samples when every one is finite and neither
// is a zero (whose sign the one-by-one minimum keeps); false otherwise, and
// the caller takes them one by one. Minima and maxima are exact in any order.
template <typename T>
bool extremes_portable(const T* x, std::size_t n, double& lo, double& hi) {
  T l = x[0], h = x[0];
  bool finite = true;
  for (std::size_t i = 0; i < n; ++i) {
    const T v = x[i];
    finite = finite && std::isfinite(v);
    l = v < l ? v : l;
    h = v > h ? v : h;
  }
  lo = l, hi = h;
  return finite && l != 0 && h != 0;
}

#if defined(TOLV_V2_AVX2)
// The same, a vector of T at a time (eight floats or four doubles): the
// running minimum, maximum and whether every magnitude is at most the
// largest finite T, the lanes combined at the end.
template <typename T>
__attribute__((target("avx2"))) bool extremes_avx2(const T* x, std::size_t n, double& lo, double& hi) {
  using Bits = std::conditional_t<std::is_same_v<T, float>, std::uint32_t, std::uint64_t>;
  typedef T Vector __attribute__((vector_size(32)));
  typedef Bits Mask __attribute__((vector_size(32)));
  constexpr std::size_t kLanes = 32 / sizeof(T);
  if (n < kLanes) return extremes_portable(x, n, lo, hi);
  const Mask magnitude = Mask{} + (~Bits{0} >> 1);
  const Vector top = Vector{} + std::numeric_limits<T>::max();
  Vector vl, vh;
  std::memcpy(&vl, x, sizeof vl);
  vh = vl;
  Mask ok = ~Mask{};
  for (std::size_t i = 0; i + kLanes <= n; i += kLanes) {
    Vector v;
    std::memcpy(&v, x + i, sizeof v);
    vl = v < vl ? v : vl, vh = v > vh ? v : vh;
    ok &= reinterpret_cast<Vector>(reinterpret_cast<Mask>(v) & magnitude) <= top;
  }
  bool finite = true;
  T l = vl[0], h = vh[0];
  for (std::size_t k = 0; k < kLanes; ++k) l = std::min(l, vl[k]), h = std::max(h, vh[k]), finite = finite && ok[k];
  double tl = 0, th = 0;
  const std::size_t done = n - n % kLanes;
  // The tail, with a whole vector before it.
  const bool rest = extremes_portable(x + done - kLanes, n - done + kLanes, tl, th);
  lo = std::min<double>(l, tl), hi = std::max<double>(h, th);
  return finite && rest && lo != 0 && hi != 0;
}

// Every sample finite and the range's reciprocal normal: the normalised
// samples and their eight running sums (sample i in sum i mod 8) in one
// pass, eight samples at a time. Lane by lane these are the portable
// loops' operations in the portable loops' order, so the bits are theirs.
template <typename T>
__attribute__((target("avx2"))) void normalise_avx2(const T* s, std::size_t n, double offset, double per_range,
                                                    float* x, std::array<double, 8>& sums) {
  typedef double Doubles __attribute__((vector_size(32)));
  typedef float Floats4 __attribute__((vector_size(16)));
  Doubles low{}, high{};  // sums 0..3 and 4..7
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    Doubles a, b;
    if constexpr (std::is_same_v<T, float>) {
      Floats4 fa, fb;
      std::memcpy(&fa, s + i, sizeof fa);
      std::memcpy(&fb, s + i + 4, sizeof fb);
      a = __builtin_convertvector(fa, Doubles);
      b = __builtin_convertvector(fb, Doubles);
    } else {
      std::memcpy(&a, s + i, sizeof a);
      std::memcpy(&b, s + i + 4, sizeof b);
    }
    const Floats4 ra = __builtin_convertvector((a - offset) * per_range, Floats4);
    const Floats4 rb = __builtin_convertvector((b - offset) * per_range, Floats4);
    std::memcpy(x + i, &ra, sizeof ra);
    std::memcpy(x + i + 4, &rb, sizeof rb);
    low += __builtin_convertvector(ra, Doubles);
    high += __builtin_convertvector(rb, Doubles);
  }
  for (std::size_t j = 0; j < 4; ++j) sums[j] = low[j], sums[4 + j] = high[j];
  for (; i < n; ++i) {
    x[i] = static_cast<float>((static_cast<double>(s[i]) - offset) * per_range);
    sums[i % 8] += x[i];
  }
}
#endif

template <typename T>
Result<Prepared2> prepare_checked(std::span<const T> samples, CompressionMethod method, std::size_t levels,
                                  const Extremes* extremes, bool portable) {
  const std::size_t n = samples.size();
  if (n == 0) return std::unexpected(TolvarineError::unsupported_configuration("Can't compress empty data"));
  if (n > kMaxSamples)
    return std::unexpected(TolvarineError::unsupported_configuration(
        "Can't compress data bigger than " + std::to_string(kMaxSamples) + ", but data was " + std::to_string(n)));
  if (static_cast<unsigned>(method) > static_cast<unsigned>(CompressionMethod::Sym4))
    return std::unexpected(TolvarineError::unsupported_configuration("Unknown method"));
  if (levels > kMaxWrittenLevels)
    return std::unexpected(TolvarineError::unsupported_configuration(
        "At most " + std::to_string(kMaxWrittenLevels) + " levels, but " + std::to_string(levels) +
        " were asked for"));
  auto wavelet = make_wavelet(method);
  const std::size_t filter_length = wavelet->min_length();

  Prepared2 p;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  if (extremes) {
    lo = extremes->lo, hi = extremes->hi;
  } else if (!finite_extremes(samples, lo, hi)) {
    lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::size_t i = 0; i < n; ++i) {
      const double v = samples[i];
      if (!std::isfinite(v)) {
        p.non_finite.push_back(i);
        continue;
      }
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  const bool any_finite = lo <= hi;
  const double offset = any_finite ? lo : 0.0;
  const double range = any_finite ? hi - lo : 0.0;
  if (!std::isfinite(range))
    return std::unexpected(TolvarineError::unsupported_configuration(
        "Can't compress data whose range (max - min) overflows float64"));

  Floats x;  // every sample written below
  if (!try_resize(x, std::max(n, filter_length))) return std::unexpected(TolvarineError::out_of_memory(n));
  // Gaps hold the last finite value (the first one before it): flat runs
  // cost the transform nothing.
  float held = 0.0f;
  bool have = false;
  // Times the range's reciprocal where that is a normal number (a division
  // per sample would bound the loop's speed), else divided by the range.
  const double per_range = range > 0 ? 1.0 / range : 0.0;
  const bool by_product = std::isnormal(per_range);
  auto normalised = [&](double v) {
    return static_cast<float>(by_product ? (v - offset) * per_range : (v - offset) / range);
  };
  // Eight running sums of the normalised samples (sample i in sum i mod 8),
  // added pairwise: no chain of additions from sample to sample.
  std::array<double, 8> sums{};
  bool summed = false;
  if (p.non_finite.empty() && range > 0 && by_product) {
#if defined(TOLV_V2_AVX2)
    if (use_avx2() && !portable) {
      normalise_avx2(samples.data(), n, offset, per_range, x.data(), sums);
      summed = true;
    }
#endif
    // Every sample finite: the same values, in a loop the compiler vectorises.
    if (!summed)
      for (std::size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>((static_cast<double>(samples[i]) - offset) * per_range);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const double v = samples[i];
      if (std::isfinite(v)) {
        held = range > 0 ? normalised(v) : 0.0f;
        if (!have)
          for (std::size_t j = 0; j < i; ++j) x[j] = held;
        have = true;
      }
      x[i] = held;
    }
  }
  if (!summed) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
      for (std::size_t j = 0; j < 8; ++j) sums[j] += x[i + j];
    for (; i < n; ++i) sums[i % 8] += x[i];
  }
  const double sum = ((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]));
  const float mean = static_cast<float>(sum / static_cast<double>(n));
  for (std::size_t i = 0; i < n; ++i) x[i] -= mean;
  for (std::size_t i = n; i < x.size(); ++i) x[i] = x[i % n];  // periodic extension

  if (!levels) levels = choose_levels(n, filter_length);
  p.layout = coefficient_layout(*wavelet, x.size(), levels);
  if (!try_resize(p.coefficients, p.layout.total()))
    return std::unexpected(TolvarineError::out_of_memory(p.layout.total()));
  auto transformed = wavelet->decompose_packed(x, levels, p.coefficients);
  if (!transformed) {
    if (transformed.error().kind == WaveletError::Kind::LevelTooShort)
      return std::unexpected(TolvarineError::unsupported_configuration(
          std::to_string(levels) + " levels are too many for " + std::to_string(n) + " samples"));
    return std::unexpected(TolvarineError::transform(transformed.error().to_string()));
  }
  p.bands = bands_of(p.layout);
  p.wavelet = std::shared_ptr<const WaveletTransform>(wavelet.release());
  Header2& h = p.header;
  h.source = std::is_same_v<T, float> ? kSourceFloat32 : kSourceFloat64;
  h.method = method;
  h.levels = static_cast<std::uint8_t>(levels);
  h.sample_count = n;
  h.offset = offset;
  h.range = range;
  h.mean = mean;
  return p;
}

}  // namespace

bool finite_extremes(std::span<const float> x, double& lo, double& hi) {
  if (x.empty()) return false;
#if defined(TOLV_V2_AVX2)
  if (use_avx2()) return extremes_avx2(x.data(), x.size(), lo, hi);
#endif
  return extremes_portable(x.data(), x.size(), lo, hi);
}
bool finite_extremes(std::span<const double> x, double& lo, double& hi) {
  if (x.empty()) return false;
#if defined(TOLV_V2_AVX2)
  if (use_avx2()) return extremes_avx2(x.data(), x.size(), lo, hi);
#endif
  return extremes_portable(x.data(), x.size(), lo, hi);
}

Result<Prepared2> prepare2(std::span<const float> samples, CompressionMethod method, std::size_t levels,
                           const Extremes* extremes, bool portable) {
  return guarded(samples.size(), [&] { return prepare_checked(samples, method, levels, extremes, portable); });
}
Result<Prepared2> prepare2(std::span<const double> samples, CompressionMethod method, std::size_t levels,
                           const Extremes* extremes, bool portable) {
  return guarded(samples.size(), [&] { return prepare_checked(samples, method, levels, extremes, portable); });
}

}  // namespace tolvarine
