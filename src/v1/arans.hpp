// The adaptive rANS coder: one plane of bytes coded as eight adaptive binary
// decisions per byte, and the two-plane stream that carries 16-bit values.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "src/common/bytes.hpp"
#include "src/common/format.hpp"

namespace tolvarine {

// Below this many values per plane, a second thread costs more than it saves.
inline constexpr std::size_t kMinParallelHalf = 4096;

enum class AransError : std::uint8_t { Truncated, InvalidLength };

std::string_view to_string(AransError error);

template <typename T>
using AransResult = std::expected<T, AransError>;

// Codes one plane with context width c (0..8). An empty plane gives no bytes;
// nothing only when memory runs out.
std::optional<ByteBuffer> encode_plane(std::span<const std::uint8_t> plane, unsigned context_width);

// Restores `count` bytes from an encoded plane; surplus input is ignored.
AransResult<ByteBuffer> decode_plane(std::span<const std::uint8_t> encoded, std::uint64_t count,
                                     unsigned context_width);

// The framed two-plane stream (even bytes in plane 0, odd bytes in plane 1).
// With threads >= 2 the planes are coded on two threads; the bytes are the
// same. context_width 0..8 overrides the standard choice (3 below 16384
// bytes, else 8); any width decodes. Nothing only when memory runs out.
std::optional<ByteBuffer> encode_stream(std::span<const std::uint8_t> input, unsigned threads = 1,
                                        int context_width = -1);

// Restores the bytes of a stream. At most `max_values` byte pairs are
// decoded; a stream declaring more yields that many pairs (and no tail byte),
// and errors are those met in the decoded part.
AransResult<ByteBuffer> decode_stream(
    std::span<const std::uint8_t> stream,
    std::uint64_t max_values = std::numeric_limits<std::uint64_t>::max());

// The same decoding, planes left where the decoder put them: value i is
// bytes[i * stride] (low) and bytes[plane1 + i * stride] (high). Serially
// the planes are interleaved (stride 2, plane1 1, then the tail byte, if any,
// at 2 * values); on two threads plane 0 fills the first half and plane 1
// the second (stride 1, plane1 = values).
struct DecodedStream {
  ByteBuffer bytes;
  std::size_t values = 0;  // byte pairs decoded
  std::size_t plane1 = 1;
  std::size_t stride = 2;
};
AransResult<DecodedStream> decode_stream_values(std::span<const std::uint8_t> stream,
                                                std::uint64_t max_values, unsigned threads);

// Reads one unsigned LEB128 varint at `cursor` and leaves the cursor past it.
AransResult<std::uint64_t> rv(std::span<const std::uint8_t> stream, std::uint64_t& cursor);

}  // namespace tolvarine
