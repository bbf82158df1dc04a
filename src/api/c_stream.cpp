// The C API's streaming writer and reader (include/tolvarine/tolvarine.h):
// a framed stream written as its frames fill, and read a window at a time
// from bytes the caller fetches.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "include/tolvarine/tolvarine.h"
#include "src/api/c_shared.hpp"
#include "src/common/bytes.hpp"
#include "src/common/format.hpp"
#include "src/v1/header.hpp"
#include "src/v2/frames.hpp"
#include "src/v2/stream_header.hpp"

using tolvarine::capi::error;

namespace {
constexpr std::size_t kRunSamples = std::size_t{1} << 23;  // what a writer holds at most, beyond one frame a channel
}

// Samples gather in buffer, one planar area per channel; a full run is coded into blocks appended
// to held, and hand_over passes held bytes to the sink or the caller's tolv_out. The header goes
// out with the first samples, the trailer with tolv_writer_end.
struct tolv_writer {
  std::uint8_t source = 0;
  std::size_t width = 0;  // bytes of a sample
  std::size_t channels = 1;
  std::size_t frame = 0;
  std::size_t run = 0;  // samples of every channel coded at once: whole frames, one per thread
  tolvarine::BlockCoding coding;
  unsigned threads = 1;
  double sample_rate = 0;
  // Planar: channel c's samples from c * run. Never cleared: a page costs
  // memory only once samples reach it.
  std::vector<std::uint8_t, tolvarine::DefaultInitAllocator<std::uint8_t>> buffer;
  std::size_t filled = 0;            // samples of every channel in the buffer
  std::size_t samples = 0;           // samples of every channel coded
  // Counts bytes when they are appended to held, not when they are delivered, so block offsets do
  // not depend on how fast the caller drains them.
  std::uint64_t at = 0;              // bytes of the stream so far
  // Start of each block in stream order; tolv_writer_end adds one more entry, the end of the last
  // block.
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint8_t> held;  // bytes not yet handed over, from held_from
  std::size_t held_from = 0;
  tolv_sink sink = nullptr;
  void* user = nullptr;
  // started: the header is in held. ended: the trailer is too, and further end calls just drain.
  // broken: coding, the sink or memory failed part way, and write and end refuse the writer from
  // then on.
  bool started = false, ended = false, broken = false;
};

namespace {

std::size_t append(tolv_writer& w, std::span<const std::uint8_t> bytes) {
  // Storage is reused once everything in it has been handed over; until then the delivered prefix
  // stays and held_from skips it.
  if (w.held_from == w.held.size()) w.held.clear(), w.held_from = 0;
  w.held.insert(w.held.end(), bytes.begin(), bytes.end());
  w.at += bytes.size();
  return 0;
}

// Hands held bytes to the sink or into out: the count still held, or an error.
std::size_t hand_over(tolv_writer& w, tolv_out* out) {
  // A sink takes precedence over out and gets everything in one call. Without a sink, as much as
  // fits is copied to out, and with a null out nothing moves and the held count is returned, so
  // the caller learns how much is waiting.
  const std::size_t left = w.held.size() - w.held_from;
  if (left == 0) return 0;
  if (w.sink) {
    if (w.sink(w.user, w.held.data() + w.held_from, left) != 0) {
      w.broken = true;
      return error(TOLV_ERROR_SINK);
    }
    w.held.clear();
    w.held_from = 0;
    return 0;
  }
  if (!out) return left;
  if (!out->dst && out->size > 0) return error(TOLV_ERROR_ARGUMENT);
  if (out->pos > out->size) return error(TOLV_ERROR_ARGUMENT);
  const std::size_t n = std::min(left, out->size - out->pos);
  if (n) std::memcpy(static_cast<std::uint8_t*>(out->dst) + out->pos, w.held.data() + w.held_from, n);
  out->pos += n;
  w.held_from += n;
  return left - n;
}

std::size_t start(tolv_writer& w, bool interleaved) {
  // The interleaved flag is settled by the layout of the first write that brings samples, and it
  // is set just for more than one channel. Later writes may use the other layout, since the buffer
  // is planar either way.
  const auto head = tolvarine::framed_header(w.source, w.channels, w.frame, w.sample_rate,
                                             interleaved && w.channels > 1);
  if (!head) return error(head.error());
  w.started = true;
  return append(w, *head);
}

// Codes the first `count` samples of every channel in the buffer.
std::size_t code(tolv_writer& w, std::size_t count) {
  return tolvarine::capi::with_type(w.source, [&]<typename T>(T*) -> std::size_t {
    const T* base = reinterpret_cast<const T*>(w.buffer.data());
    std::vector<T> packed;
    std::span<const T> samples(base, w.channels * w.run);
    // Channels lie run samples apart in the buffer, but the encoder gets them back to back. A
    // short last run is therefore packed first: with run 8, count 3 and two channels, channel 1
    // moves from sample 8 to sample 3. A full run has no gaps and is coded in place.
    if (count < w.run) {
      packed.resize(w.channels * count);
      for (std::size_t c = 0; c < w.channels; ++c)
        std::copy_n(base + c * w.run, count, packed.begin() + static_cast<std::ptrdiff_t>(c * count));
      samples = packed;
    }
    const auto blocks = tolvarine::encode_blocks(samples, w.channels, w.frame, w.coding, w.threads);
    if (!blocks) {
      w.broken = true;
      return error(blocks.error());
    }
    for (const auto& b : *blocks) {
      // The offset must be taken before append moves at. With at 100 and blocks of 40 and 25
      // bytes, offsets gains 100 and 140, and at ends at 165.
      w.offsets.push_back(w.at);
      append(w, b);
    }
    T* move = reinterpret_cast<T*>(w.buffer.data());
    const std::size_t rest = w.filled - count;
    for (std::size_t c = 0; c < w.channels; ++c)
      std::copy_n(move + c * w.run + count, rest, move + c * w.run);
    w.filled = rest;
    w.samples += count;
    return 0;
  });
}

}  // namespace

