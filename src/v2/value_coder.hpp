// The value coder of version-2 sections: signed integers in runs ("bands"),
// each value coded as its magnitude class, the bit under the leading one,
// the other bits and the sign, with the adaptive range coder. The class is
// coded in unary, each step with a probability chosen by the band's model
// and by the classes of the two values before it. Few models and contexts
// learn fastest: a short signal pays little for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "src/common/bytes.hpp"
#include "src/common/error.hpp"

namespace tolvarine {

// The models a stream may use (the approximation's and the details').
inline constexpr std::size_t kModels = 2;
// A payload of b bytes holds fewer than this many values per byte of it
// and of four more zero bytes (each value costs at least 0.0014 bits); one
// that claims 8192 * (b + 1) or more is cut short.
inline constexpr std::uint64_t kMaxValuesPerByte = 8192;

// Consecutive values of one band, coded with model 0 or 1; the bands of a
// stream follow each other.
struct Band {
  std::size_t count = 0;
  std::uint8_t model = 0;
};

// The magnitude class of v: the bit width of |v| (0 for 0, 32 for INT32_MIN).
inline unsigned magnitude_class(std::int32_t v) {
  const std::uint32_t m = v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
  // Without a branch on m == 0, which zeros and small values make a coin
  // toss: m | 1 has the same leading one as m unless m is 0.
  return 32u - static_cast<unsigned>(__builtin_clz(m | 1u)) - (m == 0 ? 1u : 0u);
}

// Appends the coded values to `out`; false only when memory runs out.
bool encode_values(std::span<const std::int32_t> values, std::span<const Band> bands, ByteBuffer& out);

// Decodes sum(bands) values from a payload into `out` (which must hold
// them): DecompressionFailed when the payload ends before them.
Result<void> decode_values(std::span<const std::uint8_t> payload, std::span<const Band> bands,
                           std::span<std::int32_t> out);

// The coded size the values would take, in bytes, estimated from the
// counts of their classes in each context as an adaptive model learns them
// (within 3 % of the coded size on short signals; 4-13 % above it on long
// ones, whose models follow local statistics better than counts do): a
// cheap guide for encoders comparing settings.
double estimate_value_bytes(std::span<const std::int32_t> values, std::span<const Band> bands);

}  // namespace tolvarine
