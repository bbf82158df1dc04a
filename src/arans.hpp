// The adaptive rANS coder: one plane of bytes coded as eight adaptive binary
// decisions per byte, and the two-plane stream that carries 16-bit values.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "src/bytes.hpp"

namespace tolvarine {

// The largest half length (16-bit values) a stream may declare.
inline constexpr std::uint64_t kMaxStreamHalfLength = std::uint64_t{1} << 28;

enum class AransError : std::uint8_t { Truncated, InvalidLength };

std::string_view to_string(AransError error);

template <typename T>
using AransResult = std::expected<T, AransError>;

// Codes one plane with context width c (0..8). An empty plane gives no bytes.
ByteBuffer encode_plane(std::span<const std::uint8_t> plane, unsigned context_width);

// Restores `count` bytes from an encoded plane; surplus input is ignored.
AransResult<ByteBuffer> decode_plane(std::span<const std::uint8_t> encoded, std::uint64_t count,
                                     unsigned context_width);

// The framed two-plane stream (even bytes in plane 0, odd bytes in plane 1).
ByteBuffer encode_stream(std::span<const std::uint8_t> input);
AransResult<ByteBuffer> decode_stream(std::span<const std::uint8_t> stream);

// Reads one unsigned LEB128 varint at `cursor` and leaves the cursor past it.
AransResult<std::uint64_t> rv(std::span<const std::uint8_t> stream, std::uint64_t& cursor);

}  // namespace tolvarine
