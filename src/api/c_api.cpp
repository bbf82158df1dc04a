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

#include "src/v1/compressor.hpp"
#include "src/v1/decompressor.hpp"
#include "src/common/format.hpp"
#include "src/common/samples.hpp"
#include "src/v2/frames.hpp"
#include "src/v1/header.hpp"
#include "src/v2/stream_header.hpp"

namespace {

using tolvarine::TolvarineError;

// Codes from the top of size_t down: -1, -2, ...
enum Code : std::size_t {
  kArgument = 1,
  kDestinationTooSmall,
  kOutOfMemory,
  kConfiguration,
  kDamaged,
  kHeader,
  kMagic,
  kVersion,
  kMethod,
  kScale,
  kCoder,
  kTransform,
  kCount,
};

constexpr std::array<const char*, kCount> kNames = {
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
};

constexpr std::size_t error(Code code) { return static_cast<std::size_t>(0) - code; }

std::size_t error(const TolvarineError& e) {
  switch (e.kind()) {
    case TolvarineError::Kind::InvalidMethod:
    case TolvarineError::Kind::InvalidFormatTag:
      return error(kMethod);
    case TolvarineError::Kind::InvalidMagic:
      return error(kMagic);
    case TolvarineError::Kind::InvalidVersion:
      return error(kVersion);
    case TolvarineError::Kind::Transform:
    case TolvarineError::Kind::Io:
      return error(kTransform);
    case TolvarineError::Kind::OutOfMemory:
      return error(kOutOfMemory);
    case TolvarineError::Kind::InvalidHeader:
      return error(kHeader);
    case TolvarineError::Kind::UnsupportedConfiguration:
      return error(kConfiguration);
    case TolvarineError::Kind::DecompressionFailed:
      return error(kDamaged);
    case TolvarineError::Kind::UnsupportedScale:
      return error(kScale);
    case TolvarineError::Kind::UnknownCoder:
      return error(kCoder);
  }
  return error(kDamaged);
}

constexpr std::size_t kMinFrame = tolvarine::kMinFrameSize;

unsigned threads_of(unsigned asked) { return asked ? asked : std::max(1u, std::thread::hardware_concurrency()); }

bool valid(const tolv_options& o) {
  const bool bounded = o.tolerance >= 0 || o.rms_tolerance >= 0;
  if (std::isnan(o.tolerance) || std::isnan(o.rms_tolerance) || std::isinf(o.tolerance) ||
      std::isinf(o.rms_tolerance))
    return false;
  if (o.mode != TOLV_MODE_SMALL && o.mode != TOLV_MODE_FAST) return false;
  if (o.method < TOLV_METHOD_CDF53 || o.method > TOLV_METHOD_SYM4) return false;
  if (o.frame_size != 0 && (o.frame_size < kMinFrame || o.frame_size > tolvarine::kMaxSamples)) return false;
  if (o.version == 1) return !bounded && o.scale >= static_cast<int>(tolvarine::kMinScale) &&
                             o.scale <= static_cast<int>(tolvarine::kMaxScale);
  return o.version == 2 && o.scale >= 0 && o.scale <= static_cast<int>(tolvarine::kMaxScale2);
}

// call(T*) for a sample type's code (enum tolv_type: the stream's source
// codes); kArgument's error for an unknown one.
template <typename Call>
std::size_t with_type(int type, Call&& call) {
  if (type < 0 || type > 255) return error(kArgument);
  return tolvarine::with_source_type(static_cast<std::uint8_t>(type), call, [] { return error(kArgument); });
}

template <typename T>
std::size_t compress_any(void* dst, std::size_t cap, const T* src, std::size_t n, const tolv_options* options) {
  tolv_options o;
  tolv_options_init(&o);
  if (options) o = *options;
  if (!src || n == 0 || n > tolvarine::kMaxSamples || (!dst && cap > 0) || !valid(o)) return error(kArgument);
  try {
    const std::span<const T> samples(src, n);
    const auto method = static_cast<tolvarine::CompressionMethod>(o.method);
    tolvarine::Result<tolvarine::ByteBuffer> stream;
    if (o.version == 1) {
      if constexpr (!std::is_same_v<T, float>) {
        return error(kArgument);  // version 1 holds float32 only
      } else {
        tolvarine::CompressionConfig config;
        config.method = method;
        config.scale = static_cast<std::uint8_t>(o.scale);
        stream = tolvarine::compress(samples, config, threads_of(o.threads));
      }
    } else {
      tolvarine::BlockCoding coding;
      if (o.tolerance >= 0) coding.tolerance = {o.tolerance};
      if (o.rms_tolerance >= 0) coding.rms_tolerance = {o.rms_tolerance};
      coding.mode = o.mode == TOLV_MODE_FAST ? tolvarine::BoundMode::Fast : tolvarine::BoundMode::Small;
      coding.method = method;
      coding.scale = static_cast<unsigned>(o.scale);
      tolvarine::FrameOptions frames;
      frames.frame_size = o.frame_size;
      frames.threads = threads_of(o.threads);
      stream = tolvarine::compress_frames(samples, 1, coding, frames);
    }
    if (!stream) return error(stream.error());
    if (stream->size() > cap) return error(kDestinationTooSmall);
    std::memcpy(dst, stream->data(), stream->size());
    return stream->size();
  } catch (const std::bad_alloc&) {
    return error(kOutOfMemory);
  }
}

// Samples of a stream of either version: (count, version-2 facts when it is one).
std::size_t samples_of(std::span<const std::uint8_t> s, bool& v2, std::size_t& per_channel) {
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
  if (!src || (!dst && cap > 0)) return error(kArgument);
  try {
    const std::span<const std::uint8_t> s(static_cast<const std::uint8_t*>(src), len);
    bool v2 = false;
    std::size_t per_channel = 0;
    const std::size_t count = samples_of(s, v2, per_channel);
    if (tolv_is_error(count)) return count;
    if (count > cap) return error(kDestinationTooSmall);
    const std::span<T> out(dst, count);
    tolvarine::Result<void> r;
    if constexpr (std::is_floating_point_v<T>) {
      r = v2 ? tolvarine::decompress_window(s, 0, per_channel, {}, out, threads_of(0))
             : tolvarine::decompress_into(s, out, threads_of(0));
    } else {
      if (!v2) return error(kArgument);  // version-1 streams hold float32
      r = tolvarine::decompress_window(s, 0, per_channel, {}, out, threads_of(0));
    }
    if (!r) return error(r.error());
    return count;
  } catch (const std::bad_alloc&) {
    return error(kOutOfMemory);
  }
}

}  // namespace

