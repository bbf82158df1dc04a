/*
 * Turns float samples into one stream: a header, then a raw DEFLATE or rANS payload of 16-bit
 * wavelet coefficients. compress replaces non-finite samples, scales the signal to 0..1, removes
 * its mean and runs the wavelet transform, whose callback quantises each level straight into one
 * coefficient buffer. That buffer holds the final approximation first and the details after it,
 * the layout the decoder computes again from the sample count, method and level count. The header
 * is written last, because it needs the payload length as well as the min, max and mean that undo
 * the normalisation.
 */
#include "src/compressor.hpp"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "src/arans.hpp"
#include "src/coefficients.hpp"
#include "src/header.hpp"
#include "wavelet/wavelet.hpp"

namespace tolvarine {

// The floor of log2(n / filter_length), held to 1..8. For n = 1000 and a filter of 8, q is 125,
// its bit width is 7 and the result is 6. A quotient of 1 would give 0 levels, so it returns early
// with 1.
std::size_t compute_max_levels(std::size_t n, std::size_t filter_length) {
  if (n < filter_length) return 1;
  const std::size_t q = n / filter_length;
  if (q == 1) return 1;
  return std::min<std::size_t>(static_cast<std::size_t>(std::bit_width(q) - 1), 8);
}

// Below 80 samples the count depends on n alone and the filter length is ignored; from 80 on the
// logarithmic rule takes over. With a filter of 8, 79 samples get 4 levels and 80 samples get 3,
// so the count does not simply grow with n.
std::size_t choose_levels(std::size_t n, std::size_t filter_length) {
  if (n < 20) return 1;
  if (n < 40) return 2;
  if (n < 60) return 3;
  if (n < 80) return 4;
  return compute_max_levels(n, filter_length);
}

namespace {

// Base threshold of the cut-off for scales 6..12.
constexpr std::uint16_t kBaseThreshold[7] = {0, 0, 1, 1, 2, 2, 3};

std::uint32_t cutoff_multiplier(CutoffLevel level) {
  switch (level) {
    case CutoffLevel::Low:
      return 1;
    case CutoffLevel::Medium:
      return 3;
    case CutoffLevel::High:
      return 7;
  }
  // Reached only by a value outside the enumerators, which then counts as Low.
  return 1;
}

// v * 2^scale clamped to the 16-bit range (a NaN ends at the top) and
// truncated toward zero.
inline std::int16_t quantise(float v, float factor) {
  float t = v * factor;
  // The order of the operands matters: a comparison with NaN is false, so NaN takes the 32767
  // branch here and never reaches the integer cast, where it would be undefined behaviour.
  t = t < 32767.0f ? t : 32767.0f;
  t = t > -32768.0f ? t : -32768.0f;
  return static_cast<std::int16_t>(static_cast<std::int32_t>(t));
}

void quantise_into(std::span<const float> values, float factor, std::uint32_t threshold,
                   std::uint8_t* out) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Widened to 32 bits so that negating -32768 gives 32768 and does not overflow. A threshold of
    // 0 keeps every value, since no magnitude is below it.
    std::int32_t q = quantise(values[i], factor);
    const std::uint32_t magnitude = static_cast<std::uint32_t>(q < 0 ? -q : q);
    if (magnitude < threshold) q = 0;
    store_le16(out + 2 * i, static_cast<std::uint16_t>(q));
  }
}

