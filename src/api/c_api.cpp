// The C API (include/tolvarine/tolvarine.h) over the core: arguments checked,
// errors turned into codes, results copied into the caller's buffers.
#include "include/tolvarine/tolvarine.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

#include "src/v1/compressor.hpp"
#include "src/v1/decompressor.hpp"
#include "src/common/format.hpp"
#include "src/common/samples.hpp"
#include "src/v2/frames.hpp"
#include "src/v1/header.hpp"
#include "src/v2/stream_header.hpp"
#include "src/api/c_shared.hpp"

namespace {

using tolvarine::TolvarineError;
using tolvarine::capi::error;
using tolvarine::capi::threads_of;
using tolvarine::capi::valid;
using tolvarine::capi::with_type;

// Indexed by error code, so the order must follow the codes' numbers, with entry 0 for success. A
// new code needs its text at the same position.
constexpr std::array<const char*, TOLV_ERROR_MAX_CODE> kNames = {
    "No error",
    "Invalid argument",
    "Destination buffer too small",
    "Out of memory",
    "Unsupported compression configuration",
    "Can't decompress data",
    "Header is invalid",
    "Magic should be 'TOLV'",
    "Invalid header version",
    "Invalid compression method",
    "Only scales 6..12 are supported",
    "Unknown entropy coder",
    "Wavelet transform failed",
    "More samples than the cap allows",
    "The sink refused the bytes",
};

constexpr std::size_t kMinFrame = tolvarine::kMinFrameSize;

}  // namespace

