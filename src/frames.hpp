// Framed version-2 streams: one or more channels of equal length, cut into
// frames of a fixed number of samples, each frame of each channel a
// single-frame stream of its own (its own range, bound and checksum), with an
// index at the end, so that any window decodes from the frames that cover it
// and frames are coded and decoded on many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "src/bytes.hpp"
#include "src/config.hpp"
#include "src/error.hpp"
#include "src/within.hpp"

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
};

// What a framed (or single-frame) stream holds.
struct StreamInfo {
  std::uint8_t source = 0;  // kSourceFloat32 or kSourceFloat64
  bool framed = false;
  std::size_t channels = 1;
  std::size_t samples = 0;  // per channel
  std::size_t frame_size = 0;
  std::size_t frames = 1;
  double sample_rate = 0;
  std::size_t size = 0;  // bytes of the stream
};

// Codes `channels` channels of samples.size() / channels samples each,
// channel after channel in `samples`. A single channel that fits one frame,
// with no sample rate, is a single-frame stream; anything else is framed.
Result<ByteBuffer> compress_frames(std::span<const float> samples, std::size_t channels, const BlockCoding& coding,
                                   const FrameOptions& options);
Result<ByteBuffer> compress_frames(std::span<const double> samples, std::size_t channels,
                                   const BlockCoding& coding, const FrameOptions& options);

// Parses and checks the header and index of a version-2 stream (framed or not).
Result<StreamInfo> stream_info(std::span<const std::uint8_t> stream);

// Decodes samples [start, stop) of the chosen channels (all when empty) into
// `out`, channel after channel ((stop - start) samples each). Only the frames
// that cover the window are decoded, on up to `threads` threads.
Result<void> decompress_window(std::span<const std::uint8_t> stream, std::size_t start, std::size_t stop,
                               std::span<const std::size_t> channels, std::span<float> out, unsigned threads);
Result<void> decompress_window(std::span<const std::uint8_t> stream, std::size_t start, std::size_t stop,
                               std::span<const std::size_t> channels, std::span<double> out, unsigned threads);

}  // namespace tolvarine
