/*
 * Splits a signal of one or more channels into frames, codes each channel's share of a frame as a
 * self-contained version-2 block, and reads windows back without decoding the rest. A framed
 * stream is a fixed header, the blocks frame by frame with the channels in order inside each
 * frame, then an index of block offsets and a footer that locates the index. Reading starts from
 * the footer, which leads to the index and so to a FrameLayout; the window functions turn that
 * layout into byte ranges and decoding jobs. When the index is lost, recovery rebuilds the same
 * layout by walking the blocks from the header on. A short single-channel signal with no sample
 * rate skips the framing and is stored as one bare block, which the readers present as a layout
 * with one entry.
 */
#include "src/v2/frames.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <new>
#include <string>
#include <type_traits>

#include "src/common/format.hpp"
#include "src/common/samples.hpp"
#include "src/common/varint.hpp"
#include "src/v2/codec.hpp"
#include "src/v2/predict.hpp"
#include "src/v2/stream_header.hpp"
#include "src/common/parallel.hpp"
#include "src/common/samples.hpp"

namespace tolvarine {
namespace {

std::string frame_size_refusal(std::size_t frame) {
  return "The frame size must be between " + std::to_string(kMinFrameSize) + " and " + std::to_string(kMaxSamples) +
         " samples, but it was " + std::to_string(frame);
}

// The writing side reports bad arguments with this kind, and encode_blocks_checked tests for the
// same kind before it puts a channel's name in front of the message.
TolvarineError refused(std::string text) { return TolvarineError::unsupported_configuration(std::move(text)); }


constexpr std::size_t kHeaderChecksumAt = 12;
// Bounds the section length block_end accepts while walking a damaged stream. With three sections
// of at most 2^40 bytes each, adding them to a position in the stream stays far below the 64-bit
// limit.
constexpr std::uint64_t kMaxBlockBytes = std::uint64_t{1} << 40;

// The bound for one channel: -1 (no bound, since bounds count only from 0 up) for an empty list,
// the single value shared by the channels, or the channel's own. The index is not checked here, so
// check_channels has to accept the list first.
double pick(const std::vector<double>& v, std::size_t channel) {
  if (v.empty()) return -1.0;
  return v.size() == 1 ? v[0] : v[channel];
}

// Codes one channel's samples of one frame as a complete stream of its own. With neither bound
// set, floating-point samples go to the plain encoder at the coding's scale and integers to the
// bounded one; with a bound set, both take the bounded one.
template <typename T>
Result<ByteBuffer> encode_block(std::span<const T> x, std::size_t channel, const BlockCoding& coding,
                                unsigned threads) {
  const double tolerance = pick(coding.tolerance, channel), rms = pick(coding.rms_tolerance, channel);
  const bool bounded = tolerance >= 0 || rms >= 0;
  if constexpr (std::is_floating_point_v<T>) {
    if (!bounded) return compress2(x, coding.method, coding.scale, threads);
  }
  WithinOptions o;
  o.tolerance = bounded ? tolerance : 0;  // integers with no bound are kept exactly
  // -1 keeps the RMS bound switched off when the tolerance of 0 above was filled in here and not
  // asked for by the caller.
  o.rms_tolerance = bounded ? rms : -1;
  o.mode = coding.mode;
  o.method = coding.method;
  o.threads = threads;
  auto r = compress_within(x, o);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->stream);
}

// Run before anything divides by the channel count or looks up a bound per channel. A list of
// bounds may be empty, hold one value for the channels to share, or hold exactly one per channel.
Result<void> check_channels(std::size_t channels, const BlockCoding& coding) {
  if (channels < 1 || channels > kMaxChannels)
    return std::unexpected(refused("Channels must number 1 to " + std::to_string(kMaxChannels) + ", not " +
                                   std::to_string(channels)));
  for (const auto* v : {&coding.tolerance, &coding.rms_tolerance})
    if (v->size() > 1 && v->size() != channels)
      return std::unexpected(refused("A bound per channel needs " + std::to_string(channels) + " values, not " +
                                     std::to_string(v->size())));
  return {};
}

// Samples arrive channel after channel, n of each, while the blocks come back frame by frame with
// the channels in order inside a frame. The index, the window reader and recovery all count on
// that block order.
template <typename T>
Result<std::vector<ByteBuffer>> encode_blocks_checked(std::span<const T> samples, std::size_t channels,
                                                      std::size_t frame, const BlockCoding& coding, unsigned threads) {
  if (auto ok = check_channels(channels, coding); !ok) return std::unexpected(std::move(ok.error()));
  if (samples.empty() || samples.size() % channels != 0)
    return std::unexpected(refused("Can't compress empty data"));
  if (frame < kMinFrameSize || frame > kMaxSamples) return std::unexpected(refused(frame_size_refusal(frame)));
  const std::size_t n = samples.size() / channels;
  // Rounds the number of frames up: 2500 samples a channel in frames of 1000 give 2499 / 1000 + 1
  // = 3 frames, of 1000, 1000 and 500 samples. The emptiness check above keeps n - 1 from
  // wrapping.
  const std::size_t count = channels * ((n - 1) / frame + 1);
  std::vector<Result<ByteBuffer>> blocks(count);
  // Each job writes just its own slot of the presized vector, so the workers need no lock and the
  // order they finish in does not matter.
  run_each(count, std::max(threads, 1u), [&](std::size_t i) {
    // Block i belongs to channel i % channels of frame i / channels: with 2 channels, block 7 is
    // channel 1 of frame 3.
    const std::size_t c = i % channels, k = i / channels;
    const std::size_t first = k * frame, length = std::min(frame, n - first);
    // The threads are already spent on separate blocks, so each block is coded with one.
    blocks[i] = guarded(length, [&] { return encode_block(samples.subspan(c * n + first, length), c, coding, 1); });
  });
  std::vector<ByteBuffer> out;
  out.reserve(count);
  // Results are gathered in block order, so when several blocks fail the error returned is that of
  // the lowest-numbered one, whatever the timing of the threads.
  for (std::size_t i = 0; i < count; ++i) {
    auto& b = blocks[i];
    if (!b) {
      // A refusal names its channel when there are several.
      if (channels > 1 && b.error().kind() == TolvarineError::Kind::UnsupportedConfiguration)
        return std::unexpected(refused("Channel " + std::to_string(i % channels) + ": " + b.error().text()));
      return std::unexpected(std::move(b.error()));
    }
    out.push_back(std::move(*b));
  }
  return out;
}

// Lays out the fixed header: magic, version, source, flags and layout bytes, channels at 8,
// checksum at 12, frame size at 16, sample rate at 24. The number of samples is absent because it
// goes in the trailer, which lets a writer emit the header before it knows the length.
ByteBuffer header_bytes(std::uint8_t source, std::size_t channels, std::size_t frame, double sample_rate,
                        bool samples_first = false) {
  ByteBuffer out(kFramedHeaderSize, 0);
  std::uint8_t* p = out.data();
  std::copy(kMagic.begin(), kMagic.end(), p);
  p[4] = kVersion2;
  p[5] = source;
  p[6] = kFlagFramed;
  p[7] = samples_first ? kLayoutSamplesFirst : 0;
  store_le32(p + 8, static_cast<std::uint32_t>(channels));
  store_le64(p + 16, frame);
  store_le64(p + 24, std::bit_cast<std::uint64_t>(sample_rate));
  // Stored last because it covers the fields above. It is computed here with its own four bytes
  // still zero but checked by read_framed_header with them filled in, so both sides must pass the
  // field's position for the two sums to agree.
  store_le32(p + kHeaderChecksumAt, crc32_of(std::span<const std::uint8_t>(p, kFramedHeaderSize), kHeaderChecksumAt));
  return out;
}

// Checks the arguments for a caller that writes a stream piece by piece; compress_frames_checked
// makes the same checks itself and calls header_bytes directly.
Result<ByteBuffer> framed_header_checked(std::uint8_t source, std::size_t channels, std::size_t frame,
                                         double sample_rate, bool samples_first) {
  if (!is_known_source(source)) return std::unexpected(refused("Unknown source type " + std::to_string(source)));
  if (auto ok = check_channels(channels, BlockCoding{}); !ok) return std::unexpected(std::move(ok.error()));
  if (frame < kMinFrameSize || frame > kMaxSamples) return std::unexpected(refused(frame_size_refusal(frame)));
  // Written as a negated comparison so that NaN is refused along with negative rates. A rate of 0
  // passes, and compress_frames_checked treats it as no rate given.
  if (!(sample_rate >= 0) || !std::isfinite(sample_rate))
    return std::unexpected(refused("The sample rate must be finite and positive"));
  return header_bytes(source, channels, frame, sample_rate, samples_first);
}

// Builds the index and the footer in one buffer. The index is its magic, the samples per channel,
// the block count, one offset per block and a checksum: for 3 blocks, 20 + 24 + 4 = 48 bytes. The
// footer follows, and its first eight bytes repeat `index`, the position in the stream where this
// buffer will begin.
ByteBuffer trailer_bytes(std::size_t n, std::span<const std::uint64_t> offsets, std::uint64_t index) {
  const std::size_t count = offsets.size();
  ByteBuffer out(20 + 8 * count + 4 + kFooterSize);
  std::uint8_t* p = out.data();
  std::copy(kIndexMagic.begin(), kIndexMagic.end(), p);
  store_le64(p + 4, n);
  store_le64(p + 12, count);
  std::size_t at = 20;
  for (const std::uint64_t off : offsets) store_le64(p + at, off), at += 8;
  // Covers the index up to this point and not the footer; layout_of checks the footer's position
  // against the sizes it was given instead.
  store_le32(p + at, crc32_of(std::span<const std::uint8_t>(p, at)));
  at += 4;
  store_le64(p + at, index);
  store_le32(p + at + 8, 0);
  std::copy(kFooterMagic.begin(), kFooterMagic.end(), p + at + 12);
  return out;
}

// Builds a whole stream in memory: blocks first, then their offsets, then one output buffer of the
// exact size. The channel check comes first since the lines after it divide by the channel count.
template <typename T>
Result<ByteBuffer> compress_frames_checked(std::span<const T> samples, std::size_t channels,
                                           const BlockCoding& coding, const FrameOptions& o) {
  if (auto ok = check_channels(channels, coding); !ok) return std::unexpected(std::move(ok.error()));
  if (samples.empty() || samples.size() % channels != 0)
    return std::unexpected(refused("Can't compress empty data"));
  if (!(o.sample_rate >= 0) || !std::isfinite(o.sample_rate))
    return std::unexpected(refused("The sample rate must be finite and positive"));
  const std::size_t n = samples.size() / channels;
  // A frame size of 0 asks for the default.
  const std::size_t frame = o.frame_size ? o.frame_size : kDefaultFrameSize;
  if (frame < kMinFrameSize || frame > kMaxSamples) return std::unexpected(refused(frame_size_refusal(frame)));
  const std::size_t frames = (n - 1) / frame + 1;
  // A bare block has no field for a sample rate or a channel count, so any rate other than 0, a
  // second channel or a second frame makes framing necessary. With just one block to code, it gets
  // the caller's full thread count.
  if (channels == 1 && frames == 1 && o.sample_rate == 0)
    return encode_block(samples, 0, coding, o.threads);  // a single-frame stream: nothing to add

  auto blocks = encode_blocks_checked(samples, channels, frame, coding, o.threads);
  if (!blocks) return std::unexpected(std::move(blocks.error()));
  std::vector<std::uint64_t> offsets(blocks->size());
  std::uint64_t at = kFramedHeaderSize;
  // Blocks follow the header without gaps. After blocks of 100 and 80 bytes, the offsets are the
  // header size and the header size + 100, and `at` is left at the header size + 180, where the
  // index begins.
  for (std::size_t i = 0; i < blocks->size(); ++i) offsets[i] = at, at += (*blocks)[i].size();
  const ByteBuffer head = header_bytes(kSourceOf<T>, channels, frame, o.sample_rate, o.samples_first);
  const ByteBuffer tail = trailer_bytes(n, offsets, at);
  const std::size_t total = static_cast<std::size_t>(at) + tail.size();
  ByteBuffer out;
  if (!try_resize(out, total)) return std::unexpected(TolvarineError::out_of_memory(total));
  auto p = std::copy(head.begin(), head.end(), out.begin());
  for (ByteBuffer& b : *blocks) {
    p = std::copy(b.begin(), b.end(), p);
    // Gives up each block's memory as soon as it is copied, so the coded bytes are not held twice
    // until the end.
    b = ByteBuffer{};
  }
  std::copy(tail.begin(), tail.end(), p);
  return out;
}

// The header, an index with no entries (20 bytes of fields and a 4-byte checksum) and the footer.
// Sizes are compared with this first, so that the subtractions in index_at and layout_of cannot
// wrap.
constexpr std::size_t kSmallestFramed = kFramedHeaderSize + 24 + kFooterSize;

// Reads the index's position from the last kFooterSize bytes alone; `size` is that of the whole
// stream. The position must lie after the header and leave room for at least an empty index and
// the footer.
Result<std::uint64_t> index_at(std::span<const std::uint8_t> footer, std::uint64_t size) {
  if (size < kSmallestFramed || footer.size() != kFooterSize)
    return std::unexpected(failed("A framed stream needs at least " + std::to_string(kSmallestFramed) +
                                  " bytes, but it was " + std::to_string(size)));
  // The footer ends the bytes given; it says where the index is.
  if (!std::equal(kFooterMagic.begin(), kFooterMagic.end(), footer.data() + 12))
    return std::unexpected(failed("Stream truncated: no footer at its end"));
  const std::uint64_t index = load_le64(footer.data());
  if (index < kFramedHeaderSize || index > size - kFooterSize - 24) return std::unexpected(failed("Index out of range"));
  return index;
}

// The facts of a framed stream's header (its first kFramedHeaderSize bytes).
Result<void> read_framed_header(std::span<const std::uint8_t> head, StreamInfo& info) {
  if (head.size() < kFramedHeaderSize || !is_version2(head)) return std::unexpected(failed("Not a version-2 stream"));
  const std::uint8_t* p = head.data();
  // Compared as a whole byte, so a stream with any other flag set is refused and not read as if
  // that flag meant nothing.
  if (p[6] != kFlagFramed) return std::unexpected(failed("Unknown stream flags " + std::to_string(p[6])));
  if (load_le32(p + kHeaderChecksumAt) != crc32_of(head.first(kFramedHeaderSize), kHeaderChecksumAt))
    return std::unexpected(failed("Checksum mismatch: the stream's header is damaged"));
  info.framed = true;
  info.source = p[5];
  if (!is_known_source(info.source))
    return std::unexpected(failed("Unknown source type " + std::to_string(info.source)));
  info.channels = load_le32(p + 8);
  // Clamped before narrowing, so a huge declared value cannot lose its high bits where size_t is
  // smaller than 64 bits. The clamp would hide an oversized value, which is why the range check
  // below reads the raw field again.
  info.frame_size = static_cast<std::size_t>(std::min<std::uint64_t>(load_le64(p + 16), kMaxSamples));
  info.sample_rate = std::bit_cast<double>(load_le64(p + 24));
  info.samples_first = (p[7] & kLayoutSamplesFirst) != 0;  // its other bits are reserved
  if (info.channels < 1 || info.channels > kMaxChannels || load_le64(p + 16) < 1 ||
      load_le64(p + 16) > kMaxSamples || !(info.sample_rate >= 0) || !std::isfinite(info.sample_rate))
    return std::unexpected(failed("Invalid channels, frame size or sample rate in the header"));
  return {};
}

// Builds the layout from pieces that may have been read separately: the header, the tail from the
// first byte of the index to the end of the stream, and the stream's full size. The count, the
// checksum and the sizes must agree before any offset is used.
Result<FrameLayout> layout_of(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail,
                              std::uint64_t size) {
  FrameLayout f;
  StreamInfo& info = f.info;
  if (auto ok = read_framed_header(head, info); !ok) return std::unexpected(std::move(ok.error()));
  if (size < kSmallestFramed)
    return std::unexpected(failed("A framed stream needs at least " + std::to_string(kSmallestFramed) +
                                  " bytes, but it was " + std::to_string(size)));
  if (tail.size() < 24 + kFooterSize || tail.size() > size - kFramedHeaderSize)
    return std::unexpected(failed("Index out of range"));
  auto at = index_at(tail.last(kFooterSize), size);
  if (!at) return std::unexpected(std::move(at.error()));
  const std::uint64_t index = *at;
  // The footer's index position and the start of the given tail must coincide, otherwise the
  // fields below would be read from the wrong place.
  if (index != size - tail.size()) return std::unexpected(failed("Index out of range"));
  const std::uint8_t* x = tail.data();
  if (!std::equal(kIndexMagic.begin(), kIndexMagic.end(), x)) return std::unexpected(failed("Index damaged"));
  const std::uint64_t n = load_le64(x + 4), count = load_le64(x + 12);
  // Comparing the count with the entries that fit comes before multiplying it. A declared count of
  // 2^61 would make 8 * count wrap to 0 and match the size of an empty index.
  const std::uint64_t room = (tail.size() - kFooterSize - 24) / 8;
  if (count > room || 20 + 8 * count + 4 + kFooterSize != tail.size()) return std::unexpected(failed("Index damaged"));
  if (load_le32(x + 20 + 8 * count) != crc32_of(tail.first(static_cast<std::size_t>(20 + 8 * count))))
    return std::unexpected(failed("Checksum mismatch: the stream's index is damaged"));
  if (n < 1 || n > kMaxSamples) return std::unexpected(failed("Invalid sample count in the index"));
  info.samples = static_cast<std::size_t>(n);
  // The frame count is not stored; it follows from the samples and the frame size by the same
  // rounding up as in the encoder, and the number of offsets must match it.
  info.frames = (info.samples - 1) / info.frame_size + 1;
  if (count != std::uint64_t{info.frames} * info.channels) return std::unexpected(failed("Index damaged"));
  info.size = static_cast<std::size_t>(size);
  // One entry more than there are blocks: block i occupies offsets[i] to offsets[i + 1], and the
  // last entry is where the index starts.
  f.offsets.resize(static_cast<std::size_t>(count) + 1);
  // One below the header's end, so a first block placed directly after the header passes the
  // strict comparison in the loop.
  std::uint64_t previous = kFramedHeaderSize - 1;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t off = load_le64(x + 20 + 8 * i);
    if (off <= previous || off + kHeaderSize2 > index) return std::unexpected(failed("Index damaged"));
    f.offsets[i] = previous = off;
  }
  f.offsets[count] = index;
  return f;
}