namespace tolvarine::capi {

// Maps a core error to a C code, which the other overload packs into a size_t. Several kinds may
// share a code: a bad method and a bad format tag both report TOLV_ERROR_METHOD, and Io is
// reported as a transform failure.
std::size_t error(const TolvarineError& e) {
  switch (e.kind()) {
    case TolvarineError::Kind::InvalidMethod:
    case TolvarineError::Kind::InvalidFormatTag:
      return error(TOLV_ERROR_METHOD);
    case TolvarineError::Kind::InvalidMagic:
      return error(TOLV_ERROR_MAGIC);
    case TolvarineError::Kind::InvalidVersion:
      return error(TOLV_ERROR_VERSION);
    case TolvarineError::Kind::Transform:
    case TolvarineError::Kind::Io:
      return error(TOLV_ERROR_TRANSFORM);
    case TolvarineError::Kind::OutOfMemory:
      return error(TOLV_ERROR_MEMORY);
    case TolvarineError::Kind::InvalidHeader:
      return error(TOLV_ERROR_HEADER);
    case TolvarineError::Kind::UnsupportedConfiguration:
      return error(TOLV_ERROR_CONFIGURATION);
    case TolvarineError::Kind::DecompressionFailed:
      return error(TOLV_ERROR_DAMAGED);
    case TolvarineError::Kind::UnsupportedScale:
      return error(TOLV_ERROR_SCALE);
    case TolvarineError::Kind::UnknownCoder:
      return error(TOLV_ERROR_CODER);
  }
  // Reached only for a kind the switch does not list.
  return error(TOLV_ERROR_DAMAGED);
}

// The scale a stream is coded at where the options give none (-1): the
// standard one.
int scale_of(const tolv_options& o) { return o.scale < 0 ? tolvarine::CompressionConfig{}.scale : o.scale; }

// Checks each option that coding_of and compress_any later cast or pass on, so both rely on it
// having returned true.
bool valid(const tolv_options& o) {
  // A negative bound means none, while 0 is a real bound that asks for exact samples. NaN would
  // compare as no bound at all, which is why it is tested for separately.
  const bool bounded = o.tolerance >= 0 || o.rms_tolerance >= 0;
  if (std::isnan(o.tolerance) || std::isnan(o.rms_tolerance) || std::isinf(o.tolerance) ||
      std::isinf(o.rms_tolerance))
    return false;
  if (o.mode != TOLV_MODE_SMALL && o.mode != TOLV_MODE_FAST) return false;
  if (o.method < TOLV_METHOD_CDF53 || o.method > TOLV_METHOD_SYM4) return false;
  if (o.frame_size != 0 && (o.frame_size < kMinFrame || o.frame_size > tolvarine::kMaxSamples)) return false;
  // Written as a negated comparison so that NaN fails too; a plain sample_rate < 0 would let it
  // through.
  if (!(o.sample_rate >= 0) || std::isinf(o.sample_rate)) return false;
  // Version 1 is always at a scale: the standard one unless one is given.
  const int scale = o.version == 1 ? scale_of(o) : o.scale;
  // Version 1 takes neither an error bound nor a sample rate, and its scale must be in the
  // supported range after the default has been filled in. Version 2 keeps -1 as the mark for no
  // scale.
  if (o.version == 1) return !bounded && o.sample_rate == 0 && scale >= static_cast<int>(tolvarine::kMinScale) &&
                             scale <= static_cast<int>(tolvarine::kMaxScale);
  return o.version == 2 && scale >= -1 && scale <= static_cast<int>(tolvarine::kMaxScale2);
}

// Translates options that valid has accepted. With the values from tolv_options_init both bounds
// and the scale are -1, so the tolerance becomes 0.0. The scale still gets the standard value, so
// -1 is not cast to unsigned.
BlockCoding coding_of(const tolv_options& o) {
  BlockCoding coding;
  if (o.tolerance >= 0) coding.tolerance = {o.tolerance};
  if (o.rms_tolerance >= 0) coding.rms_tolerance = {o.rms_tolerance};
  // Neither a bound nor a scale: every sample kept exactly.
  if (o.tolerance < 0 && o.rms_tolerance < 0 && o.scale < 0) coding.tolerance = {0.0};
  coding.mode = o.mode == TOLV_MODE_FAST ? BoundMode::Fast : BoundMode::Small;
  coding.method = static_cast<CompressionMethod>(o.method);
  coding.scale = static_cast<unsigned>(scale_of(o));
  return coding;
}

// Turns the caller's window into explicit bounds and channels, checked against the stream; returns
// 0 or an error code. The sample cap applies to the frame size as well as the window: with a cap
// of 1000, a window of 10 samples is refused if the stream's frames hold 4096.
std::size_t resolve(const tolv_window* window, const StreamInfo& info, Window& out) {
  tolv_window w;
  tolv_window_init(&w);
  w.max_samples = 0;  // no window: the whole stream, into a dst its caller sized
  if (window) w = *window;
  out.start = w.start;
  // TOLV_END stands for the stream's length. Equal start and stop pass as an empty window, while
  // start past stop or stop past the stream is an error.
  out.stop = w.stop == TOLV_END ? info.samples : w.stop;
  if (out.start > out.stop || out.stop > info.samples || (w.channels == nullptr && w.channel_count != 0) ||
      (w.layout != TOLV_PLANAR && w.layout != TOLV_INTERLEAVED))
    return error(TOLV_ERROR_ARGUMENT);
  out.channels.clear();
  // A null list means every channel in stream order. A list that is given keeps its order and may
  // name a channel twice; with a count of 0 it selects none.
  if (w.channels == nullptr) {
    for (std::size_t c = 0; c < info.channels; ++c) out.channels.push_back(c);
  } else {
    for (std::size_t i = 0; i < w.channel_count; ++i) {
      if (w.channels[i] >= info.channels) return error(TOLV_ERROR_ARGUMENT);
      out.channels.push_back(w.channels[i]);
    }
  }
  out.layout = w.layout;
  out.threads = threads_of(w.threads);
  // A decode holds a frame of a channel at a time, and gives the window.
  if (w.max_samples != 0 && (out.count() > w.max_samples || info.frame_size > w.max_samples))
    return error(TOLV_ERROR_SAMPLE_CAP);
  return 0;
}

// Decodes a resolved window into dst as the given type and returns the number of samples written.
// Both cap and the result count samples, not bytes. A null layout picks the overload that works
// from the bytes alone, and base is then unused.
std::size_t decode_window(void* dst, std::size_t cap, int type, const Window& w, const FrameLayout* layout,
                          std::span<const std::uint8_t> bytes, std::uint64_t base) {
  if (!dst && cap > 0) return error(TOLV_ERROR_ARGUMENT);
  const std::size_t count = w.count();
  return with_type(type, [&]<typename T>(T*) -> std::size_t {
    if (count > cap) return error(TOLV_ERROR_DST_TOO_SMALL);
    // With one channel both layouts are the same, so the decode goes straight into dst. Otherwise
    // it needs a planar buffer of the same size first.
    const bool interleave = w.layout == TOLV_INTERLEAVED && w.channels.size() > 1;
    std::vector<T, DefaultInitAllocator<T>> planar;
    if (interleave && !try_resize(planar, count)) return error(TOLV_ERROR_MEMORY);
    const std::span<T> out = interleave ? std::span<T>(planar) : std::span<T>(static_cast<T*>(dst), count);
    const auto r = layout ? decompress_window(*layout, bytes, base, w.start, w.stop, w.channels, out, w.threads)
                          : decompress_window(bytes, w.start, w.stop, w.channels, out, w.threads);
    if (!r) return error(r.error());
    if (interleave) {
      T* to = static_cast<T*>(dst);
      const std::size_t width = w.stop - w.start, channels = w.channels.size();
      // With 2 channels and a width of 3, the first sample of channel 1 is planar[3] and goes to
      // to[1].
      for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t i = 0; i < width; ++i) to[i * channels + c] = planar[c * width + i];
    }
    return count;
  });
}

