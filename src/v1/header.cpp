/*
 * Converts the stream header between its fields and its fixed byte image. The parser loads the
 * fields at fixed offsets, then validates them; the writer stores the same fields at the same
 * offsets without checking them, so the two must change together. The level count and payload
 * length are passed on unchecked here, and reconstruct_stream in the decompressor tests both
 * before it decodes.
 */
#include "src/v1/header.hpp"

#include <algorithm>

#include "src/common/bytes.hpp"

namespace tolvarine {
namespace {

// Reads N bytes with no bounds check, so the caller must have tested the size first.
template <std::size_t N>
std::array<std::uint8_t, N> take(const std::uint8_t* p) {
  std::array<std::uint8_t, N> out;
  std::copy_n(p, N, out.begin());
  return out;
}

// An exponent field of all ones marks infinity or NaN. The mask drops the sign bit: 0xFF800000
// (minus infinity) shifts to 0x1FF and masks to 0xFF, while 1.0f (0x3F800000) gives 0x7F.
bool is_finite_bits(std::uint32_t bits) { return ((bits >> 23) & 0xFF) != 0xFF; }

}  // namespace

TolvarineHeader TolvarineHeader::for_stream(CompressionMethod method, std::uint8_t levels,
                                            std::uint8_t scale, std::uint8_t coder,
                                            std::uint32_t sample_count, float min, float max,
                                            float mean, std::uint32_t payload_len) {
  // The reserved fields are not assigned below and keep their zero initialisers.
  TolvarineHeader h;
  h.magic = kMagic;
  h.version = {kVersion, kVersion};
  h.format_tag = kFormatTag;
  h.method_code = tolvarine::method_code(method);
  h.levels = levels;
  h.scale = scale;
  h.coder = coder;
  h.sample_count = sample_count;
  h.min = min;
  h.max = max;
  h.mean = mean;
  h.payload_len = payload_len;
  return h;
}

Result<TolvarineHeader> TolvarineHeader::from_bytes(std::span<const std::uint8_t> stream) {
  // Every fixed-offset read below relies on this check.
  if (stream.size() < kHeaderSize) return std::unexpected(TolvarineError::invalid_header());
  const std::uint8_t* p = stream.data();
  TolvarineHeader h;
  h.magic = take<4>(p);
  h.version = take<2>(p + 4);
  h.format_tag = take<2>(p + 6);
  h.method_code = take<4>(p + 8);
  h.levels = p[12];
  h.scale = p[13];
  h.coder = p[14];
  h.reserved_byte = p[15];
  h.sample_count = load_le32(p + 16);
  const std::uint32_t min_bits = load_le32(p + 20);
  const std::uint32_t max_bits = load_le32(p + 24);
  const std::uint32_t mean_bits = load_le32(p + 28);
  h.min = std::bit_cast<float>(min_bits);
  h.max = std::bit_cast<float>(max_bits);
  h.mean = std::bit_cast<float>(mean_bits);
  h.payload_len = load_le32(p + 32);
  h.reserved = take<16>(p + 36);

  if (h.magic != kMagic) return std::unexpected(TolvarineError::invalid_magic(h.magic));
  // Only the first version byte is compared, so any second byte is accepted.
  if (h.version[0] != 1) return std::unexpected(TolvarineError::invalid_version(h.version));
  if (h.format_tag != kFormatTag)
    return std::unexpected(TolvarineError::invalid_format_tag(h.format_tag));
  if (!method_from_code(h.method_code))
    return std::unexpected(TolvarineError::invalid_method(h.method_code));
  if (h.scale < kMinScale || h.scale > kMaxScale) return std::unexpected(TolvarineError::unsupported_scale(h.scale));
  if (h.coder > 1) return std::unexpected(TolvarineError::unknown_coder(h.coder));
  // A NaN or infinity here would spread into the samples when the normalisation is undone.
  if (!is_finite_bits(min_bits) || !is_finite_bits(max_bits) || !is_finite_bits(mean_bits))
    return std::unexpected(TolvarineError::invalid_header());
  return h;
}

void TolvarineHeader::write_to(std::span<std::uint8_t, kHeaderSize> out) const {
  std::uint8_t* p = out.data();
  std::copy(magic.begin(), magic.end(), p);
  std::copy(version.begin(), version.end(), p + 4);
  std::copy(format_tag.begin(), format_tag.end(), p + 6);
  std::copy(method_code.begin(), method_code.end(), p + 8);
  p[12] = levels;
  p[13] = scale;
  p[14] = coder;
  p[15] = reserved_byte;
  store_le32(p + 16, sample_count);
  store_le_f32(p + 20, min);
  store_le_f32(p + 24, max);
  store_le_f32(p + 28, mean);
  store_le32(p + 32, payload_len);
  std::copy(reserved.begin(), reserved.end(), p + 36);
}

std::array<std::uint8_t, kHeaderSize> TolvarineHeader::to_bytes() const {
  // Left uninitialised because write_to fills every byte: the last field starts at 36 and takes
  // 16, ending at 52.
  std::array<std::uint8_t, kHeaderSize> out;
  write_to(out);
  return out;
}

}  // namespace tolvarine