// A whole stream's layout; a single-frame stream is one block.
Result<FrameLayout> parse_frames(std::span<const std::uint8_t> s) {
  if (!is_version2(s) || s.size() < 7) return std::unexpected(failed("Not a version-2 stream"));
  // Flags of 0 mark a bare block. Its frame size is set to its whole sample count, so the window
  // code's divisions place any sample in frame 0.
  if (s[6] == 0) {
    FrameLayout f;
    auto parsed = parse_stream2(s);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    f.info.source = s[5];
    f.info.samples = f.info.frame_size = static_cast<std::size_t>(parsed->header.sample_count);
    f.info.size = parsed->size;
    f.offsets = {0, f.info.size};
    return f;
  }
  if (s[6] != kFlagFramed) return std::unexpected(failed("Unknown stream flags " + std::to_string(s[6])));
  if (s.size() < kSmallestFramed)
    return std::unexpected(failed("A framed stream needs at least " + std::to_string(kSmallestFramed) +
                                  " bytes, but it was " + std::to_string(s.size())));
  auto index = index_at(s.last(kFooterSize), s.size());
  if (!index) return std::unexpected(std::move(index.error()));
  // layout_of reads the footer once more from this tail; it has to, as frame_layout also calls it
  // with pieces that never went through here.
  return layout_of(s.first(kFramedHeaderSize), s.subspan(static_cast<std::size_t>(*index)), s.size());
}

