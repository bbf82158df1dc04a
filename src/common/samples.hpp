// The sample types a stream can record, and what the codec needs to know of
// each: its source code in the stream, its width, and its bit pattern.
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

// The source code of an integer type of `bytes` bytes; 0 for none a stream
// records (uint64, other widths).
inline std::uint8_t integer_source(std::size_t bytes, bool is_unsigned) {
  switch (bytes) {
    case 1: return is_unsigned ? kSourceUint8 : kSourceInt8;
    case 2: return is_unsigned ? kSourceUint16 : kSourceInt16;
    case 4: return is_unsigned ? kSourceUint32 : kSourceInt32;
    case 8: return is_unsigned ? 0 : kSourceInt64;
    default: return 0;
  }
}

// call(static_cast<T*>(nullptr)) for the sample type T a source code names,
// otherwise() for a code no stream records: the one place a run-time type
// becomes a compile-time one.
template <typename Call, typename Otherwise>
auto with_source_type(std::uint8_t source, Call&& call, Otherwise&& otherwise)
    -> decltype(call(static_cast<float*>(nullptr))) {
  switch (source) {
    case kSourceFloat32: return call(static_cast<float*>(nullptr));
    case kSourceFloat64: return call(static_cast<double*>(nullptr));
    case kSourceInt8: return call(static_cast<std::int8_t*>(nullptr));
    case kSourceUint8: return call(static_cast<std::uint8_t*>(nullptr));
    case kSourceInt16: return call(static_cast<std::int16_t*>(nullptr));
    case kSourceUint16: return call(static_cast<std::uint16_t*>(nullptr));
    case kSourceInt32: return call(static_cast<std::int32_t*>(nullptr));
    case kSourceUint32: return call(static_cast<std::uint32_t*>(nullptr));
    case kSourceInt64: return call(static_cast<std::int64_t*>(nullptr));
    default: return otherwise();
  }
}

// Whether a source's samples are unsigned integers.
inline bool source_is_unsigned(std::uint8_t source) {
  return source == kSourceUint8 || source == kSourceUint16 || source == kSourceUint32;
}

// A sample's W-bit pattern (an integer's two's complement, a float's bits),
// in the low W bits, and back.
template <typename T>
inline std::uint64_t pattern_of(T x) {
  if constexpr (std::is_same_v<T, float>) {
    return std::bit_cast<std::uint32_t>(x);
  } else if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<std::uint64_t>(x);
  } else {
    return static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(x));
  }
}

template <typename T>
inline T from_pattern(std::uint64_t p) {
  if constexpr (std::is_same_v<T, float>) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(p));
  } else if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<double>(p);
  } else {
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(p));
  }
}

}  // namespace tolvarine