// Copies the facts of a version-2 stream header. lossless is set to -1 for not known, because it
// depends on the blocks; tolv_get_info replaces it after reading them.
void fill_info(const StreamInfo& s, tolv_info& out) {
  out = tolv_info{};
  out.version = 2;
  out.type = s.source;
  out.channels = s.channels;
  out.samples = s.samples;
  out.frames = s.frames;
  out.frame_size = s.frame_size;
  out.sample_rate = s.sample_rate;
  out.interleaved = s.samples_first ? 1 : 0;
  out.lossless = -1;
  out.stream_size = s.size;
}

}  // namespace tolvarine::capi

namespace {

// Planar samples of `channels` channels from interleaved ones (a copy), or
// the caller's own.
template <typename T>
bool planar(const T* src, std::size_t samples, std::size_t channels, int layout, std::vector<T>& copy,
            std::span<const T>& out) {
  // Cannot overflow: compress_any has already limited samples to kMaxSamples / channels.
  const std::size_t total = samples * channels;
  // No copy is needed here, so out refers to the caller's memory. In the other case it refers to
  // copy, which must therefore outlive out.
  if (layout == TOLV_PLANAR || channels == 1) {
    out = std::span<const T>(src, total);
    return true;
  }
  if (!tolvarine::try_resize(copy, total)) return false;
  // Two stereo samples L0 R0 L1 R1 become L0 L1 R0 R1: for i = 1 and c = 0, src[2] goes to
  // copy[1].
  for (std::size_t i = 0; i < samples; ++i)
    for (std::size_t c = 0; c < channels; ++c) copy[c * samples + i] = src[i * channels + c];
  out = copy;
  return true;
}

template <typename T>
std::size_t compress_any(void* dst, std::size_t cap, const T* src, std::size_t n, std::size_t channels, int layout,
                         const tolv_options* options) {
  // The defaults apply only when options is null; a struct from the caller replaces them as a
  // whole.
  tolv_options o;
  tolv_options_init(&o);
  if (options) o = *options;
  // Dividing the limit avoids the overflow that n * channels could have, and the test for zero
  // channels has to stand before that division. A null dst is accepted only with a capacity of 0.
  if (!src || n == 0 || channels == 0 || channels > tolvarine::kMaxChannels || n > tolvarine::kMaxSamples / channels ||
      (!dst && cap > 0) || !valid(o) || (layout != TOLV_PLANAR && layout != TOLV_INTERLEAVED))
    return error(TOLV_ERROR_ARGUMENT);
  // Callers may be C code, so an allocation failure is caught here and returned as a code.
  try {
    tolvarine::Result<tolvarine::ByteBuffer> stream;
    if (o.version == 1) {
      // Decided at compile time, so the version-1 call below is built only for float.
      if constexpr (!std::is_same_v<T, float>) {
        return error(TOLV_ERROR_ARGUMENT);  // version 1 holds float32 only
      } else {
        if (channels != 1) return error(TOLV_ERROR_ARGUMENT);
        tolvarine::CompressionConfig config;
        config.method = static_cast<tolvarine::CompressionMethod>(o.method);
        config.scale = static_cast<std::uint8_t>(tolvarine::capi::scale_of(o));
        stream = tolvarine::compress(std::span<const T>(src, n), config, threads_of(o.threads));
      }
    } else {
      // Declared outside the call because samples may point into copy until compress_frames has
      // returned.
      std::vector<T> copy;
      std::span<const T> samples;
      if (!planar(src, n, channels, layout, copy, samples)) return error(TOLV_ERROR_MEMORY);
      tolvarine::FrameOptions frames;
      frames.frame_size = o.frame_size;
      frames.threads = threads_of(o.threads);
      frames.sample_rate = o.sample_rate;
      // Records that the caller's samples were interleaved, so the stream can report it although
      // they are coded planar. A single channel counts as planar.
      frames.samples_first = layout == TOLV_INTERLEAVED && channels > 1;
      stream = tolvarine::compress_frames(samples, channels, tolvarine::capi::coding_of(o), frames);
    }
    if (!stream) return error(stream.error());
    // The size is known only after compression. If it does not fit, dst is left untouched.
    if (stream->size() > cap) return error(TOLV_ERROR_DST_TOO_SMALL);
    std::memcpy(dst, stream->data(), stream->size());
    return stream->size();
  } catch (const std::bad_alloc&) {
    return error(TOLV_ERROR_MEMORY);
  }
}

// Samples of a stream of either version: (count, version-2 facts when it is one).
std::size_t samples_of(std::span<const std::uint8_t> s, bool& v2, std::size_t& per_channel) {
  // Returns either the total over all channels or an error code in the same size_t, so callers
  // test it with tolv_is_error. per_channel is set only on success; for version 1, with its single
  // channel, it equals the total.
  v2 = tolvarine::is_version2(s);
  if (v2) {
    const auto info = tolvarine::stream_info(s);
    if (!info) return error(info.error());
    per_channel = info->samples;
    return info->samples * info->channels;
  }
  const auto h = tolvarine::TolvarineHeader::from_bytes(s);
  if (!h) return error(h.error());
  per_channel = h->sample_count;
  return h->sample_count;
}

template <typename T>
std::size_t decompress_any(T* dst, std::size_t cap, const void* src, std::size_t len) {
  if (!src || (!dst && cap > 0)) return error(TOLV_ERROR_ARGUMENT);
  try {
    const std::span<const std::uint8_t> s(static_cast<const std::uint8_t*>(src), len);
    bool v2 = false;
    std::size_t per_channel = 0;
    const std::size_t count = samples_of(s, v2, per_channel);
    // Must come before the capacity test: error codes are huge numbers and would otherwise be
    // reported as a buffer that is too small.
    if (tolv_is_error(count)) return count;
    if (count > cap) return error(TOLV_ERROR_DST_TOO_SMALL);
    const std::span<T> out(dst, count);
    tolvarine::Result<void> r;
    // Integer targets need a version-2 stream. Floating-point targets accept both versions, and
    // version 1 goes through decompress_into. The empty channel list goes with a span sized for
    // every channel.
    if constexpr (std::is_floating_point_v<T>) {
      r = v2 ? tolvarine::decompress_window(s, 0, per_channel, {}, out, threads_of(0))
             : tolvarine::decompress_into(s, out, threads_of(0));
    } else {
      if (!v2) return error(TOLV_ERROR_ARGUMENT);  // version-1 streams hold float32
      r = tolvarine::decompress_window(s, 0, per_channel, {}, out, threads_of(0));
    }
    if (!r) return error(r.error());
    return count;
  } catch (const std::bad_alloc&) {
    return error(TOLV_ERROR_MEMORY);
  }
}

}  // namespace

