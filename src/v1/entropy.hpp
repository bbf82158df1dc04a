// The entropy stage: the payload of a stream, written and read with raw
// DEFLATE or the adaptive rANS coder. The compressor and the decompressor
// only choose the coder and hand over the coefficient bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "src/common/bytes.hpp"
#include "src/common/error.hpp"

namespace tolvarine {

// The header's coder byte.
enum class PayloadCoder : std::uint8_t { Deflate = 0, Arans = 1 };

// Appends the payload for the serialised coefficients to `out`.
// context_width: the rANS coder's, 0..8, or -1 for its standard choice.
Result<void> encode_payload(PayloadCoder coder, std::span<const std::uint8_t> coefficients,
                            ByteBuffer& out, unsigned threads = 1, int context_width = -1);

// The decoded coefficient bytes: value i is the 16-bit little-endian value of
// bytes[i * stride] (low) and bytes[plane1 + i * stride] (high), for i below
// `kept`: the values the caller asked for, or fewer when the payload ends first.
struct CoefficientBytes {
  ByteBuffer bytes;
  std::size_t kept = 0;
  std::size_t plane1 = 1;
  std::size_t stride = 2;
};

// Decodes a payload up to `needed` values: memory and time follow what the
// caller can use, not what the payload claims, and nothing after those values
// is read (so errors are only those met in the part decoded).
Result<CoefficientBytes> decode_payload(PayloadCoder coder, std::span<const std::uint8_t> payload,
                                        std::size_t needed, unsigned threads = 1);

}  // namespace tolvarine