extern "C" {

unsigned tolv_version_number(void) { return TOLV_VERSION_NUMBER; }

void tolv_options_init(tolv_options* options) {
  if (!options) return;
  options->tolerance = -1;
  options->rms_tolerance = -1;
  options->mode = TOLV_MODE_SMALL;
  options->version = 2;
  options->method = TOLV_METHOD_CDF97;
  options->scale = 11;
  options->frame_size = 0;
  options->threads = 0;
}

size_t tolv_compress_bound(size_t n) {
  // A block never outgrows its samples stored as they are: 512 + 10 n + n / 8
  // bytes for float64; frames hold at least kMinFrame samples; the framed header,
  // index and footer add 72 + 8 bytes a block.
  // Under SIZE_MAX / 16 samples the sum stays below 11 n + 1616: no overflow.
  if (n > SIZE_MAX / 16) return 0;
  const std::size_t blocks = n / kMinFrame + 1;
  return 1024 + blocks * (512 + 8) + 10 * n + n / 8 + 72;
}

size_t tolv_compress(void* dst, size_t cap, const float* src, size_t n, const tolv_options* options) {
  return compress_any(dst, cap, src, n, options);
}

size_t tolv_compress_f64(void* dst, size_t cap, const double* src, size_t n, const tolv_options* options) {
  return compress_any(dst, cap, src, n, options);
}

size_t tolv_decompressed_size(const void* src, size_t len) {
  if (!src) return error(kArgument);
  try {
    bool v2 = false;
    std::size_t per_channel = 0;
    return samples_of(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(src), len), v2, per_channel);
  } catch (const std::bad_alloc&) {
    return error(kOutOfMemory);
  }
}

size_t tolv_decompress(float* dst, size_t cap, const void* src, size_t len) {
  return decompress_any(dst, cap, src, len);
}

size_t tolv_decompress_f64(double* dst, size_t cap, const void* src, size_t len) {
  return decompress_any(dst, cap, src, len);
}

size_t tolv_compress_typed(void* dst, size_t cap, const void* src, size_t n, int type, const tolv_options* options) {
  return with_type(type, [&]<typename T>(T*) { return compress_any(dst, cap, static_cast<const T*>(src), n, options); });
}

size_t tolv_stream_type(const void* src, size_t len) {
  if (!src) return error(kArgument);
  try {
    const std::span<const std::uint8_t> s(static_cast<const std::uint8_t*>(src), len);
    if (!tolvarine::is_version2(s)) {
      const auto h = tolvarine::TolvarineHeader::from_bytes(s);
      return h ? static_cast<std::size_t>(TOLV_FLOAT32) : error(h.error());
    }
    const auto info = tolvarine::stream_info(s);
    return info ? static_cast<std::size_t>(info->source) : error(info.error());
  } catch (const std::bad_alloc&) {
    return error(kOutOfMemory);
  }
}

size_t tolv_decompress_typed(void* dst, size_t cap, int type, const void* src, size_t len) {
  return with_type(type, [&]<typename T>(T*) { return decompress_any(static_cast<T*>(dst), cap, src, len); });
}

int tolv_is_error(size_t code) { return code > static_cast<std::size_t>(0) - kCount; }

const char* tolv_error_name(size_t code) {
  if (!tolv_is_error(code)) return kNames[0];
  return kNames[static_cast<std::size_t>(0) - code];
}

}  // extern "C"