// Decodes samples start..stop of the wanted channels, one job per channel and frame. `part` holds
// a stretch of the stream whose first byte is at position `base`. The output holds the channels
// one after another in the order asked for, `width` samples each.
template <typename Out>
Result<void> window_checked(const FrameLayout& f, std::span<const std::uint8_t> part, std::uint64_t base,
                            std::size_t start, std::size_t stop, std::span<const std::size_t> wanted,
                            std::span<Out> out, unsigned threads) {
  const StreamInfo& info = f.info;
  // The layout can come from the caller, so its length is checked against its own facts: a start
  // for each block and one closing end.
  if (f.offsets.size() != (info.framed ? info.frames * info.channels : 1) + 1)
    return std::unexpected(failed("Invalid frame layout"));
  if (start > stop || stop > info.samples)
    return std::unexpected(failed("The window " + std::to_string(start) + ".." + std::to_string(stop) +
                                  " is not within the stream's " + std::to_string(info.samples) + " samples"));
  std::vector<std::size_t> channels(wanted.begin(), wanted.end());
  // An empty list means every channel, in stream order.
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
  // Returns before the divisions below: with stop at 0, stop - 1 would wrap, and a block of no
  // samples has a frame size of 0.
  if (width == 0) return {};
  // With frames of 1000, the window 1500..2500 needs frames 1 and 2, as 1500 / 1000 = 1 and 2499 /
  // 1000 = 2.
  const std::size_t first = start / info.frame_size, last = (stop - 1) / info.frame_size;
  const std::size_t per_channel = last - first + 1;
  // The part must hold every block the window needs.
  for (const std::size_t c : channels)
    for (const std::size_t k : {first, last}) {
      const std::size_t block = info.framed ? k * info.channels + c : 0;
      // Offsets are positions in the whole stream, so `base` is taken off before comparing with
      // the part. Testing only the first and last frames relies on offsets growing from block to
      // block.
      if (f.offsets[block] < base || f.offsets[block + 1] - base > part.size())
        return std::unexpected(failed("The bytes given do not hold frame " + std::to_string(k) + " of channel " +
                                      std::to_string(c)));
    }
  const std::size_t jobs = per_channel * channels.size();
  std::vector<Result<void>> results(jobs);
  // A lone job decodes with all the threads; several jobs take one each, as the threads are then
  // spread over the frames.
  const unsigned inner = jobs == 1 ? threads : 1;
  // Each worker keeps its decoder's memory from one frame to the next.
  std::vector<DecodeScratch> scratch(std::min<std::size_t>(jobs, std::max(threads, 1u)));
  run_each_worker(jobs, std::max(threads, 1u), [&](std::size_t j, std::size_t worker) {
    // Jobs run through the frames of one channel before the next. With 3 frames per channel, job 5
    // is the third frame of the second wanted channel. `ci` is the channel's place in the output
    // and `c` its number in the stream, which differ when a subset is asked for.
    const std::size_t ci = j / per_channel, k = first + j % per_channel, c = channels[ci];
    const std::size_t begin = k * info.frame_size, length = std::min(info.frame_size, info.samples - begin);
    const std::size_t block = info.framed ? k * info.channels + c : 0;
    const auto bytes = part.subspan(static_cast<std::size_t>(f.offsets[block] - base),
                                      static_cast<std::size_t>(f.offsets[block + 1] - f.offsets[block]));
    // The part of this frame inside the window. For 1500..2500 with frames of 1000, frame 1 gives
    // 1500..2000 at place 0 of the channel's output, and frame 2 gives 2000..2500 at place 500.
    const std::size_t from = std::max(start, begin), to = std::min(stop, begin + length);
    Out* target = out.data() + ci * width + (from - start);
    // Puts the frame and channel in front of an error's text. A bare block has neither to name, so
    // its errors pass through unchanged.
    auto named = [&](const TolvarineError& e) {
      return info.framed ? failed("Frame " + std::to_string(k) + " of channel " + std::to_string(c) + ": " +
                                  (e.kind() == TolvarineError::Kind::DecompressionFailed ? e.text() : e.to_string()))
                         : e;
    };
    results[j] = guarded(length, [&]() -> Result<void> {
      // A header that does not parse is not reported here; the two checks are skipped and
      // decompress2_into is left to judge the block.
      const auto h = parse_header2(bytes);
      if (h && h->source != info.source) return std::unexpected(named(failed("its source type differs from the stream's")));
      // Checked before any memory is set aside for the frame: a frame's size
      // is only declared, its block's count is what its bytes back.
      if (h && h->sample_count != length)
        return std::unexpected(named(failed("its block holds " + std::to_string(h->sample_count) +
                                            " samples, but the frame has " + std::to_string(length))));
      Result<void> r;
      // A frame wholly inside the window is decoded straight into the output. One the window cuts
      // is decoded whole into a temporary, and just the wanted stretch is copied, since the output
      // has no room for the rest.
      if (from == begin && to == begin + length) {
        r = decompress2_into(bytes, std::span<Out>(target, length), inner, &scratch[worker]);
      } else {
        // Never zero-filled: the decoder writes every sample it keeps.
        std::vector<Out, DefaultInitAllocator<Out>> whole;
        if (!try_resize(whole, length)) return std::unexpected(TolvarineError::out_of_memory(length));
        r = decompress2_into(bytes, std::span<Out>(whole), inner, &scratch[worker]);
        if (r) std::copy(whole.begin() + static_cast<std::ptrdiff_t>(from - begin),
                         whole.begin() + static_cast<std::ptrdiff_t>(to - begin), target);
      }
      return r ? r : std::unexpected(named(r.error()));
    });
  });
  // The first failure in job order is returned. Other jobs may have written their samples by then,
  // so after an error the output can be partly filled.
  for (auto& r : results)
    if (!r) return r;
  return {};
}


