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

}  // namespace tolvarine
