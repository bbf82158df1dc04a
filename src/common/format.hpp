// The stream format's constants, in one place: what a header holds, the
// limits a reader enforces and the choices a writer is allowed. Every unit
// that needs one of these takes it from here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tolvarine {

// The header: magic, version, format tag, and its size.
inline constexpr std::array<std::uint8_t, 4> kMagic = {'T', 'O', 'L', 'V'};
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::array<std::uint8_t, 2> kFormatTag = {'f', '3'};
inline constexpr std::size_t kHeaderSize = 52;

// Scales: coefficients are stored as v * 2^scale.
inline constexpr unsigned kMinScale = 6;
inline constexpr unsigned kMaxScale = 12;

// Levels: the writer uses at most kMaxWrittenLevels; a reader accepts up to
// kMaxReadLevels.
inline constexpr std::size_t kMaxWrittenLevels = 8;
inline constexpr unsigned kMaxReadLevels = 10;

// The largest sample count a stream may hold.
inline constexpr std::size_t kMaxSamples = 2147483647;

// The largest half length (16-bit values) a rANS payload may declare.
inline constexpr std::uint64_t kMaxStreamHalfLength = std::uint64_t{1} << 28;

// The writer's DEFLATE level.
inline constexpr int kDeflateLevel = 6;

// Version 2: a fixed header, then three sections (base coefficients,
// corrections, exceptions), each a coder byte, a LEB128 length and its bytes.
inline constexpr std::uint8_t kVersion2 = 2;
inline constexpr std::size_t kHeaderSize2 = 56;
// The source types a version-2 stream records (its samples decode as these).
inline constexpr std::uint8_t kSourceFloat32 = 1;
inline constexpr std::uint8_t kSourceFloat64 = 2;
inline constexpr std::uint8_t kSourceInt8 = 3;
inline constexpr std::uint8_t kSourceUint8 = 4;
inline constexpr std::uint8_t kSourceInt16 = 5;
inline constexpr std::uint8_t kSourceUint16 = 6;
inline constexpr std::uint8_t kSourceInt32 = 7;
inline constexpr std::uint8_t kSourceUint32 = 8;
inline constexpr std::uint8_t kSourceInt64 = 9;
inline constexpr std::uint8_t kLastSource = kSourceInt64;
// The method byte of a predicted stream: every sample as an integer (an
// integer source's value, a float source's bits in order), each predicted
// from those before it; the residuals are coded exactly, or quantised in
// the prediction loop for a bound in counts.
inline constexpr std::uint8_t kMethodPredict = 4;
// Its coefficients section: the predictor and the residuals.
inline constexpr std::uint8_t kSectionPredict = 4;
inline constexpr unsigned kMaxPredictOrder = 32;
inline constexpr unsigned kMaxPredictShift = 30;  // of the predictor's sum
inline constexpr std::uint64_t kMaxQuantum = 2147483647;
// The plain version-2 encoder's scales: a base step of 2^-scale of the range.
inline constexpr unsigned kMaxScale2 = 30;
// Framed version-2 streams: a 32-byte header (flags bit 0 set), blocks
// that are single-frame streams, an index and a 16-byte footer.
inline constexpr std::uint8_t kFlagFramed = 1;
// The framed header's layout byte: bit 0 set when the writer's caller held
// the channels as (samples, channels), a layout a reader may give back.
inline constexpr std::uint8_t kLayoutSamplesFirst = 1;
inline constexpr std::size_t kFramedHeaderSize = 32;
inline constexpr std::size_t kFooterSize = 16;
inline constexpr std::array<std::uint8_t, 4> kIndexMagic = {'T', 'I', 'D', 'X'};
inline constexpr std::array<std::uint8_t, 4> kFooterMagic = {'T', 'E', 'N', 'D'};
inline constexpr std::uint32_t kMaxChannels = 65535;
// The writer's frame size: samples per channel in one frame; every writer
// (the core, the C API, Python, the command line) takes frames of at least
// kMinFrameSize samples (a shorter signal is one frame). Readers take any.
inline constexpr std::size_t kDefaultFrameSize = std::size_t{1} << 19;
inline constexpr std::size_t kMinFrameSize = 1024;
// Section coders: absent (no bytes), the value coder, stored bytes, the
// table coder (the value coder for bands too small for a table) on sixteen
// interleaved states, which the writer uses, and on four, which it used
// before and readers still read.
inline constexpr std::uint8_t kSectionAbsent = 0;
inline constexpr std::uint8_t kSectionValues = 1;
inline constexpr std::uint8_t kSectionStored = 2;
inline constexpr std::uint8_t kSectionTableFour = 3;
inline constexpr std::uint8_t kSectionTable = 5;
constexpr bool is_table_coder(std::uint8_t coder) { return coder == kSectionTable || coder == kSectionTableFour; }
// The interleaved states of a table coder's parts.
constexpr unsigned table_states_of(std::uint8_t coder) { return coder == kSectionTableFour ? 4 : 16; }

}  // namespace tolvarine
