// Prepare: finite samples normalised to their range and mean, gaps held flat,
// and the wavelet transform, once for every step a search tries.
#include "src/v2/codec.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "src/v2/reconstruct.hpp"
#include "wavelet/wavelet.hpp"

namespace tolvarine {
using namespace v2;
namespace {

template <typename T>
Result<Prepared2> prepare_checked(std::span<const T> samples, CompressionMethod method, std::size_t levels) {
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
  for (std::size_t i = 0; i < n; ++i) {
    const double v = samples[i];
    if (!std::isfinite(v)) {
      p.non_finite.push_back(i);
      continue;
    }
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const bool any_finite = lo <= hi;
  const double offset = any_finite ? lo : 0.0;
  const double range = any_finite ? hi - lo : 0.0;
  if (!std::isfinite(range))
    return std::unexpected(TolvarineError::unsupported_configuration(
        "Can't compress data whose range (max - min) overflows float64"));

  std::vector<float> x;
  if (!try_resize(x, std::max(n, filter_length))) return std::unexpected(TolvarineError::out_of_memory(n));
  // Gaps hold the last finite value (the first one before it): flat runs
  // cost the transform nothing.
  float held = 0.0f;
  bool have = false;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = samples[i];
    if (std::isfinite(v)) {
      held = range > 0 ? static_cast<float>((v - offset) / range) : 0.0f;
      if (!have)
        for (std::size_t j = 0; j < i; ++j) x[j] = held;
      have = true;
    }
    x[i] = held;
  }
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += x[i];
  const float mean = static_cast<float>(sum / static_cast<double>(n));
  for (std::size_t i = 0; i < n; ++i) x[i] -= mean;
  for (std::size_t i = n; i < x.size(); ++i) x[i] = x[i % n];  // periodic extension

  if (!levels) levels = choose_levels(n, filter_length);
  p.layout = coefficient_layout(*wavelet, x.size(), levels);
  if (!try_resize(p.coefficients, p.layout.total()))
    return std::unexpected(TolvarineError::out_of_memory(p.layout.total()));
  std::size_t detail_at = p.layout.approximation;
  auto transformed =
      wavelet->decompose_each(x, levels, [&](std::size_t level, std::span<const float> a, std::span<const float> d) {
        std::copy(d.begin(), d.end(), p.coefficients.begin() + static_cast<std::ptrdiff_t>(detail_at));
        detail_at += d.size();
        if (level + 1 == levels) std::copy(a.begin(), a.end(), p.coefficients.begin());
      });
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

Result<Prepared2> prepare2(std::span<const float> samples, CompressionMethod method, std::size_t levels) {
  return guarded(samples.size(), [&] { return prepare_checked(samples, method, levels); });
}
Result<Prepared2> prepare2(std::span<const double> samples, CompressionMethod method, std::size_t levels) {
  return guarded(samples.size(), [&] { return prepare_checked(samples, method, levels); });
}

}  // namespace tolvarine
