/*
 * Writes and reads streams that hold several channels cut into frames, so that a window can be
 * decoded without the rest. Each frame of each channel is compressed on its own into a complete
 * version-2 stream; a framed stream is a header, these blocks, an index of their offsets and a
 * footer that points to the index. Reading goes the other way: parse_frames checks the header,
 * finds the index through the footer and yields the offsets, and window_checked decodes just the
 * blocks the window touches, in parallel. The public functions wrap these steps and turn a failed
 * allocation into an error result.
 */
#include "src/frames.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>
#include <string>
#include <type_traits>

#include "src/codec2.hpp"
#include "src/format.hpp"
#include "src/header2.hpp"
#include "src/parallel.hpp"

namespace tolvarine {
namespace {

TolvarineError failed(std::string text) { return TolvarineError::decompression_failed(std::move(text)); }
TolvarineError refused(std::string text) { return TolvarineError::unsupported_configuration(std::move(text)); }


// The header's CRC sits in bytes 12 to 15, inside the range it covers. Both sides pass this
// position to crc32_of, because the writer computes the sum while the field is still zero and the
// reader when it is filled.
constexpr std::size_t kHeaderChecksumAt = 12;

// An empty list gives -1, which stands for no bound, since encode_block takes only values of 0 and
// up as bounds. A single value serves all channels. A longer list is indexed directly, so its
// length must have been checked against the channel count first.
double pick(const std::vector<double>& v, std::size_t channel) {
  if (v.empty()) return -1.0;
  return v.size() == 1 ? v[0] : v[channel];
}

template <typename T>
Result<ByteBuffer> encode_block(std::span<const T> x, std::size_t channel, const BlockCoding& coding,
                                unsigned threads) {
  const double tolerance = pick(coding.tolerance, channel), rms = pick(coding.rms_tolerance, channel);
  // One bound is enough to choose the error-bounded encoder; the other is then passed as -1. A
  // bound of 0 counts as set. The configured scale is used only when neither is set.
  if (tolerance >= 0 || rms >= 0) {
    WithinOptions o;
    o.tolerance = tolerance;
    o.rms_tolerance = rms;
    o.mode = coding.mode;
    o.method = coding.method;
    o.threads = threads;
    auto r = compress_within(x, o);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(r->stream);
  }
  return compress2(x, coding.method, coding.scale, threads);
}

template <typename T>
Result<ByteBuffer> compress_frames_checked(std::span<const T> samples, std::size_t channels,
                                           const BlockCoding& coding, const FrameOptions& o) {
  if (channels < 1 || channels > kMaxChannels)
    return std::unexpected(refused("Channels must number 1 to " + std::to_string(kMaxChannels) + ", not " +
                                   std::to_string(channels)));
  if (samples.empty() || samples.size() % channels != 0)
    return std::unexpected(refused("Can't compress empty data"));
  // Makes the direct indexing in pick valid: after this a list is empty, has one value, or has one
  // for each channel.
  for (const auto* v : {&coding.tolerance, &coding.rms_tolerance})
    if (v->size() > 1 && v->size() != channels)
      return std::unexpected(refused("A bound per channel needs " + std::to_string(channels) + " values, not " +
                                     std::to_string(v->size())));
  // Written as a negation so that NaN, for which every comparison is false, is refused as well. 0
  // passes and means that no rate was given.
  if (!(o.sample_rate >= 0) || !std::isfinite(o.sample_rate))
    return std::unexpected(refused("The sample rate must be finite and positive"));
  const std::size_t n = samples.size() / channels;
  const std::size_t frame = o.frame_size ? o.frame_size : kDefaultFrameSize;
  // Rounds up without adding n and frame, which could overflow for a very large frame size. For n
  // = 10 and frame = 4 it gives 9 / 4 + 1 = 3 frames, of 4, 4 and 2 samples.
  const std::size_t frames = (n - 1) / frame + 1;
  // The result is then a plain version-2 stream without index or footer, which parse_frames
  // recognises by its zero flag byte. A sample rate forces the framed form, because it is stored
  // in the framed header.
  if (channels == 1 && frames == 1 && o.sample_rate == 0)
    return encode_block(samples, 0, coding, o.threads);  // a single-frame stream: nothing to add

  const std::size_t count = channels * frames;
  std::vector<Result<ByteBuffer>> blocks(count);
  run_each(count, std::max(o.threads, 1u), [&](std::size_t i) {
    // Blocks are ordered by frame, then by channel within the frame, while the samples lie channel
    // after channel. With 2 channels of 10 samples and frames of 4, i = 5 is channel 1, frame 2:
    // it starts at sample 1 * 10 + 8 = 18 and has 2 samples.
    const std::size_t c = i % channels, k = i / channels;
    const std::size_t first = k * frame, length = std::min(frame, n - first);
    try {
      // One thread for each block, since the blocks themselves already run in parallel. Exceptions
      // have to be caught in here because a job of run_each may not throw.
      blocks[i] = encode_block(samples.subspan(c * n + first, length), c, coding, 1);
    } catch (...) {
      blocks[i] = std::unexpected(TolvarineError::out_of_memory(length));
    }
  });
  // The exact final size: header, index (4 bytes of magic, two 64-bit counts, 8 bytes for each
  // offset, a 4-byte CRC) and footer, with the block sizes added below. The writes that follow
  // rely on it and do not grow the buffer.
  std::size_t total = kFramedHeaderSize + 4 + 16 + 8 * count + 4 + kFooterSize;
  for (auto& b : blocks) {
    // Blocks finish in no fixed order, but the error returned is that of the lowest failing index.
    if (!b) return std::unexpected(std::move(b.error()));
    total += b->size();
  }
  ByteBuffer out;
  if (!try_resize(out, total)) return std::unexpected(TolvarineError::out_of_memory(total));
  std::uint8_t* p = out.data();
  // Bytes that no field below sets must be zero, not leftovers, because the checksum covers them
  // too.
  std::fill(p, p + kFramedHeaderSize, std::uint8_t{0});
  std::copy(kMagic.begin(), kMagic.end(), p);
  p[4] = kVersion2;
  p[5] = std::is_same_v<T, float> ? kSourceFloat32 : kSourceFloat64;
  p[6] = kFlagFramed;
  store_le32(p + 8, static_cast<std::uint32_t>(channels));
  // The nominal frame size, even if the signal is shorter. The reader needs it to find a sample's
  // frame and works out the length of the last frame itself.
  store_le64(p + 16, frame);
  store_le64(p + 24, std::bit_cast<std::uint64_t>(o.sample_rate));
  // Has to come after all the other header fields, since it covers them.
  store_le32(p + kHeaderChecksumAt, crc32_of(std::span<const std::uint8_t>(p, kFramedHeaderSize), kHeaderChecksumAt));
  std::size_t at = kFramedHeaderSize;
  std::vector<std::uint64_t> offsets(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Offsets count from the start of the whole stream, not from the end of the header.
    offsets[i] = at;
    std::copy(blocks[i]->begin(), blocks[i]->end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    at += blocks[i]->size();
    // Puts an empty buffer in place of the block just copied, so finished blocks are not held
    // until the end.
    blocks[i] = ByteBuffer{};
  }
  const std::size_t index = at;
  std::copy(kIndexMagic.begin(), kIndexMagic.end(), p + at);
  store_le64(p + at + 4, n);
  store_le64(p + at + 12, count);
  at += 20;
  for (const std::uint64_t off : offsets) store_le64(p + at, off), at += 8;
  // Covers the index from its magic through the last offset, but neither this CRC nor the footer.
  store_le32(p + at, crc32_of(std::span<const std::uint8_t>(p + index, at - index)));
  at += 4;
  store_le64(p + at, index);
  store_le32(p + at + 8, 0);
  std::copy(kFooterMagic.begin(), kFooterMagic.end(), p + at + 12);
  return out;
}

// A parsed framed stream: its facts and where each block lies.
struct Frames {
  StreamInfo info;
  // The extra last entry makes block i end at offsets[i + 1] for the last block too. A plain
  // stream has the two entries 0 and its size.
  std::vector<std::uint64_t> offsets;  // block k * channels + c, then the index's offset
};

Result<Frames> parse_frames(std::span<const std::uint8_t> s) {
  Frames f;
  StreamInfo& info = f.info;
  // The length check protects the reads of bytes 5 and 6, the source type and the flags.
  if (!is_version2(s) || s.size() < 7) return std::unexpected(failed("Not a version-2 stream"));
  info.source = s[5];
  // A plain stream is presented as a single frame as long as the signal, so window_checked can
  // treat both forms alike. Its size comes from the parsed stream, not from the number of bytes
  // given.
  if (s[6] == 0) {
    auto parsed = parse_stream2(s);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    info.samples = info.frame_size = static_cast<std::size_t>(parsed->header.sample_count);
    info.size = parsed->size;
    f.offsets = {0, info.size};
    return f;
  }
  if (s[6] != kFlagFramed) return std::unexpected(failed("Unknown stream flags " + std::to_string(s[6])));
  // 24 bytes are the smallest index: magic, two counts and CRC with no offsets. This also keeps
  // the subtractions from s.size() below from wrapping around.
  if (s.size() < kFramedHeaderSize + 24 + kFooterSize)
    return std::unexpected(failed("A framed stream needs at least " + std::to_string(kFramedHeaderSize + 24 + kFooterSize) +
                                  " bytes, but it was " + std::to_string(s.size())));
  const std::uint8_t* p = s.data();
  if (load_le32(p + kHeaderChecksumAt) != crc32_of(s.first(kFramedHeaderSize), kHeaderChecksumAt))
    return std::unexpected(failed("Checksum mismatch: the stream's header is damaged"));
  info.framed = true;
  if (info.source != kSourceFloat32 && info.source != kSourceFloat64)
    return std::unexpected(failed("Unknown source type " + std::to_string(info.source)));
  info.channels = load_le32(p + 8);
  // Clamped before the cast so that the value fits size_t. The range check below reads the raw
  // field again, so an oversized value is still refused.
  info.frame_size = static_cast<std::size_t>(std::min<std::uint64_t>(load_le64(p + 16), kMaxSamples));
  info.sample_rate = std::bit_cast<double>(load_le64(p + 24));
  if (info.channels < 1 || info.channels > kMaxChannels || load_le64(p + 16) < 1 ||
      load_le64(p + 16) > kMaxSamples || !(info.sample_rate >= 0) || !std::isfinite(info.sample_rate))
    return std::unexpected(failed("Invalid channels, frame size or sample rate in the header"));
  // The footer ends the bytes given; it says where the index is.
  const std::uint8_t* foot = p + s.size() - kFooterSize;
  if (!std::equal(kFooterMagic.begin(), kFooterMagic.end(), foot + 12))
    return std::unexpected(failed("Stream truncated: no footer at its end"));
  const std::uint64_t index = load_le64(foot);
  // The upper limit leaves room for an index without offsets before the footer, so the magic and
  // both counts can be read.
  if (index < kFramedHeaderSize || index > s.size() - kFooterSize - 24)
    return std::unexpected(failed("Index out of range"));
  const std::uint8_t* x = p + index;
  if (!std::equal(kIndexMagic.begin(), kIndexMagic.end(), x)) return std::unexpected(failed("Index damaged"));
  const std::uint64_t n = load_le64(x + 4), count = load_le64(x + 12);
  // How many offsets fit between the counts and the CRC. Comparing count with it first keeps 8 *
  // count from overflowing in the second test, which then demands that the index end exactly where
  // the footer begins. Six offsets, for instance, make an index of 20 + 48 + 4 = 72 bytes.
  const std::uint64_t room = (s.size() - kFooterSize - index - 24) / 8;
  if (count > room || index + 20 + 8 * count + 4 + kFooterSize != s.size())
    return std::unexpected(failed("Index damaged"));
  if (load_le32(x + 20 + 8 * count) != crc32_of(s.subspan(static_cast<std::size_t>(index), 20 + 8 * count)))
    return std::unexpected(failed("Checksum mismatch: the stream's index is damaged"));
  if (n < 1 || n > kMaxSamples) return std::unexpected(failed("Invalid sample count in the index"));
  info.samples = static_cast<std::size_t>(n);
  // The frame count is not stored but derived, by the same rounding up as in the writer; the
  // number of offsets must agree with it.
  info.frames = (info.samples - 1) / info.frame_size + 1;
  if (count != std::uint64_t{info.frames} * info.channels) return std::unexpected(failed("Index damaged"));
  info.size = s.size();
  f.offsets.resize(count + 1);
  // One below the first position a block can have, so the strict comparison accepts an offset
  // equal to kFramedHeaderSize. After that each offset must be larger than the one before.
  std::uint64_t previous = kFramedHeaderSize - 1;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t off = load_le64(x + 20 + 8 * i);
    if (off <= previous || off + kHeaderSize2 > index) return std::unexpected(failed("Index damaged"));
    f.offsets[i] = previous = off;
  }
  f.offsets[count] = index;
  return f;
}

template <typename Out>
Result<void> window_checked(std::span<const std::uint8_t> stream, std::size_t start, std::size_t stop,
                            std::span<const std::size_t> wanted, std::span<Out> out, unsigned threads) {
  auto parsed = parse_frames(stream);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const Frames& f = *parsed;
  const StreamInfo& info = f.info;
  // The window is half open, start included and stop not. An empty window is valid and returns
  // further down, after the channels and the output size have been checked.
  if (start > stop || stop > info.samples)
    return std::unexpected(failed("The window " + std::to_string(start) + ".." + std::to_string(stop) +
                                  " is not within the stream's " + std::to_string(info.samples) + " samples"));
  // No wanted channels means all of them. Otherwise the output follows the order given, and a
  // channel named twice is decoded twice, each time into its own stretch.
  std::vector<std::size_t> channels(wanted.begin(), wanted.end());
  if (channels.empty())
    for (std::size_t c = 0; c < info.channels; ++c) channels.push_back(c);
  for (const std::size_t c : channels)
    if (c >= info.channels)
      return std::unexpected(failed("Channel " + std::to_string(c) + " is not in the stream's " +
                                    std::to_string(info.channels)));
  const std::size_t width = stop - start;
  if (out.size() != channels.size() * width)
    return std::unexpected(failed("Output holds " + std::to_string(out.size()) + " samples, but the window has " +
                                  std::to_string(channels.size() * width)));
  if (width == 0) return {};
  // The frames that hold the first and the last wanted sample. For start = 5, stop = 10 and frames
  // of 4 these are 1 and 2. The early return for a zero width keeps stop - 1 from wrapping.
  const std::size_t first = start / info.frame_size, last = (stop - 1) / info.frame_size;
  const std::size_t per_channel = last - first + 1;
  const std::size_t jobs = per_channel * channels.size();
  std::vector<Result<void>> results(jobs);
  // A single block may use all the threads inside its decoder; with several blocks the threads are
  // spread over the blocks instead.
  const unsigned inner = jobs == 1 ? threads : 1;
  run_each(jobs, std::max(threads, 1u), [&](std::size_t j) {
    // Jobs run through the frames of one wanted channel before the next. With 2 frames for each
    // channel and first = 1, j = 3 is the second wanted channel and frame 2.
    const std::size_t ci = j / per_channel, k = first + j % per_channel, c = channels[ci];
    const std::size_t begin = k * info.frame_size, length = std::min(info.frame_size, info.samples - begin);
    const std::size_t block = info.framed ? k * info.channels + c : 0;
    const auto bytes = stream.subspan(static_cast<std::size_t>(f.offsets[block]),
                                      static_cast<std::size_t>(f.offsets[block + 1] - f.offsets[block]));
    const std::size_t from = std::max(start, begin), to = std::min(stop, begin + length);
    // Each job writes only its own stretch of `out`, so the threads need no lock. For the window
    // 5..10 of a 10-sample signal with frames of 4, frame 1 fills target positions 0 to 2 and
    // frame 2 positions 3 and 4.
    Out* target = out.data() + ci * width + (from - start);
    // Errors from a framed stream get the frame and channel in front and come back as
    // decompression failures, whatever their kind was; those of a plain stream pass unchanged.
    auto named = [&](const TolvarineError& e) {
      return info.framed ? failed("Frame " + std::to_string(k) + " of channel " + std::to_string(c) + ": " +
                                  (e.kind() == TolvarineError::Kind::DecompressionFailed ? e.text() : e.to_string()))
                         : e;
    };
    try {
      const auto h = parse_header2(bytes);
      // Compares only when the block's header parses. If it does not, decompress2_into below is
      // left to report the error.
      if (h && h->source != info.source) {
        results[j] = std::unexpected(named(failed("its source type differs from the stream's")));
        return;
      }
      Result<void> r;
      // A block wholly inside the window is decoded straight into the output. One cut by the
      // window's edge is decoded in full to a temporary buffer first, and then the wanted part is
      // copied.
      if (from == begin && to == begin + length) {
        r = decompress2_into(bytes, std::span<Out>(target, length), inner);
      } else {
        std::vector<Out> whole(length);
        r = decompress2_into(bytes, std::span<Out>(whole), inner);
        if (r) std::copy(whole.begin() + static_cast<std::ptrdiff_t>(from - begin),
                         whole.begin() + static_cast<std::ptrdiff_t>(to - begin), target);
      }
      results[j] = r ? r : std::unexpected(named(r.error()));
    } catch (...) {
      results[j] = std::unexpected(TolvarineError::out_of_memory(length));
    }
  });
  // Returns the first error in job order. The other jobs have run regardless, so `out` may already
  // hold part of the window when this fails.
  for (auto& r : results)
    if (!r) return r;
  return {};
}

}  // namespace

Result<ByteBuffer> compress_frames(std::span<const float> samples, std::size_t channels, const BlockCoding& coding,
                                   const FrameOptions& options) {
  try {
    // The jobs catch their own exceptions, so what arrives here comes from the code around them,
    // such as the vectors of blocks and offsets.
    return compress_frames_checked(samples, channels, coding, options);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TolvarineError::out_of_memory(samples.size()));
  }
}

