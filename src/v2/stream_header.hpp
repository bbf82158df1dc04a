// The version-2 stream: a 56-byte little-endian header that says how to undo
// the normalisation and the quantisation, then three sections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "src/common/bytes.hpp"
#include "src/common/config.hpp"
#include "src/common/error.hpp"
#include "src/common/format.hpp"
#include "src/v2/grid.hpp"

namespace tolvarine {

struct Header2 {
  std::uint8_t source = kSourceFloat32;  // kSourceFloat32 .. kLastSource
  CompressionMethod method = CompressionMethod::Cdf97;
  bool predicted = false;  // method byte kMethodPredict: no wavelet, the fields below fixed
  std::uint8_t levels = 1;
  std::uint64_t sample_count = 0;
  double offset = 0;           // sample = (x + mean) * range + offset, x the inverse transform's
  double range = 0;
  float mean = 0;
  float step = 1;              // a stored coefficient value q stands for float(q) * step
  double correction_step = 0;  // a correction value q adds double(q) * correction_step; 0: none

  // A predicted stream's grid: a float source's samples as k / range
  // (quotient) or k * correction_step (product); none when both are 0.
  Grid grid() const;

  // The bound the writer was asked for (bytes 9..11; 0: not recorded), for
  // readers to report: see RecordedBound.
  std::uint32_t bound = 0;

  void write_to(std::span<std::uint8_t, kHeaderSize2> out) const;
};

// The bound a stream records in 24 bits: bit 23 says which (0: a max
// error, 1: an RMS error), bits 0..22 are bits 8..30 of the bound as a
// binary32 rounded up (at 15 mantissa bits): the bound is at most that value.
struct RecordedBound {
  double value = 0;
  bool rms = false;
};
std::uint32_t bound_code(double bound, bool rms);
RecordedBound bound_of(std::uint32_t code);

struct Section {
  std::uint8_t coder = kSectionAbsent;
  std::span<const std::uint8_t> bytes;
};

struct Stream2 {
  Header2 header;
  Section base, corrections, exceptions;
  std::size_t size = 0;  // header and sections: where the stream ends
};

// Whether the stream's version byte says 2 (after the magic).
bool is_version2(std::span<const std::uint8_t> stream);

// Parses and checks the fixed header of a version-2 stream alone.
Result<Header2> parse_header2(std::span<const std::uint8_t> stream);

// Parses and checks a version-2 stream: the header's fields and that every
// section lies inside the stream. Bytes after the last section are ignored.
Result<Stream2> parse_stream2(std::span<const std::uint8_t> stream);

// Appends a section (coder byte, LEB128 length, bytes) to `out`.
bool append_section(ByteBuffer& out, std::uint8_t coder, std::span<const std::uint8_t> bytes);

// zlib's CRC-32 of the bytes, with the four at `zeroed_at` (if inside) read as zeros.
std::uint32_t crc32_of(std::span<const std::uint8_t> bytes, std::size_t zeroed_at = SIZE_MAX);

// The stream's CRC-32 (zlib's): of its header with the checksum field as
// zeros, and its sections. seal_stream2 writes it into a complete stream;
// checksum_matches compares it with the one a parsed stream carries.
void seal_stream2(std::span<std::uint8_t> stream);
bool checksum_matches(std::span<const std::uint8_t> stream, const Stream2& parsed);

}  // namespace tolvarine