extern "C" {

size_t tolv_writer_create(tolv_writer** writer, int type, size_t channels, const tolv_options* options) {
  if (!writer) return error(TOLV_ERROR_ARGUMENT);
  *writer = nullptr;
  // Defaults apply when options is null; otherwise the caller's struct replaces them whole.
  // Version 2 is required, as the writer produces framed streams.
  tolv_options o;
  tolv_options_init(&o);
  if (options) o = *options;
  if (channels == 0 || channels > tolvarine::kMaxChannels || !tolvarine::capi::valid(o) || o.version != 2 ||
      type < 0 || type > 255 || !tolvarine::is_known_source(static_cast<std::uint8_t>(type)))
    return error(TOLV_ERROR_ARGUMENT);
  try {
    auto w = std::make_unique<tolv_writer>();
    w->source = static_cast<std::uint8_t>(type);
    w->width = tolvarine::capi::with_type(type, []<typename T>(T*) { return sizeof(T); });
    w->channels = channels;
    w->frame = o.frame_size ? o.frame_size : tolvarine::kDefaultFrameSize;
    w->threads = tolvarine::capi::threads_of(o.threads);
    // A frame per thread, but no more than kRunSamples samples held in all.
    const std::size_t fit = kRunSamples / (w->frame * channels);
    // With frames of 2^20 samples, two channels and 16 threads, fit is 2^23 / 2^21 = 4, so a run
    // is 4 frames rather than 16. If one frame of all channels exceeds the limit, fit is 0 and the
    // max still gives a run of one frame.
    const std::size_t frames = std::max<std::size_t>(1, std::min<std::size_t>(w->threads, fit));
    w->run = w->frame * frames;
    w->coding = tolvarine::capi::coding_of(o);
    w->sample_rate = o.sample_rate;
    // The buffer gets its full size here and is not resized later. On failure the unique_ptr frees
    // the writer and *writer stays null.
    if (!tolvarine::try_resize(w->buffer, w->run * channels * w->width)) return error(TOLV_ERROR_MEMORY);
    *writer = w.release();
    return 0;
  } catch (const std::bad_alloc&) {
    return error(TOLV_ERROR_MEMORY);
  }
}

// May be called after writing has begun: bytes already held go to the sink at the next handover.
// The writer keeps user as a plain pointer and passes it back with each call.
size_t tolv_writer_set_sink(tolv_writer* writer, tolv_sink sink, void* user) {
  if (!writer || !sink) return error(TOLV_ERROR_ARGUMENT);
  writer->sink = sink;
  writer->user = user;
  return 0;
}

// samples counts per channel. Returns the bytes still held, 0 when all were delivered, or an error
// code. A call with 0 samples takes no input and just drains held bytes into out.
size_t tolv_writer_write(tolv_writer* w, tolv_out* out, const void* src, size_t samples, int layout) {
  if (!w || w->ended || w->broken || (!src && samples > 0) || (layout != TOLV_PLANAR && layout != TOLV_INTERLEAVED))
    return error(TOLV_ERROR_ARGUMENT);
  try {
    if (!w->started && samples > 0)
      if (const std::size_t r = start(*w, layout == TOLV_INTERLEAVED); tolv_is_error(r)) return r;
    const auto* in = static_cast<const std::uint8_t*>(src);
    std::size_t taken = 0;
    while (taken < samples) {
      // Takes what fits in the run or what is left of the input, whichever is less. With run 100,
      // 70 filled and 250 samples given, the steps are 30, 100, 100 and 20; the first three
      // complete a run and the last 20 wait in the buffer.
      const std::size_t n = std::min(w->run - w->filled, samples - taken);
      for (std::size_t c = 0; c < w->channels; ++c) {
        std::uint8_t* to = w->buffer.data() + (c * w->run + w->filled) * w->width;
        if (layout == TOLV_PLANAR || w->channels == 1) {
          // In planar input channel c starts at c * samples, the length of this call, while in the
          // buffer it starts at c * run. One channel reads the same in both layouts, so it takes
          // this faster path too.
          std::memcpy(to, in + (c * samples + taken) * w->width, n * w->width);
        } else {
          // Gathers every channels-th sample: with two channels, taken 3, i 1 and c 1, input
          // sample 9. Copying bytes means src needs no alignment for its sample type.
          for (std::size_t i = 0; i < n; ++i)
            std::memcpy(to + i * w->width, in + ((taken + i) * w->channels + c) * w->width, w->width);
        }
      }
      w->filled += n;
      taken += n;
      // Coding as soon as the run is full keeps filled below run at the top of the loop, so each
      // pass takes at least one sample.
      if (w->filled == w->run) {
        if (const std::size_t r = code(*w, w->run); tolv_is_error(r)) return r;
        // Each run is handed over as it is coded: held bytes stay at a run's blocks.
        if (const std::size_t r = hand_over(*w, out); tolv_is_error(r)) return r;
      }
    }
    return hand_over(*w, out);
  } catch (const std::bad_alloc&) {
    // Memory may run out between recording an offset and appending its block, so the writer cannot
    // go on from here.
    w->broken = true;
    return error(TOLV_ERROR_MEMORY);
  }
}

// Call it again with fresh room in out while it returns a count above 0: the first successful pass
// codes the remainder and appends the trailer, and later ones just deliver.
size_t tolv_writer_end(tolv_writer* w, tolv_out* out) {
  if (!w || w->broken) return error(TOLV_ERROR_ARGUMENT);
  try {
    if (!w->ended) {
      if (w->filled > 0)
        if (const std::size_t r = code(*w, w->filled); tolv_is_error(r)) return r;
      if (w->samples == 0) return error(TOLV_ERROR_ARGUMENT);  // a stream holds at least one sample
      // Pushed before the trailer is appended, so that it marks the end of the last block.
      w->offsets.push_back(w->at);
      const auto tail = tolvarine::framed_trailer(w->samples, w->offsets);
      if (!tail) return error(tail.error());
      append(*w, *tail);
      w->ended = true;
    }
    return hand_over(*w, out);
  } catch (const std::bad_alloc&) {
    w->broken = true;
    return error(TOLV_ERROR_MEMORY);
  }
}

void tolv_writer_free(tolv_writer* writer) { delete writer; }

}  // extern "C"