// The largest block a frame of n samples can have: its samples stored as
// they are (float64), with room for the header and sections.
std::uint64_t largest_block(std::uint64_t n) { return 1024 + 10 * n + n / 8; }

// Where a block that starts at `at` ends, from its header and its sections'
// lengths (read piece by piece), or why it has no end: its bytes stop before
// that, or its header or a section's length does not parse.
struct BlockEnd {
  // Meaningful only while `stop` is null; it is left at 0 otherwise.
  std::uint64_t end = 0;
  const char* stop = nullptr;  // set when the block has no end
};

// Steps over the block's header and its three sections by their declared lengths, without reading
// the contents. A failed read is returned as an error, while missing or unreadable bytes become a
// `stop` text, because recovery treats those as the place to end and not as a failure.
Result<BlockEnd> block_end(const ReadAt& read, std::uint64_t at) {
  std::array<std::uint8_t, kHeaderSize2> head{};
  auto got = read(at, head);
  if (!got) return std::unexpected(std::move(got.error()));
  if (*got < head.size()) return BlockEnd{0, "a block cut short"};
  if (!parse_header2(head)) return BlockEnd{0, "a damaged block"};
  std::uint64_t cursor = at + kHeaderSize2;
  for (int section = 0; section < 3; ++section) {
    std::array<std::uint8_t, 11> prefix{};  // the coder byte and a LEB128 length
    got = read(cursor, prefix);
    if (!got) return std::unexpected(std::move(got.error()));
    // Starts past the coder byte, and read_varint moves it past the length. A section of 300 bytes
    // has a two-byte length, so k ends at 3 and the cursor advances by 303.
    std::uint64_t k = 1;
    const auto length = read_varint(std::span<const std::uint8_t>(prefix.data(), *got), k);
    // A length that does not parse is put down to truncation when fewer than 11 bytes could be
    // read, and to damage when the full prefix was there.
    if (!length) return BlockEnd{0, *got < prefix.size() ? "a block cut short" : "a damaged block"};
    if (*length > kMaxBlockBytes) return BlockEnd{0, "a damaged block"};
    cursor += k + *length;
  }
  return BlockEnd{cursor, nullptr};
}

