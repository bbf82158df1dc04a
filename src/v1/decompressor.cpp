#include "src/v1/decompressor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>
#include <string>

#include "src/v1/arans.hpp"
#include "src/common/bytes.hpp"
#include "src/common/coefficients.hpp"
#include "src/v1/entropy.hpp"
#include "src/common/format.hpp"
#include "src/v1/header.hpp"
#include "wavelet/kernels.hpp"
#include "wavelet/wavelet.hpp"

namespace tolvarine {
namespace {

// What undoes the normalisation, from the header.
struct Normalisation {
  float min, max, mean;
};

// The reconstructed, still normalised samples and what undoes the normalisation.
struct Reconstruction {
  std::vector<float> samples;  // as many as the transform gave
  Normalisation normalisation;
  std::size_t sample_count;
};

// De-quantises the values (value i: bytes[i * stride] low, bytes[plane1 +
// i * stride] high) and runs the inverse transform; `release` frees the
// values once the transform no longer needs them. q * 2^-scale is exact in
// binary32; each level's details are made only when the inverse transform
// reaches that level, and freed after.
template <typename Release>
Result<std::vector<float>> inverse_transform(const WaveletTransform& wavelet, const CoefficientLayout& layout,
                                             unsigned scale, const std::uint8_t* bytes, std::size_t plane1,
                                             std::size_t stride, Release&& release) {
  const float factor = std::ldexp(1.0f, -static_cast<int>(scale));
  auto dequantise = [&](std::size_t first, std::size_t count, std::vector<float>& out) {
    if (!try_resize(out, count)) return false;
    const std::uint8_t* lo = bytes + first * stride;
    const std::uint8_t* hi = lo + plane1;
    for (std::size_t i = 0; i < count; ++i)
      out[i] = static_cast<float>(static_cast<std::int16_t>(lo[i * stride] | (hi[i * stride] << 8))) * factor;
    return true;
  };
  std::vector<float> approximation;
  if (!dequantise(0, layout.approximation, approximation))
    return std::unexpected(TolvarineError::out_of_memory(layout.approximation));
  std::vector<std::size_t> detail_sizes;
  for (const LevelSizes& s : layout.levels) detail_sizes.push_back(s.details);
  auto reconstructed = wavelet.reconstruct_consuming(
      std::move(approximation), detail_sizes, [&](std::size_t level, std::vector<float>& out) {
        return dequantise(layout.detail_offset(level), layout.levels[level].details, out);
      });
  release();
  if (!reconstructed) return std::unexpected(TolvarineError::transform(reconstructed.error().to_string()));
  return std::move(*reconstructed);
}

// The stream decoded up to the normalisation. With `out_size`, a stream of
// another sample count is refused before anything is decoded.
Result<Reconstruction> reconstruct_stream(std::span<const std::uint8_t> stream, unsigned threads,
                                          std::optional<std::size_t> out_size = std::nullopt) {
  auto parsed = TolvarineHeader::from_bytes(stream);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const TolvarineHeader& h = *parsed;

  if (h.sample_count > kMaxSamples)
    return std::unexpected(failed("Can't decompress data bigger than " + std::to_string(kMaxSamples) +
                                  ", but data was " + std::to_string(h.sample_count)));
  if (out_size && *out_size != h.sample_count)
    return std::unexpected(failed("Output holds " + std::to_string(*out_size) + " samples, but the stream has " +
                                  std::to_string(h.sample_count)));
  if (h.levels > kMaxReadLevels)
    return std::unexpected(failed("Max supported level is " + std::to_string(kMaxReadLevels) + " but it was " +
                                  std::to_string(h.levels)));
  if (h.levels == 0)
    return std::unexpected(failed("Min supported level is 1 but it was " + std::to_string(h.levels)));
  const auto method = method_from_code(h.method_code);
  if (!method) return std::unexpected(TolvarineError::invalid_method(h.method_code));
  if (h.coder > 1) return std::unexpected(TolvarineError::unknown_coder(h.coder));
  const auto wavelet = make_wavelet(*method);

  const std::size_t m = std::max<std::size_t>(h.sample_count, wavelet->min_length());
  const CoefficientLayout layout = coefficient_layout(*wavelet, m, h.levels);

  const std::uint64_t needed_size = kHeaderSize + std::uint64_t{h.payload_len};
  if (stream.size() < needed_size)
    return std::unexpected(failed("Minimum data size is " + std::to_string(needed_size) +
                                  ", but it was " + std::to_string(stream.size())));
  const auto payload = stream.subspan(kHeaderSize, h.payload_len);

  auto decoded = decode_payload(static_cast<PayloadCoder>(h.coder), payload, layout.total(), threads);
  if (!decoded) return std::unexpected(decoded.error());
  CoefficientBytes coefficients = std::move(*decoded);

  if (h.scale < kMinScale || h.scale > kMaxScale)
    return std::unexpected(failed("Supported scales only [" + std::to_string(kMinScale) + ", " +
                                  std::to_string(kMaxScale) + "] but it was " + std::to_string(h.scale)));
  if (coefficients.kept < layout.total())
    return std::unexpected(failed("Coefficient stream holds " + std::to_string(coefficients.kept) +
                                  " values, but " + std::to_string(layout.total()) + " are needed"));

  auto reconstructed = inverse_transform(*wavelet, layout, h.scale, coefficients.bytes.data(),
                                        coefficients.plane1, coefficients.stride, [&] { coefficients = {}; });
  if (!reconstructed) return std::unexpected(std::move(reconstructed.error()));
  return Reconstruction{std::move(*reconstructed), {h.min, h.max, h.mean}, h.sample_count};
}

// Undoes the normalisation of x[0..transformed): (x + mean) * range + min
// with one rounding, written to out[0..count) as Out (out may be x itself).
// With min and max near the float32 limits the result can overflow although
// the header is finite; such a sample becomes the largest finite float32 of
// its sign (every other sample keeps its bits). A range that itself
// overflows is left as the arithmetic gives it.
template <typename Out>
void denormalise(const float* x, std::size_t transformed, const Normalisation& r, std::size_t count, Out* out) {
  const float range = r.max - r.min;
  const std::size_t n = std::min(count, transformed);
  const bool clamp = std::isfinite(range);
  if constexpr (std::is_same_v<Out, float>) {
    active_kernels().fma_clamp(x, n, r.mean, range, r.min, clamp, out);
  } else {
    // Widened as written, through a small float block that stays in cache.
    float block[1024];
    for (std::size_t i = 0; i < n; i += 1024) {
      const std::size_t k = std::min<std::size_t>(1024, n - i);
      active_kernels().fma_clamp(x + i, k, r.mean, range, r.min, clamp, block);
      for (std::size_t j = 0; j < k; ++j) out[i + j] = static_cast<Out>(block[j]);
    }
  }
  // A reconstruction shorter than the signal is padded with 0.0.
  for (std::size_t i = n; i < count; ++i) out[i] = Out{0};
}

// The samples in the memory of the reconstruction: grown or cut to `count`
// and the normalisation undone in place.
Result<std::vector<float>> denormalised(std::vector<float> x, const Normalisation& normalisation,
                                        std::size_t count) {
  const std::size_t transformed = x.size();
  if (!try_resize(x, std::max(transformed, count))) return std::unexpected(TolvarineError::out_of_memory(count));
  denormalise(x.data(), transformed, normalisation, count, x.data());
  x.resize(count);
  return x;
}

Result<std::vector<float>> decompress_checked(std::span<const std::uint8_t> stream, unsigned threads) {
  auto r = reconstruct_stream(stream, threads);
  if (!r) return std::unexpected(std::move(r.error()));
  return denormalised(std::move(r->samples), r->normalisation, r->sample_count);
}

template <typename Out>
Result<void> decompress_into_checked(std::span<const std::uint8_t> stream, std::span<Out> out, unsigned threads) {
  auto r = reconstruct_stream(stream, threads, out.size());
  if (!r) return std::unexpected(std::move(r.error()));
  denormalise(r->samples.data(), r->samples.size(), r->normalisation, out.size(), out.data());
  return {};
}

}  // namespace

Result<std::vector<float>> decompress(std::span<const std::uint8_t> stream, unsigned threads) {
  // Large buffers are reserved with a check; this catches the small ones, so
  // that running out of memory is an error, never an abort.
  try {
    return decompress_checked(stream, threads);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TolvarineError::out_of_memory(stream.size()));
  }
}

