// Unsigned LEB128, the format's one variable-length integer: 7 bits a byte,
// least significant group first, bit 7 set when another byte follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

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

// Reads a value from in[at...], advancing `at`; false when the bytes run out
// or the form is longer than 64 bits. The table coder's rule: a 10th byte
// must be 0 or 1. (Sections and the version-1 rANS stream read a 10th byte's
// bit 0 only, with rv in src/v1/arans.hpp; stored streams depend on both.)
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
