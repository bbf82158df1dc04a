#include "src/v1/compressor.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "src/v1/arans.hpp"
#include "src/common/coefficients.hpp"
#include "src/v1/entropy.hpp"
#include "src/v1/header.hpp"
#include "wavelet/wavelet.hpp"

namespace tolvarine {

namespace {

// Base threshold of the cut-off for scales 6..12.
constexpr std::uint16_t kBaseThreshold[kMaxScale - kMinScale + 1] = {0, 0, 1, 1, 2, 2, 3};

std::uint32_t cutoff_multiplier(CutoffLevel level) {
  switch (level) {
    case CutoffLevel::Low:
      return 1;
    case CutoffLevel::Medium:
      return 3;
    case CutoffLevel::High:
      return 7;
  }
  return 1;
}

// t = v * 2^scale clamped to the 16-bit range (a NaN ends at the top) and
// truncated toward zero.
inline std::int16_t quantise_scaled(float t) {
  t = t < 32767.0f ? t : 32767.0f;
  t = t > -32768.0f ? t : -32768.0f;
  return static_cast<std::int16_t>(static_cast<std::int32_t>(t));
}

// Quantises and cuts off one run of coefficients into little-endian 16-bit
// values. Returns true when any value had to be clamped to the 16-bit range
// (before the cut-off), so the caller can retry with fewer levels.
bool quantise_into(std::span<const float> values, float factor, std::uint32_t threshold,
                   std::uint8_t* out) {
  bool clamped = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float t = values[i] * factor;
    clamped |= !(t <= 32767.0f && t >= -32768.0f);  // also true for NaN
    std::int32_t q = quantise_scaled(t);
    const std::uint32_t magnitude = static_cast<std::uint32_t>(q < 0 ? -q : q);
    if (magnitude < threshold) q = 0;
    store_le16(out + 2 * i, static_cast<std::uint16_t>(q));
  }
  return clamped;
}

// The same with the encoder's free choices: q = sign(t) * floor(|t| + rounding),
// clamped to the 16-bit range (NaN to the top), and 0 where |t| < zero_below.
// rounding 0 with an integer zero_below is exactly quantise_into.
bool quantise_tuned(std::span<const float> values, float factor, float rounding, float zero_below,
                    std::uint8_t* out) {
  bool clamped = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float t = values[i] * factor;
    clamped |= !(t <= 32767.0f && t >= -32768.0f);
    const float magnitude = std::floor(std::fabs(t) + rounding);
    std::int32_t q;
    if (std::isnan(t)) {
      q = 32767;
    } else if (std::fabs(t) < zero_below) {
      q = 0;
    } else if (t < 0) {
      q = -static_cast<std::int32_t>(std::min(magnitude, 32768.0f));
    } else {
      q = static_cast<std::int32_t>(std::min(magnitude, 32767.0f));
    }
    store_le16(out + 2 * i, static_cast<std::uint16_t>(q));
  }
  return clamped;
}

