// Version 2 in both directions. Byte 0 even: the rest is a stream, single
// frame or framed, wavelet or predicted, for the reader (a single frame's
// checksum made to match when bit 3 is set), which must decode it whole and
// in a window, to floats or to its own integer type, or refuse it, never
// crash, with memory bounded by the samples it declares. Byte 0 odd:
// fuzzer-chosen samples (floats or integers) and bound for the bounded
// encoder, whose stream must decode with every finite sample within the bound
// and every other one to its own bits; a bound of 0, or finer than the
// samples resolve, must give every bit back. Recovery of cut streams walks
// the same bytes.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "src/common/format.hpp"
#include "src/common/samples.hpp"
#include "src/v2/codec.hpp"
#include "src/v2/frames.hpp"
#include "src/v2/stream_header.hpp"
#include "src/v2/encode.hpp"

using namespace tolvarine;

namespace {

// Decodes the whole stream, then a window of the first channel whose ends
// the fuzzer picks.
template <typename T>
void read(std::span<const std::uint8_t> stream, const StreamInfo& info, unsigned threads, std::uint8_t pick) {
  std::vector<T> out(info.channels * info.samples);
  (void)decompress_window(stream, 0, info.samples, {}, std::span<T>(out), threads);
  const std::size_t a = info.samples * (pick & 15) / 16, b = a + (info.samples - a) * (pick >> 4) / 15;
  std::vector<T> window(b - a);
  const std::size_t first = 0;
  (void)decompress_window(stream, a, b, std::span<const std::size_t>(&first, 1), std::span<T>(window), threads);
  // As a streaming reader: the layout from the header and tail alone, then
  // the window from a part of the bytes that may miss some of its blocks.
  if (!info.framed) return;
  const auto index = index_offset(stream.last(kFooterSize), stream.size());
  if (!index) return;
  const auto layout = frame_layout(stream.first(kFramedHeaderSize), stream.subspan(*index), stream.size());
  if (!layout) return;
  const std::size_t from = std::min<std::size_t>(stream.size(), kFramedHeaderSize + (pick & 7));
  (void)decompress_window(*layout, stream.subspan(from, (stream.size() - from) * (pick >> 5) / 7), from, a, b,
                          std::span<const std::size_t>(&first, 1), std::span<T>(window), threads);
}

template <typename T>
void round_trip(std::span<const std::uint8_t> bytes, const WithinOptions& base, double relative, bool rms) {
  std::vector<T> x(bytes.size() / sizeof(T));
  if (x.empty()) return;
  std::memcpy(x.data(), bytes.data(), x.size() * sizeof(T));
  double lo = INFINITY, hi = -INFINITY, largest = 0;
  for (const T v : x) {
    if (!std::isfinite(v)) continue;
    lo = std::min(lo, double(v)), hi = std::max(hi, double(v));
    largest = std::max(largest, std::abs(double(v)));
  }
  const double range = hi > lo ? hi - lo : 0.0;
  const double bound = relative * (range > 0 && std::isfinite(range) ? range : 1.0);
  WithinOptions o = base;
  (rms ? o.rms_tolerance : o.tolerance) = bound;
  const auto r = compress_within(std::span<const T>(x), o);
  const bool exact = bound < finest_bound(sizeof(T) == 8, largest) || bound == 0;
  if (!r) {
    // Only a range that overflows binary64 may be refused.
    if (r.error().kind() != TolvarineError::Kind::UnsupportedConfiguration || exact || std::isfinite(range))
      __builtin_trap();
    return;
  }
  const double unit = range > 0 && std::isfinite(range) ? range : 1.0;  // squares in units of the range
  std::vector<T> y(x.size());
  if (!decompress2_into(r->stream, std::span<T>(y), o.threads)) __builtin_trap();
  if (exact && std::memcmp(x.data(), y.data(), x.size() * sizeof(T)) != 0) __builtin_trap();
  double worst = 0, sum = 0;
  std::size_t finite = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::isfinite(x[i])) {
      const double e = std::abs(double(y[i]) - double(x[i]));
      worst = std::max(worst, e);
      sum += (e / unit) * (e / unit);
      ++finite;
    } else if (std::memcmp(&x[i], &y[i], sizeof(T)) != 0) {
      __builtin_trap();
    }
  }
  if (!rms && worst > bound) __builtin_trap();
  if (rms && finite && unit * std::sqrt(sum / double(finite)) > bound * (1 + 1e-12)) __builtin_trap();
}