// Opens a stream in steps, each asking for one byte range through need_of and taking it in give.
// Framed streams go Head, Footer, Index, Framed; others go Head, Whole, Single. Framed and Single
// are the ready stages, in which windows can be decoded.
struct tolv_reader {
  enum class Stage { Head, Footer, Index, Whole, Framed, Single };
  Stage stage = Stage::Head;
  std::uint64_t size = 0;
  std::uint64_t index = 0;
  // Kept from the first step because frame_layout needs the header together with the index, which
  // arrives two steps later.
  std::vector<std::uint8_t> head;
  tolvarine::FrameLayout layout;  // Framed
  std::vector<std::uint8_t> whole;  // Single: a single-frame or version-1 stream, held whole
  tolvarine::StreamInfo info;
  bool version1 = false;
};

namespace {

void need_of(const tolv_reader& r, unsigned long long& offset, std::size_t& size) {
  using Stage = tolv_reader::Stage;
  offset = 0;
  size = 0;
  switch (r.stage) {
    // A stream shorter than a framed header is asked for entire; give then sees a size other than
    // kFramedHeaderSize and goes on to Whole.
    case Stage::Head: size = static_cast<std::size_t>(std::min<std::uint64_t>(r.size, tolvarine::kFramedHeaderSize)); break;
    case Stage::Footer: offset = r.size - tolvarine::kFooterSize, size = tolvarine::kFooterSize; break;
    // From the index to the end of the stream, footer included: for size 1000 and index 900, the
    // last 100 bytes.
    case Stage::Index: offset = r.index, size = static_cast<std::size_t>(r.size - r.index); break;
    case Stage::Whole: size = static_cast<std::size_t>(r.size); break;
    case Stage::Framed:
    case Stage::Single: break;
  }
}

// The stage moves on as the last act of a step, so after a failure need_of still asks for the same
// range and the caller can give it again.
std::size_t give(tolv_reader& r, std::span<const std::uint8_t> bytes) {
  using Stage = tolv_reader::Stage;
  switch (r.stage) {
    case Stage::Head: {
      const bool framed = bytes.size() == tolvarine::kFramedHeaderSize && tolvarine::is_version2(bytes) &&
                          bytes[6] == tolvarine::kFlagFramed;
      if (!framed) {
        // The bytes just given are not kept: Whole asks for the stream again from offset 0.
        r.stage = Stage::Whole;
        return 0;
      }
      r.head.assign(bytes.begin(), bytes.end());
      r.stage = Stage::Footer;
      return 0;
    }
    case Stage::Footer: {
      const auto index = tolvarine::index_offset(bytes, r.size);
      if (!index) return error(index.error());
      r.index = *index;
      r.stage = Stage::Index;
      return 0;
    }
    case Stage::Index: {
      auto layout = tolvarine::frame_layout(r.head, bytes, r.size);
      if (!layout) return error(layout.error());
      r.layout = std::move(*layout);
      r.info = r.layout.info;
      r.stage = Stage::Framed;
      return 0;
    }
    case Stage::Whole: {
      r.version1 = !tolvarine::is_version2(bytes);
      if (r.version1) {
        const auto h = tolvarine::TolvarineHeader::from_bytes(bytes);
        if (!h) return error(h.error());
        // A version-1 stream is described as float samples in a single frame as long as the
        // stream, so resolve and fill_info work on it as on version 2.
        r.info = tolvarine::StreamInfo{};
        r.info.source = TOLV_FLOAT32;
        r.info.samples = r.info.frame_size = h->sample_count;
        r.info.size = bytes.size();
      } else {
        const auto info = tolvarine::stream_info(bytes);
        if (!info) return error(info.error());
        r.info = *info;
      }
      // Copied, so the caller may release its bytes once give returns.
      r.whole.assign(bytes.begin(), bytes.end());
      r.stage = Stage::Single;
      return 0;
    }
    case Stage::Framed:
    case Stage::Single: break;
  }
  return error(TOLV_ERROR_ARGUMENT);
}

bool ready(const tolv_reader* r) {
  return r && (r->stage == tolv_reader::Stage::Framed || r->stage == tolv_reader::Stage::Single);
}

}  // namespace