// Rebuilds a layout without the index by accepting blocks in order until one is missing, cut short
// or damaged. Only frames with a block for each channel are kept, so the result can be decoded
// like any other layout. Running out of good blocks is a normal end, explained in `stopped`; it is
// an error only when no frame is complete.
Result<Recovered> recover_checked(const ReadAt& read) {
  std::array<std::uint8_t, kFramedHeaderSize> head{};
  auto got = read(0, head);
  if (!got) return std::unexpected(std::move(got.error()));
  Recovered r;
  StreamInfo& info = r.layout.info;
  if (*got < head.size() || !is_version2(head))
    return std::unexpected(failed("Not a framed version-2 stream: nothing to recover"));
  if (head[6] != kFlagFramed)
    return std::unexpected(failed("Not a framed stream: a single-frame stream has no frames to recover"));
  if (auto ok = read_framed_header(head, info); !ok) return std::unexpected(std::move(ok.error()));
  info.frames = 0;
  // Bounds what one block may occupy, from the header's frame size: for 1000 samples, 1024 + 10000
  // + 125 = 11149 bytes. A longer declared block is taken as damage before any memory is set aside
  // for it.
  const std::uint64_t limit = largest_block(info.frame_size);
  std::vector<std::uint64_t>& offsets = r.layout.offsets;
  ByteBuffer block;  // filled by the read, never cleared first
  std::uint64_t at = kFramedHeaderSize;
  std::size_t in_frame = 0, frame_samples = 0;  // blocks of the frame being read, and its length
  r.stopped = "the end of the bytes";
  for (;;) {
    std::array<std::uint8_t, 4> magic{};
    got = read(at, magic);
    if (!got) return std::unexpected(std::move(got.error()));
    // Nothing left at a block boundary is the plain end, and `stopped` keeps the text set above.
    // One to three stray bytes go on to block_end, which reports a block cut short.
    if (*got == 0) break;
    if (*got == magic.size() && std::equal(kIndexMagic.begin(), kIndexMagic.end(), magic.begin())) {
      r.stopped = "the stream's index";
      break;
    }
    auto end = block_end(read, at);
    if (!end) return std::unexpected(std::move(end.error()));
    if (end->stop) {
      r.stopped = end->stop;
      break;
    }
    if (end->end - at > limit) {
      r.stopped = "a damaged block";
      break;
    }
    // Its last byte is read before the block is: what is set aside follows
    // the bytes present, never a length the block only declares.
    std::array<std::uint8_t, 1> last{};
    got = read(end->end - 1, last);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got < last.size()) {
      r.stopped = "a block cut short";
      break;
    }
    const std::size_t length = static_cast<std::size_t>(end->end - at);
    if (!try_resize(block, length)) return std::unexpected(TolvarineError::out_of_memory(length));
    got = read(at, block);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got < block.size()) {
      r.stopped = "a block cut short";
      break;
    }
    const auto parsed = parse_stream2(block);
    // Every block of a frame holds the frame's samples: all but the last
    // frame are whole, and the last frame ends the stream.
    const bool fits = parsed && checksum_matches(block, *parsed) && parsed->header.source == info.source &&
                      parsed->header.sample_count >= 1 && parsed->header.sample_count <= info.frame_size &&
                      (in_frame == 0 || parsed->header.sample_count == frame_samples);
    // One bad block ends the walk, even if good ones follow: its declared lengths are what would
    // lead to the next block, and they can no longer be relied on.
    if (!fits) {
      r.stopped = "a damaged block";
      break;
    }
    // The first block of a frame sets the length that the frame's other channels must match.
    if (in_frame == 0) frame_samples = static_cast<std::size_t>(parsed->header.sample_count);
    offsets.push_back(at);
    at = end->end;
    // The totals and r.end move forward only when the last channel's block is in, so they describe
    // complete frames at every point where the loop can stop.
    if (++in_frame < info.channels) continue;
    in_frame = 0;
    info.samples += frame_samples;
    ++info.frames;
    r.end = at;
    if (frame_samples < info.frame_size) {
      r.stopped = "the stream's last frame";
      break;
    }
  }
  // With 2 channels and 5 good blocks, 2 frames are complete: the list is cut to 4 starts, and the
  // end appended next makes the 5 entries window_checked expects.
  offsets.resize(info.frames * info.channels);  // the blocks of a frame not complete are dropped
  offsets.push_back(r.end);
  if (info.frames == 0) return std::unexpected(failed("No complete frame to recover: " + r.stopped +
                                                      " at byte " + std::to_string(at)));
  // The size up to the end of the last complete frame, which can be less than the bytes that are
  // present.
  info.size = static_cast<std::size_t>(r.end);
  return r;
}

}  // namespace