std::string shortest(float v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Replaces the non-finite samples of x (n of them written, fmin/fmax the
// range of the finite ones) and tracks min and max over the result, in index
// order. The usual values are 0 for NaN, 1 for +inf and 0 for -inf; where such
// a value lies outside the finite samples' range it would stretch the range
// and cost every other sample its precision, so NaN takes the bound nearer to
// zero, +inf the top and -inf the bottom instead. Without any finite sample
// the usual values stand.
void replace_non_finite(std::span<float> x, float& min, float& max) {
  const float fmin = min, fmax = max;
  const bool any_finite = fmin <= fmax;
  auto inside = [&](float v) { return !any_finite || (v >= fmin && v <= fmax); };
  const float for_nan = inside(0.0f) ? 0.0f : (fmin > 0.0f ? fmin : fmax);
  const float for_pos_inf = inside(1.0f) ? 1.0f : fmax;
  const float for_neg_inf = inside(0.0f) ? 0.0f : fmin;
  min = std::numeric_limits<float>::infinity();
  max = -std::numeric_limits<float>::infinity();
  for (float& v : x) {
    if (std::isnan(v)) v = for_nan;
    else if (std::isinf(v)) v = v > 0 ? for_pos_inf : for_neg_inf;
    if (v < min) min = v;
    if (v > max) max = v;
  }
}

Result<void> check_config(const CompressionConfig& config) {
  if (config.scale < kMinScale || config.scale > kMaxScale)
    return std::unexpected(TolvarineError::unsupported_configuration(
        "Scale must be between " + std::to_string(kMinScale) + " and " + std::to_string(kMaxScale) +
        ", but it was " + std::to_string(config.scale)));
  if (static_cast<unsigned>(config.method) > static_cast<unsigned>(CompressionMethod::Sym4))
    return std::unexpected(TolvarineError::unsupported_configuration(
        "Unknown method " + std::to_string(static_cast<unsigned>(config.method))));
  if (static_cast<unsigned>(config.cutoff) > static_cast<unsigned>(CutoffLevel::High))
    return std::unexpected(TolvarineError::unsupported_configuration(
        "Unknown cut-off " + std::to_string(static_cast<unsigned>(config.cutoff))));
  if (static_cast<unsigned>(config.coder) > static_cast<unsigned>(EntropyCoder::Auto))
    return std::unexpected(TolvarineError::unsupported_configuration(
        "Unknown coder " + std::to_string(static_cast<unsigned>(config.coder))));
  return {};
}

}  // namespace

std::int16_t quantise_coefficient(float v, unsigned scale) {
  return quantise_scaled(v * std::ldexp(1.0f, static_cast<int>(scale)));
}

bool uses_deflate(EntropyCoder coder, std::size_t coefficient_count) {
  return coder == EntropyCoder::Deflate ||
         (coder == EntropyCoder::Auto && coefficient_count > kMaxAransCoefficients);
}

namespace {

Result<void> check_settings(const EncoderSettings& settings) {
  if (!(settings.rounding >= 0.0f && settings.rounding < 1.0f))
    return std::unexpected(TolvarineError::unsupported_configuration(
        "The rounding offset must lie in [0, 1), but it was " + shortest(settings.rounding)));
  if (std::isnan(settings.zero_below) || settings.zero_below > 32768.0f)
    return std::unexpected(TolvarineError::unsupported_configuration(
        "The zeroing threshold must lie below 32768, but it was " + shortest(settings.zero_below)));
  if (settings.levels > kMaxWrittenLevels)
    return std::unexpected(TolvarineError::unsupported_configuration(
        "At most " + std::to_string(kMaxWrittenLevels) + " levels, but " + std::to_string(settings.levels) +
        " were asked for"));
  if (settings.context_width > 8 || settings.context_width < -1)
    return std::unexpected(TolvarineError::unsupported_configuration(
        "The context width must lie in 0..8, but it was " + std::to_string(settings.context_width)));
  return {};
}

Result<QuantisedSignal> quantise_checked(std::span<const float> input, CompressionConfig config,
                                         const EncoderSettings& settings) {
  if (auto valid = check_config(config); !valid) return std::unexpected(valid.error());
  if (auto valid = check_settings(settings); !valid) return std::unexpected(valid.error());
  const std::size_t n = input.size();
  if (n == 0) return std::unexpected(TolvarineError::unsupported_configuration("Can't compress empty data"));
  if (n > kMaxSamples)
    return std::unexpected(TolvarineError::unsupported_configuration(
        "Can't compress data bigger than " + std::to_string(kMaxSamples) + ", but data was " +
        std::to_string(n)));

  const auto wavelet = make_wavelet(config.method);
  const std::size_t filter_length = wavelet->min_length();

  // Copy and sanitise; the extension of very short signals needs room for
  // filter_length samples. Non-finite samples are rare: they cost a second
  // pass only when one was seen.
  std::vector<float> x;
  if (!try_resize(x, std::max(n, filter_length)))
    return std::unexpected(TolvarineError::out_of_memory(n));
  float min = std::numeric_limits<float>::infinity();
  float max = -std::numeric_limits<float>::infinity();
  bool non_finite = false;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = input[i];
    x[i] = v;
    if (!std::isfinite(v)) {
      non_finite = true;
      continue;
    }
    if (v < min) min = v;
    if (v > max) max = v;
  }
  if (non_finite) replace_non_finite(std::span<float>(x.data(), n), min, max);

  // Normalise to 0..1, then remove the mean. A signal is flat only when its
  // range is 0 or so small that its reciprocal overflows; any other range,
  // however small in the signal's units, is normalised.
  const float range = max - min;
  if (!std::isfinite(range))
    return std::unexpected(TolvarineError::unsupported_configuration(
        "Can't compress data whose range (max - min) overflows float32: min was " +
        shortest(min) + ", max was " + shortest(max)));
  float mean = 0.0f;
  const float inv = 1.0f / range;
  if (range > 0.0f && std::isfinite(inv)) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = (x[i] - min) * inv;
      sum += x[i];
    }
    mean = sum / static_cast<float>(n);
    for (std::size_t i = 0; i < n; ++i) x[i] -= mean;
  } else {
    std::fill(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
  }
  for (std::size_t i = n; i < x.size(); ++i) x[i] = x[i % n];  // periodic extension

  // Transform and quantise. Each level gains about sqrt(2), so at fine
  // scales the coarsest coefficients can exceed the 16-bit range; rather than
  // clamp them (which wrecks the signal), the transform runs again with one
  // level fewer, down to a single level. Nothing extra happens when nothing
  // clamps.
  const float factor = std::ldexp(1.0f, config.scale);
  const std::uint32_t threshold =
      kBaseThreshold[config.scale - kMinScale] * cutoff_multiplier(config.cutoff);
  const bool standard = settings.rounding == 0.0f && settings.zero_below < 0.0f;
  const float zero_below = settings.zero_below < 0.0f ? static_cast<float>(threshold) : settings.zero_below;
  auto quantise_run = [&](std::span<const float> v, bool details, std::uint8_t* out) {
    if (standard) return quantise_into(v, factor, details ? threshold : 0, out);
    return quantise_tuned(v, factor, settings.rounding, details ? zero_below : 0.0f, out);
  };
  std::size_t levels = settings.levels ? settings.levels : choose_levels(n, filter_length);
  QuantisedSignal q;
  for (;;) {
    q.layout = coefficient_layout(*wavelet, x.size(), levels);
    if (!try_resize(q.coefficients, 2 * q.layout.total()))
      return std::unexpected(TolvarineError::out_of_memory(q.layout.details));
    bool clamped = false;
    std::size_t detail_at = q.layout.approximation;
    auto transformed = wavelet->decompose_each(
        x, levels, [&](std::size_t level, std::span<const float> a, std::span<const float> d) {
          clamped |= quantise_run(d, true, q.coefficients.data() + 2 * detail_at);
          detail_at += d.size();
          if (level + 1 == levels) clamped |= quantise_run(a, false, q.coefficients.data());
        });
    if (!transformed) {
      if (settings.levels && transformed.error().kind == WaveletError::Kind::LevelTooShort)
        return std::unexpected(TolvarineError::unsupported_configuration(
            std::to_string(settings.levels) + " levels are too many for " + std::to_string(n) + " samples"));
      return std::unexpected(TolvarineError::transform(transformed.error().to_string()));
    }
    if (!clamped || levels == 1) break;
    --levels;
  }
  q.config = config;
  q.levels = levels;
  q.sample_count = static_cast<std::uint32_t>(n);
  q.min = min, q.max = max, q.mean = mean;
  return q;
}