extern "C" {

// stream_size must be the exact length, since the footer is located by counting back from the end.
size_t tolv_reader_create(tolv_reader** reader, unsigned long long stream_size) {
  if (!reader) return error(TOLV_ERROR_ARGUMENT);
  *reader = nullptr;
  if (stream_size == 0) return error(TOLV_ERROR_DAMAGED);
  try {
    auto r = std::make_unique<tolv_reader>();
    r->size = stream_size;
    *reader = r.release();
    return 0;
  } catch (const std::bad_alloc&) {
    return error(TOLV_ERROR_MEMORY);
  }
}

// A size of 0 means nothing more is wanted and the reader is ready; until then the caller fetches
// the range and passes it to tolv_reader_give.
size_t tolv_reader_need(const tolv_reader* reader, unsigned long long* offset, size_t* size) {
  if (!reader || !offset || !size) return error(TOLV_ERROR_ARGUMENT);
  need_of(*reader, *offset, *size);
  return 0;
}

size_t tolv_reader_give(tolv_reader* reader, const void* bytes, size_t size) {
  if (!reader || (!bytes && size > 0)) return error(TOLV_ERROR_ARGUMENT);
  unsigned long long want_at = 0;
  std::size_t want = 0;
  need_of(*reader, want_at, want);
  // The piece must match the wanted size exactly, neither split nor longer. A want of 0 means the
  // reader is already open.
  if (want == 0 || size != want) return error(TOLV_ERROR_ARGUMENT);
  try {
    return give(*reader, std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(bytes), size));
  } catch (const std::bad_alloc&) {
    return error(TOLV_ERROR_MEMORY);
  }
}