Result<void> decompress_into(std::span<const std::uint8_t> stream, std::span<float> out, unsigned threads) {
  try {
    return decompress_into_checked(stream, out, threads);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TolvarineError::out_of_memory(stream.size()));
  }
}

Result<void> decompress_into(std::span<const std::uint8_t> stream, std::span<double> out, unsigned threads) {
  try {
    return decompress_into_checked(stream, out, threads);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TolvarineError::out_of_memory(stream.size()));
  }
}

Result<std::vector<float>> synthesise(CompressionMethod method, std::size_t levels, unsigned scale,
                                      std::size_t sample_count, float min, float max, float mean,
                                      std::span<const std::uint8_t> values) {
  try {
    const auto wavelet = make_wavelet(method);
    const std::size_t m = std::max<std::size_t>(sample_count, wavelet->min_length());
    const CoefficientLayout layout = coefficient_layout(*wavelet, m, levels);
    if (values.size() / 2 < layout.total())
      return std::unexpected(failed("Coefficient stream holds " + std::to_string(values.size() / 2) +
                                    " values, but " + std::to_string(layout.total()) + " are needed"));
    auto x = inverse_transform(*wavelet, layout, scale, values.data(), 1, 2, [] {});
    if (!x) return std::unexpected(std::move(x.error()));
    return denormalised(std::move(*x), Normalisation{min, max, mean}, sample_count);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TolvarineError::out_of_memory(values.size()));
  }
}

}  // namespace tolvarine
