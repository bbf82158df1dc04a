// The sample types a stream can record, and what the codec needs to know of
// each: its source code in the stream, its width, and the integer view that
// predicted streams code (an integer's own value; a float's bits, ordered so
// that larger floats have larger views).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "src/common/format.hpp"

// X(T) for every sample type a stream can record.
#define TOLV_EACH_SAMPLE(X) \
  X(float) X(double) X(std::int8_t) X(std::uint8_t) X(std::int16_t) X(std::uint16_t) X(std::int32_t) X(std::uint32_t) \
  X(std::int64_t)

namespace tolvarine {

template <typename T>
inline constexpr std::uint8_t kSourceOf = std::is_same_v<T, float>          ? kSourceFloat32
                                          : std::is_same_v<T, double>       ? kSourceFloat64
                                          : std::is_same_v<T, std::int8_t>   ? kSourceInt8
                                          : std::is_same_v<T, std::uint8_t>  ? kSourceUint8
                                          : std::is_same_v<T, std::int16_t>  ? kSourceInt16
                                          : std::is_same_v<T, std::uint16_t> ? kSourceUint16
                                          : std::is_same_v<T, std::int32_t>  ? kSourceInt32
                                          : std::is_same_v<T, std::uint32_t> ? kSourceUint32
                                          : std::is_same_v<T, std::int64_t>  ? kSourceInt64
                                                                             : 0;

inline bool is_known_source(std::uint8_t source) { return source >= kSourceFloat32 && source <= kLastSource; }
inline bool is_integer_source(std::uint8_t source) { return source >= kSourceInt8 && source <= kLastSource; }

// Bytes of one sample of the source.
inline std::size_t source_width(std::uint8_t source) {
  switch (source) {
    case kSourceInt8:
    case kSourceUint8:
      return 1;
    case kSourceInt16:
    case kSourceUint16:
      return 2;
    case kSourceFloat32:
    case kSourceInt32:
    case kSourceUint32:
      return 4;
    default:
      return 8;
  }
}

// The integer view's value range: a W-bit two's-complement range for
// signed integers and floats, 0 .. 2^W - 1 for unsigned integers.
inline bool source_is_unsigned(std::uint8_t source) {
  return source == kSourceUint8 || source == kSourceUint16 || source == kSourceUint32;
}

// The value in the view's range that is congruent to v modulo 2^W.
inline std::int64_t reduce_view(std::uint64_t v, std::uint8_t source) {
  const unsigned bits = 8 * static_cast<unsigned>(source_width(source));
  if (bits == 64) return static_cast<std::int64_t>(v);
  const std::uint64_t low = v & ((std::uint64_t{1} << bits) - 1);
  if (source_is_unsigned(source)) return static_cast<std::int64_t>(low);
  const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
  return static_cast<std::int64_t>((low ^ sign) - sign);
}

// A sample's integer view, and back. A float's bits b read as a signed
// integer s are kept when s >= 0 and become s XOR (2^(W-1) - 1) otherwise:
// an involution that orders the views as the floats (-0 just below +0,
// NaNs at the ends) and keeps every bit pattern.
template <typename T>
inline std::int64_t view_of(T x) {
  if constexpr (std::is_same_v<T, float>) {
    const auto s = static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(x));
    return s >= 0 ? s : (s ^ 0x7fffffff);
  } else if constexpr (std::is_same_v<T, double>) {
    const auto s = static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(x));
    return s >= 0 ? s : (s ^ std::numeric_limits<std::int64_t>::max());
  } else {
    return static_cast<std::int64_t>(x);
  }
}

template <typename T>
inline T from_view(std::int64_t v) {
  if constexpr (std::is_same_v<T, float>) {
    const auto s = static_cast<std::int32_t>(v);
    return std::bit_cast<float>(static_cast<std::uint32_t>(s >= 0 ? s : (s ^ 0x7fffffff)));
  } else if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<double>(static_cast<std::uint64_t>(v >= 0 ? v : (v ^ std::numeric_limits<std::int64_t>::max())));
  } else {
    return static_cast<T>(v);
  }
}

}  // namespace tolvarine