Result<ByteBuffer> compress_frames(std::span<const double> samples, std::size_t channels,
                                   const BlockCoding& coding, const FrameOptions& options) {
  try {
    return compress_frames_checked(samples, channels, coding, options);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TolvarineError::out_of_memory(samples.size()));
  }
}

Result<StreamInfo> stream_info(std::span<const std::uint8_t> stream) {
  try {
    // For a framed stream this reads the header, footer and index only. No block is decoded, so
    // success says nothing about damage inside the blocks.
    auto f = parse_frames(stream);
    if (!f) return std::unexpected(std::move(f.error()));
    return f->info;
  } catch (const std::bad_alloc&) {
    return std::unexpected(TolvarineError::out_of_memory(stream.size()));
  }
}

Result<void> decompress_window(std::span<const std::uint8_t> stream, std::size_t start, std::size_t stop,
                               std::span<const std::size_t> channels, std::span<float> out, unsigned threads) {
  try {
    // Every call parses the header and index again, as no state is kept between calls.
    return window_checked(stream, start, stop, channels, out, threads);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TolvarineError::out_of_memory(stream.size()));
  }
}

Result<void> decompress_window(std::span<const std::uint8_t> stream, std::size_t start, std::size_t stop,
                               std::span<const std::size_t> channels, std::span<double> out, unsigned threads) {
  try {
    return window_checked(stream, start, stop, channels, out, threads);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TolvarineError::out_of_memory(stream.size()));
  }
}

}  // namespace tolvarine