extern "C" {

unsigned tolv_version_number(void) { return TOLV_VERSION_NUMBER; }

// Sets a valid version-2 configuration that keeps every sample exactly. A null pointer is ignored.
void tolv_options_init(tolv_options* options) {
  if (!options) return;
  options->tolerance = -1;
  options->rms_tolerance = -1;
  options->mode = TOLV_MODE_SMALL;
  options->version = 2;
  options->method = TOLV_METHOD_CDF97;
  options->scale = -1;  // none: with no bound either, every sample is kept
  options->frame_size = 0;
  options->threads = 0;
  options->sample_rate = 0;
}

// Upper limit in bytes for compressing n samples of one channel. A result of 0 means n is too
// large, and it is not an error code.
size_t tolv_compress_bound(size_t n) {
  // A block never outgrows its samples stored as they are: 512 + 10 n + n / 8
  // bytes for float64; frames hold at least kMinFrame samples; the framed header,
  // index and footer add 72 + 8 bytes a block.
  // Under SIZE_MAX / 16 samples the sum stays below 11 n + 1616: no overflow.
  if (n > SIZE_MAX / 16) return 0;
  // The extra block covers a partly filled last frame and also n = 0, where the result is 1024 +
  // 520 + 72 = 1616.
  const std::size_t blocks = n / kMinFrame + 1;
  return 1024 + blocks * (512 + 8) + 10 * n + n / 8 + 72;
}

size_t tolv_compress_bound_channels(size_t samples, size_t channels) {
  // Each channel's blocks within its own bound; one framed header, index
  // and footer (already inside each channel's share).
  const std::size_t one = tolv_compress_bound(samples);
  // The division tests the product for overflow before it is formed. Zero channels skip it and
  // give 0 through the multiplication.
  if (one == 0 || (channels != 0 && one > SIZE_MAX / channels)) return 0;
  return one * channels;
}

size_t tolv_compress(void* dst, size_t cap, const float* src, size_t n, const tolv_options* options) {
  return compress_any(dst, cap, src, n, 1, TOLV_PLANAR, options);
}

size_t tolv_compress_f64(void* dst, size_t cap, const double* src, size_t n, const tolv_options* options) {
  return compress_any(dst, cap, src, n, 1, TOLV_PLANAR, options);
}

// samples counts per channel, so src holds samples * channels values, while cap is in bytes. The
// lambda's pointer argument serves only to carry the type that with_type selects.
size_t tolv_compress_channels(void* dst, size_t cap, const void* src, size_t samples, size_t channels, int type,
                              int layout, const tolv_options* options) {
  return with_type(type, [&]<typename T>(T*) {
    return compress_any(dst, cap, static_cast<const T*>(src), samples, channels, layout, options);
  });
}

// Gives the sample count over all channels, which is the capacity tolv_decompress needs, read from
// the header without decoding.
size_t tolv_decompressed_size(const void* src, size_t len) {
  if (!src) return error(TOLV_ERROR_ARGUMENT);
  try {
    bool v2 = false;
    std::size_t per_channel = 0;
    return samples_of(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(src), len), v2, per_channel);
  } catch (const std::bad_alloc&) {
    return error(TOLV_ERROR_MEMORY);
  }
}