size_t tolv_reader_info(const tolv_reader* reader, tolv_info* info) {
  if (!ready(reader) || !info) return error(TOLV_ERROR_ARGUMENT);
  tolvarine::capi::fill_info(reader->info, *info);
  // fill_info works from StreamInfo, which does not carry this reader's version1 flag, so the
  // version is set afterwards.
  if (reader->version1) info->version = 1;
  return 0;
}

size_t tolv_reader_window_bytes(const tolv_reader* reader, const tolv_window* window, unsigned long long* offset,
                                size_t* size) {
  if (!ready(reader) || !offset || !size) return error(TOLV_ERROR_ARGUMENT);
  try {
    tolvarine::capi::Window w;
    if (const std::size_t r = tolvarine::capi::resolve(window, reader->info, w); r) return r;
    *offset = 0;
    *size = 0;
    // A Single stream is already in memory and an empty window covers no samples, so both report
    // offset 0 and size 0.
    if (reader->stage == tolv_reader::Stage::Single || w.count() == 0) return 0;  // nothing more to read
    // One contiguous range covers the window, with last exclusive: first 500 and last 820 give
    // offset 500 and size 320.
    const auto range = tolvarine::window_range(reader->layout, w.start, w.stop, w.channels);
    if (!range) return error(range.error());
    *offset = range->first;
    *size = static_cast<std::size_t>(range->last - range->first);
    return 0;
  } catch (const std::bad_alloc&) {
    return error(TOLV_ERROR_MEMORY);
  }
}

size_t tolv_reader_decode(const tolv_reader* reader, void* dst, size_t cap, int type, const tolv_window* window,
                          const void* part, size_t part_size) {
  if (!ready(reader)) return error(TOLV_ERROR_ARGUMENT);
  // The reader's own copy is decoded here, and part and part_size are ignored.
  if (reader->stage == tolv_reader::Stage::Single)
    return tolv_decompress_window(dst, cap, type, reader->whole.data(), reader->whole.size(), window);
  if (!part && part_size > 0) return error(TOLV_ERROR_ARGUMENT);
  try {
    tolvarine::capi::Window w;
    if (const std::size_t r = tolvarine::capi::resolve(window, reader->info, w); r) return r;
    unsigned long long base = 0;
    std::size_t expected = 0;
    // Works out again where the window's bytes begin, because part carries no position of its own.
    // The caller must therefore pass the same window here as to tolv_reader_window_bytes; base
    // lets decode_window turn stream offsets into positions in part.
    if (const std::size_t r = tolv_reader_window_bytes(reader, window, &base, &expected); r) return r;
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(part), part_size);
    return tolvarine::capi::decode_window(dst, cap, type, w, &reader->layout, bytes, base);
  } catch (const std::bad_alloc&) {
    return error(TOLV_ERROR_MEMORY);
  }
}

void tolv_reader_free(tolv_reader* reader) { delete reader; }

}  // extern "C"