// Integer samples within a bound in counts: exact below 1.
template <typename T>
void integer_round_trip(std::span<const std::uint8_t> bytes, const WithinOptions& base, double bound) {
  std::vector<T> x(bytes.size() / sizeof(T));
  if (x.empty()) return;
  std::memcpy(x.data(), bytes.data(), x.size() * sizeof(T));
  WithinOptions o = base;
  o.tolerance = bound;
  const auto r = compress_within(std::span<const T>(x), o);
  if (!r) __builtin_trap();
  std::vector<T> y(x.size());
  if (!decompress2_into(r->stream, std::span<T>(y), o.threads)) __builtin_trap();
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::abs(static_cast<double>(y[i]) - static_cast<double>(x[i])) > bound) __builtin_trap();
  if (bound < 1 && y != x) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::span<const std::uint8_t> rest(data + 3, size - 3);
  if ((data[0] & 1) == 0) {
    std::vector<std::uint8_t> copy(data + 1, data + size);
    // Half the time a single-frame stream's checksum is made to match, so
    // that the decoder behind it is reached with whatever the fuzzer made
    // of the rest.
    if (data[0] & 8) {
      if (const auto parsed = parse_stream2(copy)) seal_stream2(std::span<std::uint8_t>(copy.data(), parsed->size));
    }
    // Recovery walks the blocks of whatever it is given: what it keeps must
    // lie inside the bytes and decode (or be refused) like any stream.
    const ReadAt from_copy = [&](std::uint64_t at, std::span<std::uint8_t> into) -> Result<std::size_t> {
      // The walk sets aside what the bytes present back, never what a
      // block only declares.
      if (into.size() > std::max<std::size_t>(copy.size(), 64)) __builtin_trap();
      if (at >= copy.size()) return 0;
      const std::size_t n = std::min<std::size_t>(into.size(), copy.size() - static_cast<std::size_t>(at));
      std::copy_n(copy.begin() + static_cast<std::ptrdiff_t>(at), n, into.begin());
      return n;
    };
    if (const auto kept = recover_frames(from_copy)) {
      const FrameLayout& f = kept->layout;
      if (kept->end > copy.size() || f.offsets.size() != f.info.frames * f.info.channels + 1 ||
          f.offsets.back() != kept->end || f.info.samples == 0)
        __builtin_trap();
      if (f.info.samples <= (1u << 20)) {
        std::vector<double> first(f.info.samples);
        const std::size_t channel = 0;
        (void)decompress_window(f, copy, 0, 0, f.info.samples, std::span<const std::size_t>(&channel, 1),
                                std::span<double>(first), 1);
      }
    }
    const auto info = stream_info(copy);
    if (!info || info->channels * info->samples > (1u << 22)) return 0;
    const unsigned threads = data[0] & 4 ? 2 : 1;
    if (data[0] & 16) {
      // The recorded type itself.
      with_source_type(info->source, [&]<typename T>(T*) { read<T>(copy, *info, threads, data[1]); }, [] {});
    } else if (data[0] & 2) {
      read<double>(copy, *info, threads, data[1]);
    } else {
      read<float>(copy, *info, threads, data[1]);
    }
    return 0;
  }
  WithinOptions o;
  o.method = static_cast<CompressionMethod>((data[1] >> 2) % 4);
  o.mode = data[1] & 1 ? BoundMode::Fast : BoundMode::Small;
  o.threads = data[0] & 8 ? 2 : 1;
  if (data[0] & 16) {
    // Integers, a bound of 0 to 7 counts (or a fraction of one).
    const double bound = (data[2] & 7) * (data[2] & 8 ? 0.5 : 1.0);
    switch ((data[1] >> 4) % 7) {
      case 0: integer_round_trip<std::int8_t>(rest, o, bound); break;
      case 1: integer_round_trip<std::uint8_t>(rest, o, bound); break;
      case 2: integer_round_trip<std::int16_t>(rest, o, bound); break;
      case 3: integer_round_trip<std::uint16_t>(rest, o, bound); break;
      case 4: integer_round_trip<std::int32_t>(rest, o, bound); break;
      case 5: integer_round_trip<std::uint32_t>(rest, o, bound); break;
      default: integer_round_trip<std::int64_t>(rest, o, bound); break;
    }
    return 0;
  }
  // Relative bounds from 1 down to 10^-8, and 0 (exact).
  const double relative = data[2] % 9 == 8 ? 0.0 : std::pow(10.0, -double(data[2] % 9));
  const bool rms = data[0] & 4;
  if (data[1] & 2) {
    round_trip<double>(rest, o, relative, rms);
  } else {
    round_trip<float>(rest, o, relative, rms);
  }
  return 0;
}