size_t tolv_decompress(float* dst, size_t cap, const void* src, size_t len) {
  return decompress_any(dst, cap, src, len);
}

size_t tolv_decompress_f64(double* dst, size_t cap, const void* src, size_t len) {
  return decompress_any(dst, cap, src, len);
}

size_t tolv_compress_typed(void* dst, size_t cap, const void* src, size_t n, int type, const tolv_options* options) {
  return with_type(type, [&]<typename T>(T*) {
    return compress_any(dst, cap, static_cast<const T*>(src), n, 1, TOLV_PLANAR, options);
  });
}

// The type number shares the return value with error codes, so test it with tolv_is_error first.
// Version 1 reports float32 because it holds nothing else.
size_t tolv_stream_type(const void* src, size_t len) {
  if (!src) return error(TOLV_ERROR_ARGUMENT);
  try {
    const std::span<const std::uint8_t> s(static_cast<const std::uint8_t*>(src), len);
    if (!tolvarine::is_version2(s)) {
      const auto h = tolvarine::TolvarineHeader::from_bytes(s);
      return h ? static_cast<std::size_t>(TOLV_FLOAT32) : error(h.error());
    }
    const auto info = tolvarine::stream_info(s);
    return info ? static_cast<std::size_t>(info->source) : error(info.error());
  } catch (const std::bad_alloc&) {
    return error(TOLV_ERROR_MEMORY);
  }
}

