/*
 * Writes, reads and checks the frame of a version-2 stream, without decoding what its sections
 * hold. A writer fills the header with write_to, adds the sections one by one with append_section
 * and calls seal_stream2 once the stream is complete. A reader goes through parse_stream2, which
 * checks the header by parse_header2 and then walks the sections. Parsing does not verify the
 * checksum: checksum_matches does so afterwards, since it needs the parsed size to know where the
 * stream ends.
 */
#include "src/v2/stream_header.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include <zlib.h>

#include "src/common/samples.hpp"
#include "src/common/varint.hpp"

namespace tolvarine {

// Rounds up twice, to binary32 and then to a multiple of 256 in its bits, so the recorded bound is
// never below the one asked for. For 0.1 the bits 0x3DCCCCCD become 0x3DCCCD00 and the code
// 0x3DCCCD, about 0.1000004; as an RMS bound it is 0xBDCCCD. Zero, negative and NaN bounds give 0.
std::uint32_t bound_code(double bound, bool rms) {
  if (!(bound > 0)) return 0;
  float f = static_cast<float>(bound);
  if (static_cast<double>(f) < bound) f = std::nextafter(f, INFINITY);
  std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
  if (bits & 0xFF) bits = (bits | 0xFF) + 1;  // up to the next value of 15 mantissa bits
  return (bits >> 8 & 0x7FFFFF) | (rms ? 1u << 23 : 0u);
}

RecordedBound bound_of(std::uint32_t code) {
  // The mask must come before the shift: bit 23, the RMS flag, would otherwise land in the float's
  // sign bit. Code 0x3F8000 gives back 1.0.
  return {static_cast<double>(std::bit_cast<float>((code & 0x7FFFFF) << 8)), (code >> 23 & 1) != 0};
}

Grid Header2::grid() const {
  // In a wavelet stream these two fields hold the normalisation and the corrections' step, so they
  // mean a grid only when the stream is predicted.
  if (!predicted) return {};
  if (range > 0) return {GridRule::Quotient, range};
  if (correction_step > 0) return {GridRule::Product, correction_step};
  return {};
}

void Header2::write_to(std::span<std::uint8_t, kHeaderSize2> out) const {
  std::uint8_t* p = out.data();
  // Bytes that are not set below stay zero, among them the checksum's four at 12, which
  // seal_stream2 fills in later.
  std::fill(p, p + kHeaderSize2, std::uint8_t{0});
  std::copy(kMagic.begin(), kMagic.end(), p);
  p[4] = kVersion2;
  p[5] = source;
  p[6] = 0;  // flags
  p[7] = predicted ? kMethodPredict : static_cast<std::uint8_t>(method);
  p[8] = levels;
  p[9] = static_cast<std::uint8_t>(bound), p[10] = static_cast<std::uint8_t>(bound >> 8);
  p[11] = static_cast<std::uint8_t>(bound >> 16);
  store_le64(p + 16, sample_count);
  store_le64(p + 24, std::bit_cast<std::uint64_t>(offset));
  store_le64(p + 32, std::bit_cast<std::uint64_t>(range));
  store_le32(p + 40, std::bit_cast<std::uint32_t>(mean));
  store_le32(p + 44, std::bit_cast<std::uint32_t>(step));
  store_le64(p + 48, std::bit_cast<std::uint64_t>(correction_step));
}

bool is_version2(std::span<const std::uint8_t> stream) {
  return stream.size() >= 5 && std::equal(kMagic.begin(), kMagic.end(), stream.begin()) && stream[4] == kVersion2;
}

Result<Header2> parse_header2(std::span<const std::uint8_t> stream) {
  // Comes before everything else because the reads below use fixed offsets up to byte 55 without
  // further checks.
  if (stream.size() < kHeaderSize2)
    return std::unexpected(failed("A version-2 stream needs at least " + std::to_string(kHeaderSize2) +
                                  " bytes, but it was " + std::to_string(stream.size())));
  const std::uint8_t* p = stream.data();
  if (!std::equal(kMagic.begin(), kMagic.end(), p)) return std::unexpected(TolvarineError::invalid_magic(
      std::span<const std::uint8_t, 4>(p, 4)));
  if (p[4] != kVersion2) return std::unexpected(TolvarineError::invalid_version(std::span<const std::uint8_t, 2>(p + 4, 2)));
  Header2 h;
  h.source = p[5];
  if (!is_known_source(h.source)) return std::unexpected(failed("Unknown source type " + std::to_string(p[5])));
  if (p[6] != 0) return std::unexpected(failed("Unknown stream flags " + std::to_string(p[6])));
  if (p[7] > kMethodPredict) return std::unexpected(failed("Unknown method " + std::to_string(p[7])));
  h.predicted = p[7] == kMethodPredict;
  if (!h.predicted) h.method = static_cast<CompressionMethod>(p[7]);
  // Integer sources are coded by prediction only.
  if (is_integer_source(h.source) && !h.predicted)
    return std::unexpected(failed("An integer source needs the prediction method"));
  h.levels = p[8];
  if (h.levels < 1 || h.levels > kMaxReadLevels)
    return std::unexpected(failed("Levels must lie in 1.." + std::to_string(kMaxReadLevels) + ", but it was " +
                                  std::to_string(h.levels)));
  h.bound = p[9] | static_cast<std::uint32_t>(p[10]) << 8 | static_cast<std::uint32_t>(p[11]) << 16;
  h.sample_count = load_le64(p + 16);
  if (h.sample_count < 1 || h.sample_count > kMaxSamples)
    return std::unexpected(failed("Sample count must lie in 1.." + std::to_string(kMaxSamples) +
                                  ", but it was " + std::to_string(h.sample_count)));
  h.offset = std::bit_cast<double>(load_le64(p + 24));
  h.range = std::bit_cast<double>(load_le64(p + 32));
  h.mean = std::bit_cast<float>(load_le32(p + 40));
  h.step = std::bit_cast<float>(load_le32(p + 44));
  h.correction_step = std::bit_cast<double>(load_le64(p + 48));
  // The comparisons are negated so that NaN, for which each of them is false, is refused too. A
  // range of 0 is allowed, a step of 0 is not.
  if (!std::isfinite(h.offset) || !(h.range >= 0) || !std::isfinite(h.range) || !std::isfinite(h.mean) ||
      !(h.step > 0) || !std::isfinite(h.step) || !(h.correction_step >= 0) || !std::isfinite(h.correction_step))
    return std::unexpected(failed("Invalid normalisation or step in the header"));
  // A predicted stream has no wavelet: its other fields are fixed, but for
  // a float source's grid: a divisor in the range field or a step in the
  // correction step's, not both.
  if (h.predicted) {
    // Tested as bits, since -0.0 equals 0 and passes the checks above. It counts as set here but
    // is not above 0, so a predicted stream that carries it in either field is refused.
    const bool divisor = std::bit_cast<std::uint64_t>(h.range) != 0;
    const bool product = std::bit_cast<std::uint64_t>(h.correction_step) != 0;
    if (h.levels != 1 || std::bit_cast<std::uint64_t>(h.offset) != 0 || std::bit_cast<std::uint32_t>(h.mean) != 0 ||
        h.step != 1.0f)
      return std::unexpected(failed("A predicted stream's levels, offset, mean and step must be 1, 0, 0, 1"));
    if ((divisor || product) && (is_integer_source(h.source) || (divisor && product) ||
                                 !(h.range > 0 || h.correction_step > 0)))
      return std::unexpected(failed("A predicted stream's grid needs a float source and one constant above 0"));
  }
  return h;
}

// The sections returned are views into `stream`, so its bytes must outlive the result.
Result<Stream2> parse_stream2(std::span<const std::uint8_t> stream) {
  auto header = parse_header2(stream);
  if (!header) return std::unexpected(std::move(header.error()));
  Stream2 s;
  s.header = *header;
  const Header2& h = s.header;
  std::uint64_t cursor = kHeaderSize2;
  for (Section* section : {&s.base, &s.corrections, &s.exceptions}) {
    if (cursor >= stream.size()) return std::unexpected(failed("Stream truncated before its sections"));
    section->coder = stream[static_cast<std::size_t>(cursor++)];
    const auto length = read_varint(stream, cursor);
    if (!length) return std::unexpected(failed(std::string(to_string(length.error()))));
    // Compared with the bytes left rather than adding the length to the cursor, a sum that a huge
    // length could wrap.
    if (*length > stream.size() - cursor)
      return std::unexpected(failed("Section of " + std::to_string(*length) + " bytes, but the stream holds " +
                                    std::to_string(stream.size() - cursor) + " after it"));
    section->bytes = stream.subspan(static_cast<std::size_t>(cursor), static_cast<std::size_t>(*length));
    cursor += *length;
  }
  s.size = static_cast<std::size_t>(cursor);
  const auto coded = [](std::uint8_t coder) { return coder == kSectionValues || is_table_coder(coder); };
  if (h.predicted) {
    if (s.base.coder != kSectionPredict) return std::unexpected(failed("Unknown coder for the prediction"));
    if (s.corrections.coder != kSectionAbsent)
      return std::unexpected(failed("A predicted stream has no corrections"));
    if (s.exceptions.coder != kSectionAbsent && !h.grid().any())
      return std::unexpected(failed("A predicted stream has exceptions only on a grid"));
  } else if (!coded(s.base.coder)) {
    return std::unexpected(failed("Unknown coder for the coefficients"));
  }
  if (s.corrections.coder != kSectionAbsent && !coded(s.corrections.coder))
    return std::unexpected(failed("Unknown coder for the corrections"));
  // Predicted streams are exempt because their correction_step may hold a grid's constant while
  // the corrections are absent.
  if (!h.predicted && (s.corrections.coder != kSectionAbsent) != (h.correction_step > 0))
    return std::unexpected(failed("Corrections and their step must come together"));
  if (s.exceptions.coder != kSectionAbsent && s.exceptions.coder != kSectionStored)
    return std::unexpected(failed("Unknown coder for the exceptions"));
  for (const Section* section : {&s.corrections, &s.exceptions})
    if (section->coder == kSectionAbsent && !section->bytes.empty())
      return std::unexpected(failed("An absent section must be empty"));
  return s;
}

namespace {

constexpr std::size_t kChecksumAt = 12;

}  // namespace

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes, std::size_t zeroed_at) {
  std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0, nullptr, 0));
  auto add = [&](std::span<const std::uint8_t> part) {
    // zlib takes at most 4 GiB at a time.
    for (std::size_t at = 0; at < part.size();) {
      // Pieces of at most 1 GiB fit zlib's 32-bit length, and each call continues from the last
      // CRC: 2.5 GiB goes in as 1, 1 and 0.5.
      const std::size_t take = std::min<std::size_t>(part.size() - at, std::size_t{1} << 30);
      crc = static_cast<std::uint32_t>(::crc32(crc, part.data() + at, static_cast<uInt>(take)));
      at += take;
    }
  };
  static constexpr std::uint8_t zeros[4] = {0, 0, 0, 0};
  // The first test keeps the subtraction from wrapping, also for the default SIZE_MAX, which
  // leaves nothing zeroed. With 56 bytes and the field at 12, the CRC takes 12 bytes, four zeros
  // and the last 40.
  if (zeroed_at < bytes.size() && bytes.size() - zeroed_at >= 4) {
    add(bytes.first(zeroed_at));
    add(zeros);
    add(bytes.subspan(zeroed_at + 4));
  } else {
    add(bytes);
  }
  return crc;
}

