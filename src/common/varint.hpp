// Unsigned LEB128, the format's one variable-length integer: 7 bits a byte,
// least significant group first, bit 7 set when another byte follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "src/common/bytes.hpp"

namespace tolvarine {

// The shortest form of v at out (at most 10 bytes); returns its length.
inline std::size_t put_varint(std::uint8_t* out, std::uint64_t v) {
  std::size_t k = 0;
  while (v >= 0x80) {
    out[k++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[k++] = static_cast<std::uint8_t>(v);
  return k;
}

// The shortest form of v, appended (push_back may throw; callers guard).
inline void put_varint(ByteBuffer& out, std::uint64_t v) {
  std::uint8_t bytes[10];
  const std::size_t k = put_varint(bytes, v);
  out.insert(out.end(), bytes, bytes + k);
}

enum class VarintError : std::uint8_t { Truncated, TooLong };

inline std::string_view to_string(VarintError error) {
  return error == VarintError::Truncated ? "Stream truncated" : "Inconsistent or oversized length in stream";
}

// Reads a value from stream[cursor...], advancing the cursor: the rule of
// section lengths, exception runs and the version-1 rANS stream. At most 10
// bytes; a 10th byte with bit 7 set is too long, and of a 10th byte only bit
// 0 counts (as bit 63).
inline std::expected<std::uint64_t, VarintError> read_varint(std::span<const std::uint8_t> stream,
                                                             std::uint64_t& cursor) {
  std::uint64_t value = 0;
  for (unsigned k = 0; k < 10; ++k) {
    if (cursor >= stream.size()) return std::unexpected(VarintError::Truncated);
    const std::uint8_t b = stream[static_cast<std::size_t>(cursor)];
    ++cursor;
    if (k < 9) {
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * k);
      if (!(b & 0x80)) return value;
    } else {
      if (b & 0x80) return std::unexpected(VarintError::TooLong);
      value |= static_cast<std::uint64_t>(b & 1) << 63;
    }
  }
  return value;
}

// Reads a value from in[at...], advancing `at`; false when the bytes run out
// or the form is longer than 64 bits. The table coder's stricter rule: a 10th
// byte must be 0 or 1. (Stored streams depend on both rules; the writers
// only ever write the shortest form, which both read alike.)
inline bool get_varint(std::span<const std::uint8_t> in, std::size_t& at, std::uint64_t& v) {
  v = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (at >= in.size()) return false;
    const std::uint8_t b = in[at++];
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return shift < 63 || b <= 1;
  }
  return false;
}

}  // namespace tolvarine