size_t tolv_decompress_typed(void* dst, size_t cap, int type, const void* src, size_t len) {
  return with_type(type, [&]<typename T>(T*) { return decompress_any(static_cast<T*>(dst), cap, src, len); });
}

// Returns 0 on success. info is written only after the header has been read successfully, so on a
// header error the caller's struct keeps its contents.
size_t tolv_get_info(tolv_info* info, const void* src, size_t len) {
  if (!info || !src) return error(TOLV_ERROR_ARGUMENT);
  try {
    const std::span<const std::uint8_t> s(static_cast<const std::uint8_t*>(src), len);
    if (!tolvarine::is_version2(s)) {
      const auto h = tolvarine::TolvarineHeader::from_bytes(s);
      if (!h) return error(h.error());
      *info = tolv_info{};
      info->version = 1;
      info->type = TOLV_FLOAT32;
      info->channels = info->frames = 1;
      info->samples = info->frame_size = h->sample_count;
      // The payload length is widened to 64 bits before the header size is added, so the sum
      // cannot wrap in a narrower type.
      info->stream_size = tolvarine::kHeaderSize + std::uint64_t{h->payload_len};
      return 0;
    }
    const auto facts = tolvarine::stream_info(s);
    if (!facts) return error(facts.error());
    tolvarine::capi::fill_info(*facts, *info);
    // Runs only once stream_info has accepted the stream. Its result replaces the -1 from
    // fill_info: a largest quantum of 1 is reported as lossless.
    const tolvarine::BlockFacts blocks = tolvarine::block_facts(s);
    info->lossless = blocks.largest_quantum == 1 ? 1 : 0;
    info->tolerance = blocks.tolerance;
    info->rms_tolerance = blocks.rms_tolerance;
    return 0;
  } catch (const std::bad_alloc&) {
    return error(TOLV_ERROR_MEMORY);
  }
}

// The zeroed fields mean start 0 and, through the null list, every channel. Unlike passing no
// window, this sets the default sample cap. A null pointer is ignored.
void tolv_window_init(tolv_window* window) {
  if (!window) return;
  *window = tolv_window{};
  window->stop = TOLV_END;
  window->layout = TOLV_PLANAR;
  window->max_samples = TOLV_DEFAULT_MAX_SAMPLES;
}