std::string shortest(float v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string deflate_failure(const z_stream& zs, int code) {
  // zlib sets msg only for some errors, so the numeric code is the fallback.
  if (zs.msg) return zs.msg;
  return "deflate failed with zlib code " + std::to_string(code);
}

// One raw DEFLATE stream at level 6, written after `prefix` bytes of `out`.
Result<void> deflate_payload(std::span<const std::uint8_t> input, std::size_t prefix,
                             ByteBuffer& out) {
  z_stream zs{};
  // The negative window size selects raw DEFLATE with a 32 KiB window, without zlib header or
  // checksum; the inflater must be opened with the same -15.
  int rc = deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return std::unexpected(TolvarineError::io(deflate_failure(zs, rc)));
  // zlib counts the bytes of one call in a uInt, so input and output are both offered in pieces of
  // at most 1 GiB.
  const std::size_t chunk = std::size_t{1} << 30;
  std::size_t consumed = 0;
  std::size_t size = prefix;
  // At least 4096 bytes beyond the prefix, so the later doubling starts from a nonzero size. 1000
  // input bytes after a 52-byte prefix start with 4148 bytes.
  if (!try_resize(out, prefix + std::max<std::size_t>(input.size() / 4, 4096))) {
    deflateEnd(&zs);
    return std::unexpected(TolvarineError::io("out of memory for the deflate output"));
  }
  for (;;) {
    if (zs.avail_in == 0 && consumed < input.size()) {
      const std::size_t take = std::min(chunk, input.size() - consumed);
      zs.next_in = const_cast<Bytef*>(input.data() + consumed);
      zs.avail_in = static_cast<uInt>(take);
      consumed += take;
    }
    // Z_FINISH is given as soon as the last piece has been handed over, and stays set on the calls
    // that follow, as zlib requires until it reports the end of the stream.
    const int flush = consumed == input.size() ? Z_FINISH : Z_NO_FLUSH;
    if (size == out.size() && !try_resize(out, out.size() * 2)) {
      deflateEnd(&zs);
      return std::unexpected(TolvarineError::io("out of memory for the deflate output"));
    }
    const std::size_t room = std::min(chunk, out.size() - size);
    zs.next_out = out.data() + size;
    zs.avail_out = static_cast<uInt>(room);
    rc = deflate(&zs, flush);
    size += room - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR only says that this call could make no progress; the next round brings more
    // input or output room, so it does not end the loop.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string text = deflate_failure(zs, rc);
      deflateEnd(&zs);
      return std::unexpected(TolvarineError::io(std::move(text)));
    }
  }
  deflateEnd(&zs);
  out.resize(size);
  return {};
}

}  // namespace

std::int16_t quantise_coefficient(float v, unsigned scale) {
  return quantise(v, std::ldexp(1.0f, static_cast<int>(scale)));
}

// Auto keeps rANS up to and including kMaxAransCoefficients; one coefficient more switches to
// DEFLATE.
bool uses_deflate(EntropyCoder coder, std::size_t coefficient_count) {
  return coder == EntropyCoder::Deflate ||
         (coder == EntropyCoder::Auto && coefficient_count > kMaxAransCoefficients);
}