// The field's old content does not enter the CRC, so sealing an unchanged stream again gives the
// same bytes. The stream must hold at least the 16 bytes up to the field's end.
void seal_stream2(std::span<std::uint8_t> stream) {
  store_le32(stream.data() + kChecksumAt, crc32_of(stream, kChecksumAt));
}

bool checksum_matches(std::span<const std::uint8_t> stream, const Stream2& parsed) {
  return load_le32(stream.data() + kChecksumAt) == crc32_of(stream.first(parsed.size), kChecksumAt);
}

// The prefix has room for the coder byte and the ten bytes a 64-bit length can take at seven bits
// each; a length of 300 is written as 0xAC, 0x02. After a failure `out` may already hold the
// prefix without its bytes, so the caller has to give the stream up, as assemble_checked does.
bool append_section(ByteBuffer& out, std::uint8_t coder, std::span<const std::uint8_t> bytes) {
  std::uint8_t prefix[11];
  std::size_t k = 0;
  prefix[k++] = coder;
  std::uint64_t v = bytes.size();
  while (v >= 0x80) {
    prefix[k++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  prefix[k++] = static_cast<std::uint8_t>(v);
  try {
    out.insert(out.end(), prefix, prefix + k);
    out.insert(out.end(), bytes.begin(), bytes.end());
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace tolvarine