size_t tolv_decompress_window(void* dst, size_t cap, int type, const void* src, size_t len,
                              const tolv_window* window) {
  if (!src) return error(TOLV_ERROR_ARGUMENT);
  try {
    const std::span<const std::uint8_t> s(static_cast<const std::uint8_t*>(src), len);
    tolvarine::capi::Window w;
    if (tolvarine::is_version2(s)) {
      const auto facts = tolvarine::stream_info(s);
      if (!facts) return error(facts.error());
      // resolve returns 0 on success, so a non-zero r is already the error code to hand back.
      if (const std::size_t r = tolvarine::capi::resolve(window, *facts, w); r) return r;
      return tolvarine::capi::decode_window(dst, cap, type, w, nullptr, s, 0);
    }
    // Version 1: one channel of float32, decoded whole.
    const auto h = tolvarine::TolvarineHeader::from_bytes(s);
    if (!h) return error(h.error());
    tolvarine::StreamInfo facts;
    facts.samples = facts.frame_size = h->sample_count;
    if (const std::size_t r = tolvarine::capi::resolve(window, facts, w); r) return r;
    // Version-1 samples are float32, so only the two floating-point types can be asked for.
    if (type != TOLV_FLOAT32 && type != TOLV_FLOAT64) return error(TOLV_ERROR_ARGUMENT);
    // Capacity and dst are checked before decoding, so a call that cannot succeed does not pay for
    // the whole stream.
    if (w.count() > cap) return error(TOLV_ERROR_DST_TOO_SMALL);
    if (!dst && w.count() > 0) return error(TOLV_ERROR_ARGUMENT);
    // The complete stream is decoded even for a narrow window, so memory grows with the stream's
    // length and not with the window's.
    std::vector<float> whole(facts.samples);
    if (const std::size_t got = decompress_any(whole.data(), whole.size(), src, len); tolv_is_error(got)) return got;
    // Its one channel as often as the window names it (channel 0 repeated),
    // planar or interleaved as asked.
    const std::size_t width = w.stop - w.start, repeats = w.channels.size();
    const bool interleave = w.layout == TOLV_INTERLEAVED;
    for (std::size_t c = 0; c < repeats; ++c)
      for (std::size_t i = 0; i < width; ++i) {
        const float v = whole[w.start + i];
        // With a width of 3 and the channel named twice, sample 1 of the second copy goes to 1 * 2
        // + 1 = 3 interleaved, or 1 * 3 + 1 = 4 planar.
        const std::size_t to = interleave ? i * repeats + c : c * width + i;
        if (type == TOLV_FLOAT32) static_cast<float*>(dst)[to] = v;
        else static_cast<double*>(dst)[to] = v;
      }
    return w.count();
  } catch (const std::bad_alloc&) {
    return error(TOLV_ERROR_MEMORY);
  }
}

// Error codes are stored as 0 - code and so occupy the top of size_t: code 1 is SIZE_MAX. The
// comparison is strict, which makes TOLV_ERROR_MAX_CODE itself not an error; counts and sizes lie
// far below this range.
int tolv_is_error(size_t code) { return code > static_cast<std::size_t>(0) - TOLV_ERROR_MAX_CODE; }

// Subtracting from 0 again undoes the packing, so SIZE_MAX gives code 1. Ordinary results give
// TOLV_OK.
tolv_error_code tolv_get_error_code(size_t code) {
  return tolv_is_error(code) ? static_cast<tolv_error_code>(static_cast<std::size_t>(0) - code) : TOLV_OK;
}

const char* tolv_error_name(size_t code) {
  if (!tolv_is_error(code)) return kNames[0];
  // tolv_is_error has limited the index to 1 up to TOLV_ERROR_MAX_CODE - 1, which is inside the
  // table. The strings are static and must not be freed.
  return kNames[static_cast<std::size_t>(0) - code];
}

}  // extern "C"
