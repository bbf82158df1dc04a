// Framed version-2 streams: one or more channels of equal length, cut into
// frames of a fixed number of samples, each frame of each channel a
// single-frame stream of its own (its own range, bound and checksum), with an
// index at the end, so that any window decodes from the frames that cover it
// and frames are coded and decoded on many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "src/common/bytes.hpp"
#include "src/common/config.hpp"
#include "src/common/error.hpp"
#include "src/common/samples.hpp"
#include "src/v2/encode.hpp"

namespace tolvarine {

// How each block is coded: within bounds (per channel), or plainly at a scale.
struct BlockCoding {
  std::vector<double> tolerance;      // per channel; negative or empty: none
  std::vector<double> rms_tolerance;  // per channel; negative or empty: none
  BoundMode mode = BoundMode::Small;
  CompressionMethod method = CompressionMethod::Cdf97;
  unsigned scale = 11;  // when no bound is given
};

struct FrameOptions {
  std::size_t frame_size = 0;  // 0: the default
  double sample_rate = 0;      // 0: not recorded
  unsigned threads = 1;
  bool samples_first = false;  // the caller's channels were (samples, channels): recorded for readers
};

// What a framed (or single-frame) stream holds.
struct StreamInfo {
  std::uint8_t source = 0;  // kSourceFloat32 .. kLastSource
  bool framed = false;
  std::size_t channels = 1;
  std::size_t samples = 0;  // per channel
  std::size_t frame_size = 0;
  std::size_t frames = 1;
  double sample_rate = 0;
  std::size_t size = 0;  // bytes of the stream
  bool samples_first = false;  // the writer's caller held (samples, channels)
};

// Codes `channels` channels of samples.size() / channels samples each,
// channel after channel in `samples`. A single channel that fits one frame,
// with no sample rate, is a single-frame stream; anything else is framed.
#define TOLV_COMPRESS_FRAMES(T)                                                                              \
  Result<ByteBuffer> compress_frames(std::span<const T> samples, std::size_t channels, const BlockCoding& coding, \
                                     const FrameOptions& options);
TOLV_EACH_SAMPLE(TOLV_COMPRESS_FRAMES)
#undef TOLV_COMPRESS_FRAMES

// A framed stream written piece by piece, for signals that are not in memory
// at once: framed_header, then encode_blocks on consecutive runs of whole
// frames (the last run may end in a short frame), then framed_trailer with
// every block's offset. The bytes are those compress_frames writes.
Result<ByteBuffer> framed_header(std::uint8_t source, std::size_t channels, std::size_t frame_size,
                                 double sample_rate, bool samples_first = false);
// The blocks of `channels` channels of samples.size() / channels samples
// each (channel after channel), frame by frame and channel by channel within
// a frame, coded on up to `threads` threads.
#define TOLV_ENCODE_BLOCKS(T)                                                                  \
  Result<std::vector<ByteBuffer>> encode_blocks(std::span<const T> samples, std::size_t channels, \
                                                std::size_t frame_size, const BlockCoding& coding, unsigned threads);
TOLV_EACH_SAMPLE(TOLV_ENCODE_BLOCKS)
#undef TOLV_ENCODE_BLOCKS
// The index and footer after the blocks: `samples` per channel, each block's
// offset from the start of the stream (the first is the header's size), then
// the offset where the blocks end.
Result<ByteBuffer> framed_trailer(std::size_t samples, std::span<const std::uint64_t> offsets);

// Parses and checks the header and index of a version-2 stream (framed or not).
Result<StreamInfo> stream_info(std::span<const std::uint8_t> stream);

// What a version-2 stream's blocks say, read in one pass over them: which
// coders code their values, bit c set for coder c (kSectionValues,
// kSectionTableFour, kSectionTable); and, when every block is predicted, the largest quantum
// (1: the stream is exact; 2b + 1: within b counts), else 0. All 0 when the
// stream (or a block's sections) cannot be parsed. grid_step: when every
// block is predicted on a grid of one step, that step, else 0. tolerance
// and rms_tolerance: when every block records a bound of that kind, the
// largest, else 0.
struct BlockFacts {
  unsigned coders = 0;
  std::uint64_t largest_quantum = 0;
  double grid_step = 0;
  double tolerance = 0;
  double rms_tolerance = 0;
};
BlockFacts block_facts(std::span<const std::uint8_t> stream);

// A framed stream's facts and where each block lies (block k * channels + c,
// then the index), read from its parts without its blocks: the header
// (kFramedHeaderSize bytes), and the bytes from the index to the end, whose
// offset the footer (the last kFooterSize bytes) gives.
struct FrameLayout {
  StreamInfo info;
  std::vector<std::uint64_t> offsets;
};
Result<std::uint64_t> index_offset(std::span<const std::uint8_t> footer, std::uint64_t size);
Result<FrameLayout> frame_layout(std::span<const std::uint8_t> header, std::span<const std::uint8_t> tail,
                                 std::uint64_t size);

// The one piece of a stream, [first, last) from its start, that holds every
// block a window needs: samples [start, stop) of the channels (all when
// empty), from the lowest channel's block of the first frame to the highest
// channel's of the last. Empty for an empty window.
struct ByteRange {
  std::uint64_t first = 0, last = 0;
};
Result<ByteRange> window_range(const FrameLayout& layout, std::size_t start, std::size_t stop,
                               std::span<const std::size_t> channels);

// The complete frames of a framed stream cut anywhere after its header (its
// writer died before the index): its blocks walked from the header, each
// checked by its checksum, type and sample count, up to the first that is
// missing, cut short or damaged, or the index. `read(offset, into)` fills
// `into` from that offset of the stream and gives how many bytes it filled
// (fewer only where the bytes end). The walk holds one block at a time.
using ReadAt = std::function<Result<std::size_t>(std::uint64_t offset, std::span<std::uint8_t> into)>;
struct Recovered {
  // The frames kept: info.samples and info.frames count them, offsets give
  // their blocks and then `end`, where the last of them ends.
  FrameLayout layout;
  std::uint64_t end = 0;
  std::string stopped;  // what ended the walk ("a block cut short", "the stream's index", ...)
};
Result<Recovered> recover_frames(const ReadAt& read);

// Decodes samples [start, stop) of the chosen channels (all when empty) into
// `out`, channel after channel ((stop - start) samples each). Only the frames
// that cover the window are decoded, on up to `threads` threads.
// Out is the stream's own sample type, or float / double for any stream.
// The same from part of a framed stream: the bytes from offset `base` of the
// stream that hold every block the window needs.
#define TOLV_WINDOW(T)                                                                                    \
  Result<void> decompress_window(std::span<const std::uint8_t> stream, std::size_t start, std::size_t stop,   \
                                 std::span<const std::size_t> channels, std::span<T> out, unsigned threads);  \
  Result<void> decompress_window(const FrameLayout& layout, std::span<const std::uint8_t> part,               \
                                 std::uint64_t base, std::size_t start, std::size_t stop,                     \
                                 std::span<const std::size_t> channels, std::span<T> out, unsigned threads);
TOLV_EACH_SAMPLE(TOLV_WINDOW)
#undef TOLV_WINDOW

}  // namespace tolvarine
