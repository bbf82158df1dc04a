/*
 * Rebuilds the samples from a stream by running the encoder's steps backwards. The header gives
 * the sample count, method and levels, from which the coefficient layout is computed; the payload
 * is then decoded to 16-bit values and checked to hold enough of them. The inverse transform asks
 * for each level's details through a callback that converts them to float on demand, so the
 * coefficient bytes must stay alive until it returns. Last, the header's mean, min and max undo
 * the normalisation, and samples added to lengthen a short signal are cut off.
 */
#include "src/decompressor.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "src/arans.hpp"
#include "src/bytes.hpp"
#include "src/coefficients.hpp"
#include "src/compressor.hpp"
#include "src/header.hpp"
#include "wavelet/wavelet.hpp"

namespace tolvarine {
namespace {

TolvarineError failed(std::string text) { return TolvarineError::decompression_failed(std::move(text)); }

// Inflates one raw DEFLATE stream. Only the first `keep` bytes are kept; the
// rest still runs through the inflater (into a small scratch buffer) so that
// a corrupt or cut-off stream is reported, while memory stays bounded by what
// the header's signal needs. `total` receives the full inflated size.
Result<ByteBuffer> inflate_payload(std::span<const std::uint8_t> payload, std::size_t keep,
                                   std::uint64_t& total) {
  z_stream zs{};
  // The -15 matches the writer: raw DEFLATE with a 32 KiB window and no zlib header.
  if (inflateInit2(&zs, -15) != Z_OK) return std::unexpected(failed("corrupt deflate stream"));
  ByteBuffer kept;
  std::uint8_t scratch[16384];
  zs.next_in = const_cast<Bytef*>(payload.data());
  zs.avail_in = static_cast<uInt>(payload.size());  // payload_len is 32-bit
  std::size_t size = 0;
  total = 0;
  int rc = Z_OK;
  for (;;) {
    std::uint8_t* dst;
    std::size_t room;
    // While fewer than `keep` bytes are stored, output goes to the kept buffer; afterwards it goes
    // to the scratch buffer, which is overwritten on each pass.
    if (size < keep) {
      if (size == kept.size()) {
        // The buffer grows with the bytes actually produced, so a header that claims a huge signal
        // does not cause a huge allocation up front. For keep = 200000 the sizes are 65536, 131072
        // and 200000.
        const std::size_t grow = std::min(keep, std::max<std::size_t>(2 * kept.size(), 1 << 16));
        if (!try_resize(kept, grow)) {
          inflateEnd(&zs);
          return std::unexpected(TolvarineError::out_of_memory(grow));
        }
      }
      dst = kept.data() + size;
      room = std::min<std::size_t>(kept.size() - size, 1u << 30);
    } else {
      dst = scratch;
      room = sizeof scratch;
    }
    zs.next_out = dst;
    zs.avail_out = static_cast<uInt>(room);
    rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = room - zs.avail_out;
    // Counts discarded output too, so the caller learns the full size even when only `keep` bytes
    // are stored.
    total += produced;
    if (dst != scratch) size += produced;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // Z_BUF_ERROR with output room left means the payload ended early.
    inflateEnd(&zs);
    return std::unexpected(failed("corrupt deflate stream"));
  }
  inflateEnd(&zs);
  // Drops the unused tail. The result can be shorter than `keep`, which the caller detects through
  // `total`.
  kept.resize(size);
  return kept;
}

}  // namespace

Result<std::vector<float>> decompress(std::span<const std::uint8_t> stream) {
  auto parsed = TolvarineHeader::from_bytes(stream);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const TolvarineHeader& h = *parsed;

  // The header's fields are checked before anything is sized or looked up from them. Up to 10
  // levels are accepted, although the writer here uses at most 8.
  if (h.sample_count > kMaxSamples)
    return std::unexpected(failed("Can't decompress data bigger than " + std::to_string(kMaxSamples) +
                                  ", but data was " + std::to_string(h.sample_count)));
  if (h.levels > 10)
    return std::unexpected(failed("Max supported level is 10 but it was " + std::to_string(h.levels)));
  if (h.levels == 0)
    return std::unexpected(failed("Min supported level is 1 but it was " + std::to_string(h.levels)));
  const auto method = method_from_code(h.method_code);
  if (!method) return std::unexpected(TolvarineError::invalid_method(h.method_code));
  if (h.coder > 1) return std::unexpected(TolvarineError::unknown_coder(h.coder));
  const auto wavelet = make_wavelet(*method);

  // Repeats the encoder's extension: a signal shorter than the filter was transformed at the
  // filter's length, so the layout must be computed for that length.
  const std::size_t m = std::max<std::size_t>(h.sample_count, wavelet->min_length());
  const CoefficientLayout layout = coefficient_layout(*wavelet, m, h.levels);

  // Summed in 64 bits, so a payload length near 2^32 cannot wrap. Bytes after the payload are
  // allowed and ignored.
  const std::uint64_t needed_size = kHeaderSize + std::uint64_t{h.payload_len};
  if (stream.size() < needed_size)
    return std::unexpected(failed("Minimum data size is " + std::to_string(needed_size) +
                                  ", but it was " + std::to_string(stream.size())));
  const auto payload = stream.subspan(kHeaderSize, h.payload_len);

  ByteBuffer bytes;
  std::uint64_t available;  // coefficients the payload holds
  if (h.coder == 1) {
    auto decoded = decode_stream(payload);
    if (!decoded) return std::unexpected(failed(std::string(to_string(decoded.error()))));
    bytes = std::move(*decoded);
    available = bytes.size() / 2;
  } else {
    std::uint64_t total = 0;
    // Two bytes for each coefficient in the layout are all that is needed; anything beyond that is
    // inflated and counted but not stored.
    auto inflated = inflate_payload(payload, 2 * layout.total(), total);
    if (!inflated) return std::unexpected(inflated.error());
    bytes = std::move(*inflated);
    available = total / 2;
  }

  if (h.scale < 6 || h.scale > 12)
    return std::unexpected(failed("Supported scales only [6, 12] but it was " + std::to_string(h.scale)));
  // dequantise reads from the buffer without checking bounds, so this must come before its first
  // call. More coefficients than needed are accepted.
  if (available < layout.total())
    return std::unexpected(failed("Coefficient stream holds " + std::to_string(available) +
                                  " values, but " + std::to_string(layout.total()) + " are needed"));

  // De-quantise: q * 2^-scale is exact in binary32. Each level's details are
  // made only when the inverse transform reaches that level, and freed after.
  const float factor = std::ldexp(1.0f, -static_cast<int>(h.scale));
  // `first` and `count` are in coefficients of two little-endian bytes each. A stored 19 at scale
  // 6 becomes 19 / 64 = 0.296875. Returns false when memory runs out, which the callback below
  // passes on to the transform.
  auto dequantise = [&](std::size_t first, std::size_t count, std::vector<float>& out) {
    if (!try_resize(out, count)) return false;
    const std::uint8_t* q = bytes.data() + 2 * first;
    for (std::size_t i = 0; i < count; ++i)
      out[i] = static_cast<float>(static_cast<std::int16_t>(load_le16(q + 2 * i))) * factor;
    return true;
  };
  std::vector<float> approximation;
  if (!dequantise(0, layout.approximation, approximation))
    return std::unexpected(TolvarineError::out_of_memory(layout.approximation));
  std::vector<std::size_t> detail_sizes;
  for (const LevelSizes& s : layout.levels) detail_sizes.push_back(s.details);
  // The approximation is moved in, while the details are fetched level by level at the offset the
  // layout gives, so the order in which the transform asks for levels does not matter here.
  auto reconstructed = wavelet->reconstruct_consuming(
      std::move(approximation), detail_sizes, [&](std::size_t level, std::vector<float>& out) {
        return dequantise(layout.detail_offset(level), layout.levels[level].details, out);
      });
  bytes = {};
  if (!reconstructed) return std::unexpected(TolvarineError::transform(reconstructed.error().to_string()));
  std::vector<float> out = std::move(*reconstructed);

  // Undo the normalisation: (x + mean) * range + min with one rounding.
  const float range = h.max - h.min;
  // An encoder input with a range of at most 1e-5 has zero coefficients and mean 0, so its samples
  // come out close to min.
  for (float& v : out) v = std::fma(v + h.mean, range, h.min);
  // Removes the periodic extension of a signal shorter than the filter; for longer signals the
  // size is already right.
  if (!try_resize(out, h.sample_count)) return std::unexpected(TolvarineError::out_of_memory(h.sample_count));
  return out;
}

}  // namespace tolvarine