Result<ByteBuffer> assemble_checked(const QuantisedSignal& q, int context_width, unsigned threads) {
  const CompressionConfig& config = q.config;
  const CoefficientLayout& layout = q.layout;

  // Auto picks the coder: the rANS stream cannot record more than 2^28
  // coefficients, so longer signals go to DEFLATE.
  if (config.coder == EntropyCoder::Arans && layout.total() > kMaxAransCoefficients)
    return std::unexpected(TolvarineError::unsupported_configuration(
        "The arans coder takes at most " + std::to_string(kMaxAransCoefficients) +
        " coefficients, but this signal has " + std::to_string(layout.total()) +
        "; use the deflate coder"));
  const PayloadCoder coder =
      uses_deflate(config.coder, layout.total()) ? PayloadCoder::Deflate : PayloadCoder::Arans;

  ByteBuffer out;
  if (!try_resize(out, kHeaderSize)) return std::unexpected(TolvarineError::out_of_memory(kHeaderSize));
  if (auto r = encode_payload(coder, q.coefficients, out, threads, context_width); !r)
    return std::unexpected(r.error());
  const std::size_t payload_len = out.size() - kHeaderSize;
  if (payload_len > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(TolvarineError::unsupported_configuration(
        "Compressed payload of " + std::to_string(payload_len) +
        " bytes does not fit the 32-bit payload length"));

  const TolvarineHeader header = TolvarineHeader::for_stream(
      config.method, static_cast<std::uint8_t>(q.levels), config.scale, static_cast<std::uint8_t>(coder),
      q.sample_count, q.min, q.max, q.mean, static_cast<std::uint32_t>(payload_len));
  header.write_to(std::span<std::uint8_t, kHeaderSize>(out.data(), kHeaderSize));
  return out;
}

}  // namespace

// Every large buffer is reserved with a check; the entry points catch the
// small ones (texts, tables), so that running out of memory is an error,
// never an abort.

Result<QuantisedSignal> quantise_signal(std::span<const float> input, CompressionConfig config,
                                        const EncoderSettings& settings) {
  try {
    return quantise_checked(input, config, settings);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TolvarineError::out_of_memory(input.size()));
  }
}

Result<ByteBuffer> assemble_stream(const QuantisedSignal& q, int context_width, unsigned threads) {
  try {
    return assemble_checked(q, context_width, threads);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TolvarineError::out_of_memory(q.coefficients.size()));
  }
}

Result<ByteBuffer> compress_with(std::span<const float> input, CompressionConfig config,
                                 const EncoderSettings& settings, unsigned threads) {
  auto q = quantise_signal(input, config, settings);
  if (!q) return std::unexpected(std::move(q.error()));
  return assemble_stream(*q, settings.context_width, threads);
}

Result<ByteBuffer> compress(std::span<const float> input, CompressionConfig config, unsigned threads) {
  return compress_with(input, config, EncoderSettings{}, threads);
}

}  // namespace tolvarine
