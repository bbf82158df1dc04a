// The table coder of version-2 sections: the fast one. Each value is folded
// to an unsigned code (0, -1, 1, -2, ... -> 0, 1, 2, 3, ...), whose token
// (the code itself below 16; above, its bit width and the bit under its
// leading one) is coded with a static table of 12-bit frequencies per band
// by interleaved rANS states (four in the first table parts, sixteen in the
// wide ones, which a vector decoder takes eight at a time), and whose
// remaining low bits are stored raw. Bands too small to pay for a table go to the adaptive value coder;
// the part says which band went where.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "src/common/bytes.hpp"
#include "src/common/error.hpp"
#include "src/common/format.hpp"
#include "src/v2/value_coder.hpp"

namespace tolvarine {

// The encoder codes bands of at least this many values with a table.
inline constexpr std::size_t kTableBandValues = 4096;
// Frequencies sum to 2^12 and none exceeds 4095, so each value costs at
// least 0.00035 bits: a part of b bytes holds fewer than this many values
// per byte of it and one more; one that claims more is refused.
inline constexpr std::uint64_t kMaxTableValuesPerByte = 65536;

// The interleaved states of a table part: coder 3's and the wide coder 5's.
inline constexpr unsigned kTableStates = 4;
inline constexpr unsigned kWideTableStates = 16;
inline constexpr unsigned kMaxTableStates = kWideTableStates;
// The writer codes a section of this many values or more, which it expects
// to take this many bytes or more, on the sixteen states, whose decoder is
// the faster; others on four, where 48 bytes more a part would cost more
// than the decoder saves (on the sixteen, at most 1.2 % of the section).
inline constexpr std::size_t kWideTableValues = std::size_t{1} << 17;
inline constexpr double kWideTableBytes = 8192;

// The section coder kSectionTable's values get: kSectionTable or
// kSectionTableFour, by their count and the bytes a sample of them (the
// first 64 of every 4096) says they take.
std::uint8_t table_coder_for(std::span<const std::int32_t> values);

// Appends the part coded on `states` states to `out`; false only when
// memory runs out (or for a count of states the format does not have).
// `vector` lets it take its AVX2 passes where the machine has them (the
// same bytes; the tests compare the two).
bool encode_table_part(std::span<const std::int32_t> values, std::span<const Band> bands, ByteBuffer& out,
                       unsigned states = kWideTableStates, bool vector = true);

// The bytes encode_table_part would take, estimated from the tokens'
// counts (the tables' entropy, the raw bits and the tables themselves): cheap
// enough for an encoder to compare steps with.
double estimate_table_bytes(std::span<const std::int32_t> values, std::span<const Band> bands);

// Decodes sum(bands) values from a part of `states` states into `out`
// (which must hold them): DecompressionFailed for a part that is damaged or
// ends before them. `vector` lets the wide part take the AVX2 loop where the
// machine has it (the same values; the tests compare the two).
Result<void> decode_table_part(std::span<const std::uint8_t> part, std::span<const Band> bands,
                               std::span<std::int32_t> out, unsigned states = kWideTableStates,
                               bool vector = true);

}  // namespace tolvarine