// Defines one public overload per sample type, each passing its arguments on to the template
// above.
#define TOLV_COMPRESS_FRAMES(T)                                                                              \
  Result<ByteBuffer> compress_frames(std::span<const T> samples, std::size_t channels, const BlockCoding& coding, \
                                     const FrameOptions& options) {                                             \
    return guarded(samples.size(), [&] { return compress_frames_checked(samples, channels, coding, options); }); \
  }
TOLV_EACH_SAMPLE(TOLV_COMPRESS_FRAMES)
#undef TOLV_COMPRESS_FRAMES

Result<ByteBuffer> framed_header(std::uint8_t source, std::size_t channels, std::size_t frame_size,
                                 double sample_rate, bool samples_first) {
  return guarded(kFramedHeaderSize,
                 [&] { return framed_header_checked(source, channels, frame_size, sample_rate, samples_first); });
}

#define TOLV_ENCODE_BLOCKS(T)                                                                              \
  Result<std::vector<ByteBuffer>> encode_blocks(std::span<const T> samples, std::size_t channels,             \
                                                std::size_t frame_size, const BlockCoding& coding,            \
                                                unsigned threads) {                                           \
    return guarded(samples.size(),                                                                             \
                   [&] { return encode_blocks_checked(samples, channels, frame_size, coding, threads); });     \
  }