Result<ByteBuffer> compress(std::span<const float> input, CompressionConfig config) {
  const std::size_t n = input.size();
  // An empty input has to stop here: the mean divides by n and the periodic extension takes an
  // index modulo n.
  if (n == 0) return std::unexpected(TolvarineError::unsupported_configuration("Can't compress empty data"));
  if (n > kMaxSamples)
    return std::unexpected(TolvarineError::unsupported_configuration(
        "Can't compress data bigger than " + std::to_string(kMaxSamples) + ", but data was " +
        std::to_string(n)));

  const auto wavelet = make_wavelet(config.method);
  const std::size_t filter_length = wavelet->min_length();

  // Copy and sanitise; the extension of very short signals needs room for
  // filter_length samples.
  std::vector<float> x;
  if (!try_resize(x, std::max(n, filter_length)))
    return std::unexpected(TolvarineError::out_of_memory(n));
  float min = std::numeric_limits<float>::infinity();
  float max = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    float v = input[i];
    if (std::isnan(v)) v = 0.0f;
    else if (std::isinf(v)) v = v > 0 ? 1.0f : 0.0f;
    x[i] = v;
    if (v < min) min = v;
    if (v > max) max = v;
  }

  // Normalise to 0..1, then remove the mean.
  const float range = max - min;
  // Two finite ends can still be too far apart, such as -3e38 and 3e38, whose difference is
  // infinite in float32.
  if (!std::isfinite(range))
    return std::unexpected(TolvarineError::unsupported_configuration(
        "Can't compress data whose range (max - min) overflows float32: min was " +
        shortest(min) + ", max was " + shortest(max)));
  float mean = 0.0f;
  // A nearly constant signal becomes all zeros with mean 0, which avoids dividing by a tiny range.
  // The true min and max still go into the header, so it decodes to about min.
  if (range > 1e-5f) {
    const float inv = 1.0f / range;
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

  // The level count comes from n, but the layout from the extended length. The decoder has to pair
  // them the same way, or its offsets would not match.
  const std::size_t levels = choose_levels(n, filter_length);
  const CoefficientLayout layout = coefficient_layout(*wavelet, x.size(), levels);

  // Auto picks the coder: the rANS stream cannot record more than 2^28
  // coefficients, so longer signals go to DEFLATE.
  const bool too_long_for_arans = layout.total() > kMaxAransCoefficients;
  if (config.coder == EntropyCoder::Arans && too_long_for_arans)
    return std::unexpected(TolvarineError::unsupported_configuration(
        "The arans coder takes at most " + std::to_string(kMaxAransCoefficients) +
        " coefficients, but this signal has " + std::to_string(layout.total()) +
        "; use the deflate coder"));
  const bool use_deflate = uses_deflate(config.coder, layout.total());

  ByteBuffer coefficients;
  if (!try_resize(coefficients, 2 * layout.total()))
    return std::unexpected(TolvarineError::out_of_memory(layout.details));

  const float factor = std::ldexp(1.0f, config.scale);
  // Details whose magnitude is below this become 0. At scale 12 with the High cut-off it is 3 * 7
  // = 21, so 20 is dropped and 21 is kept.
  const std::uint32_t threshold =
      kBaseThreshold[config.scale - 6] * cutoff_multiplier(config.cutoff);
  // Counted in coefficients, not bytes. It starts behind the space reserved for the approximation,
  // which is known only after the last level, and moves on by each level's details.
  std::size_t detail_at = layout.approximation;
  auto transformed = wavelet->decompose_each(
      x, levels, [&](std::size_t level, std::span<const float> a, std::span<const float> d) {
        quantise_into(d, factor, threshold, coefficients.data() + 2 * detail_at);
        detail_at += d.size();
        // Only the last level's approximation is stored, since the earlier ones are the input of
        // the next level. Its threshold is 0, so the cut-off does not touch it.
        if (level + 1 == levels) quantise_into(a, factor, 0, coefficients.data());
      });
  if (!transformed) return std::unexpected(TolvarineError::transform(transformed.error().to_string()));
  x = {};

  ByteBuffer out;
  if (use_deflate) {
    if (auto r = deflate_payload(coefficients, kHeaderSize, out); !r) return std::unexpected(r.error());
  } else {
    const ByteBuffer payload = encode_stream(coefficients);
    coefficients = {};
    if (!try_resize(out, kHeaderSize + payload.size()))
      return std::unexpected(TolvarineError::out_of_memory(payload.size()));
    std::copy(payload.begin(), payload.end(), out.begin() + kHeaderSize);
  }
  const std::size_t payload_len = out.size() - kHeaderSize;
  if (payload_len > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(TolvarineError::unsupported_configuration(
        "Compressed payload of " + std::to_string(payload_len) +
        " bytes does not fit the 32-bit payload length"));

  // The coder byte is 0 for DEFLATE and 1 for rANS. n fits 32 bits because it was checked against
  // kMaxSamples above.
  const TolvarineHeader header = TolvarineHeader::for_stream(
      config.method, static_cast<std::uint8_t>(levels), config.scale, use_deflate ? 0 : 1,
      static_cast<std::uint32_t>(n), min, max, mean, static_cast<std::uint32_t>(payload_len));
  header.write_to(std::span<std::uint8_t, kHeaderSize>(out.data(), kHeaderSize));
  return out;
}

}  // namespace tolvarine