TOLV_EACH_SAMPLE(TOLV_ENCODE_BLOCKS)
#undef TOLV_ENCODE_BLOCKS

Result<ByteBuffer> framed_trailer(std::size_t samples, std::span<const std::uint64_t> offsets) {
  return guarded(offsets.size(), [&]() -> Result<ByteBuffer> {
    // The list holds each block's start and, as its last entry, the end of the last block, so one
    // block already needs two entries. The channels and frame size are not known here: the caller
    // must supply as many blocks as they imply, or layout_of will refuse the finished stream.
    if (samples < 1 || samples > kMaxSamples || offsets.size() < 2 || offsets.front() != kFramedHeaderSize)
      return std::unexpected(refused("A framed stream's trailer needs its samples and its blocks' offsets"));
    for (std::size_t i = 1; i < offsets.size(); ++i)
      if (offsets[i] < offsets[i - 1] + kHeaderSize2)
        return std::unexpected(refused("Block offsets must grow by at least a block header"));
    // The last entry is not a block; it is the position of the index, and goes into the footer.
    return trailer_bytes(samples, offsets.first(offsets.size() - 1), offsets.back());
  });
}

Result<StreamInfo> stream_info(std::span<const std::uint8_t> stream) {
  return guarded(stream.size(), [&]() -> Result<StreamInfo> {
    auto f = parse_frames(stream);
    if (!f) return std::unexpected(std::move(f.error()));
    return f->info;
  });
}

// Sums up how the blocks were coded by reading their headers and sections, without decoding
// samples. There is no error to return, so a stream that does not parse, or a lack of memory,
// gives default facts.
BlockFacts block_facts(std::span<const std::uint8_t> stream) {
  try {
    const auto f = parse_frames(stream);
    if (!f) return {};
    BlockFacts facts;
    bool all_predicted = true, on_one_grid = true, all_max = true, all_rms = true;
    for (std::size_t i = 0; i + 1 < f->offsets.size(); ++i) {
      const auto block = parse_stream2(stream.subspan(static_cast<std::size_t>(f->offsets[i]),
                                                      static_cast<std::size_t>(f->offsets[i + 1] - f->offsets[i])));
      if (!block) return {};
      const RecordedBound bound = bound_of(block->header.bound);  // 0 when none is recorded
      double& largest = bound.rms ? facts.rms_tolerance : facts.tolerance;
      // Keeps the loosest bound recorded: blocks held to 0.25 and 0.5 give 0.5, the value that
      // covers both.
      largest = std::max(largest, bound.value);
      all_max = all_max && block->header.bound != 0 && !bound.rms;
      all_rms = all_rms && block->header.bound != 0 && bound.rms;
      if (block->header.predicted) {
        // The residuals' coder and the quantum, from the prediction section.
        const auto p = predicted_facts(block->base.bytes);
        // The coder becomes a bit position in a 32-bit mask below, and shifting by 32 or more
        // would be undefined.
        if (!p || p->coder >= 32 || p->quantum == 0) return {};
        facts.coders |= 1u << p->coder;
        facts.largest_quantum = std::max(facts.largest_quantum, p->quantum);
        const Grid grid = block->header.grid();
        // The first block's step is the one the others are compared with. If that block is not
        // predicted, this is never set, and the step is cleared after the loop anyway.
        if (i == 0) facts.grid_step = grid.any() ? grid.step() : 0.0;
        if (!grid.any() || grid.step() != facts.grid_step) on_one_grid = false;
        continue;
      }
      all_predicted = false;
      facts.coders |= 1u << block->base.coder;
      if (block->corrections.coder != kSectionAbsent) facts.coders |= 1u << block->corrections.coder;
    }
    // A fact is reported only when it holds for the whole stream. One block of another kind, on
    // another grid step or without the same kind of bound resets the matching value to 0.
    if (!all_predicted) facts.largest_quantum = 0;
    if (!all_predicted || !on_one_grid) facts.grid_step = 0;
    if (!all_max) facts.tolerance = 0;
    if (!all_rms) facts.rms_tolerance = 0;
    return facts;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

// Lets a reader that has fetched just the footer learn where the tail for frame_layout begins.
Result<std::uint64_t> index_offset(std::span<const std::uint8_t> footer, std::uint64_t size) {
  return index_at(footer, size);
}

// Finds the one contiguous stretch of bytes that holds the blocks a window needs. Its start serves
// as the `base` for decompress_window on a part.
Result<ByteRange> window_range(const FrameLayout& layout, std::size_t start, std::size_t stop,
                               std::span<const std::size_t> channels) {
  const StreamInfo& info = layout.info;
  if (start > stop || stop > info.samples)
    return std::unexpected(failed("The window " + std::to_string(start) + ".." + std::to_string(stop) +
                                  " is not within the stream's " + std::to_string(info.samples) + " samples"));
  std::size_t low = 0, high = info.channels - 1;
  if (!channels.empty()) {
    const auto [l, h] = std::minmax_element(channels.begin(), channels.end());
    low = *l, high = *h;
  }
  // Checking the highest channel is enough, as the others are no greater.
  if (high >= info.channels)
    return std::unexpected(failed("Channel " + std::to_string(high) + " is not in the stream's " +
                                  std::to_string(info.channels)));
  if (start == stop) return ByteRange{};
  const std::size_t width = info.framed ? info.channels : 1;
  const std::size_t first = info.framed ? start / info.frame_size : 0;
  const std::size_t last = info.framed ? (stop - 1) / info.frame_size : 0;
  // The stretch also takes in unwanted blocks lying between wanted ones. With 3 channels, channel
  // 1 of frames 1 and 2 gives from = 4 and to = 8, so blocks 5 and 6 are fetched as well.
  const std::size_t from = first * width + (info.framed ? low : 0), to = last * width + (info.framed ? high : 0) + 1;
  if (to >= layout.offsets.size()) return std::unexpected(failed("Invalid frame layout"));
  return ByteRange{layout.offsets[from], layout.offsets[to]};
}

Result<Recovered> recover_frames(const ReadAt& read) {
  return guarded(kFramedHeaderSize, [&] { return recover_checked(read); });
}

Result<FrameLayout> frame_layout(std::span<const std::uint8_t> header, std::span<const std::uint8_t> tail,
                                 std::uint64_t size) {
  return guarded(tail.size(), [&] { return layout_of(header, tail, size); });
}

// Two forms for each sample type: one takes the whole stream, parses its layout and decodes with a
// base of 0; the other takes a layout read earlier and just the bytes the window needs, so
// repeated windows do not parse the index again.
#define TOLV_WINDOW(T)                                                                                      \
  Result<void> decompress_window(std::span<const std::uint8_t> stream, std::size_t start, std::size_t stop,     \
                                 std::span<const std::size_t> channels, std::span<T> out, unsigned threads) {   \
    return guarded(stream.size(), [&]() -> Result<void> {                                                       \
      auto f = parse_frames(stream);                                                                            \
      if (!f) return std::unexpected(std::move(f.error()));                                                     \
      return window_checked(*f, stream, 0, start, stop, channels, out, threads);                                \
    });                                                                                                         \
  }                                                                                                             \
  Result<void> decompress_window(const FrameLayout& layout, std::span<const std::uint8_t> part,                 \
                                 std::uint64_t base, std::size_t start, std::size_t stop,                       \
                                 std::span<const std::size_t> channels, std::span<T> out, unsigned threads) {   \
    return guarded(part.size(),                                                                                  \
                   [&] { return window_checked(layout, part, base, start, stop, channels, out, threads); });     \
  }
TOLV_EACH_SAMPLE(TOLV_WINDOW)
#undef TOLV_WINDOW

}  // namespace tolvarine
