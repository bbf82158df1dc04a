// Decode: a single-frame stream checked, its sections decoded (parts on two
// threads), the inverse transform, corrections and exceptions applied.
#include "src/v2/codec.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "src/common/parallel.hpp"
#include "src/common/samples.hpp"
#include "src/common/varint.hpp"
#include "src/v2/predict.hpp"
#include "src/v2/reconstruct.hpp"
#include "src/v2/vector.hpp"
#include "src/v2/table_coder.hpp"
#include "wavelet/wavelet.hpp"

namespace tolvarine {
using namespace v2;
namespace {

// The samples of a float source from the inverse transform's values (and
// the corrections, where q is given): the decoder's arithmetic, each
// operation rounding on its own, in the source's type, then Out's.
template <typename Out>
inline void samples_body(const float* x, const std::int32_t* q, std::size_t n, const Header2& h, Out* out) {
  for (std::size_t i = 0; i < n; ++i) {
    double y = base_value(x[i], h);
    if (q) y = corrected(y, q[i], h.correction_step);
    out[i] = h.source == kSourceFloat32 ? static_cast<Out>(as_source<float>(y)) : static_cast<Out>(y);
  }
}

#if defined(TOLV_V2_AVX2)
// Four samples at a time, lane by lane the body's operations.
template <typename Out>
__attribute__((target("avx2"))) void samples_avx2(const float* x, const std::int32_t* q, std::size_t n,
                                                  const Header2& h, Out* out) {
  const Lanes4 k4 = lanes4(h, h.correction_step);
  const bool narrow = h.source == kSourceFloat32;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m256d y = base_values4(x + i, k4);
    if (q) y = corrected4(y, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i)), k4);
    if constexpr (std::is_same_v<Out, float>) {
      _mm_storeu_ps(out + i, _mm256_cvtpd_ps(y));  // one rounding, either source
    } else {
      _mm256_storeu_pd(out + i, narrow ? _mm256_cvtps_pd(_mm256_cvtpd_ps(y)) : y);
    }
  }
  samples_body(x + i, q ? q + i : nullptr, n - i, h, out + i);
}
#endif

template <typename Out>
void samples_of(const float* x, const std::int32_t* q, std::size_t n, const Header2& h, Out* out, bool vector) {
#if defined(TOLV_V2_AVX2)
  if (vector) return samples_avx2(x, q, n, h, out);
#endif
  (void)vector;
  samples_body(x, q, n, h, out);
}


// Whether a value stream of `bytes` can hold `count` values (the encoder
// leaves out up to four zero bytes at its end, so even an empty one holds a few).
bool section_can_hold(std::size_t bytes, std::uint64_t count, std::uint8_t coder) {
  return count / (is_table_coder(coder) ? kMaxTableValuesPerByte : kMaxValuesPerByte) <= bytes;
}

// A value stream to decode, and what it costs.
struct DecodeJob {
  std::span<const std::uint8_t> bytes;
  std::span<const Band> bands;
  std::span<std::int32_t> values;
  std::uint8_t coder = kSectionValues;
  Result<void> result;

  void run() {
    result = guarded(values.size(), [&] {
      return is_table_coder(coder) ? decode_table_part(bytes, bands, values, table_states_of(coder))
                                   : decode_values(bytes, bands, values);
    });
  }
};

// Runs the jobs (at most four), on two threads when asked and worth it,
// split so that the larger share of bytes is as small as it can be; the
// first error wins.
Result<void> run_jobs(std::span<DecodeJob> jobs, unsigned threads) {
  std::size_t values = 0, total = 0;
  for (const DecodeJob& j : jobs) values += j.values.size(), total += j.bytes.size();
  if (threads >= 2 && jobs.size() >= 2 && values >= kParallelValues) {
    unsigned best = 1;
    std::size_t best_share = total;
    for (unsigned mask = 1; mask + 1 < (1u << jobs.size()); ++mask) {
      std::size_t share = 0;
      for (std::size_t i = 0; i < jobs.size(); ++i)
        if (mask >> i & 1) share += jobs[i].bytes.size();
      share = std::max(share, total - share);
      if (share < best_share) best = mask, best_share = share;
    }
    auto share = [&](bool in) {
      for (std::size_t i = 0; i < jobs.size(); ++i)
        if ((best >> i & 1) == in) jobs[i].run();
    };
    run_pair([&] { share(true); }, [&] { share(false); });
  } else {
    for (DecodeJob& j : jobs) {
      j.run();
      if (!j.result) break;
    }
  }
  for (DecodeJob& j : jobs)
    if (!j.result) return std::move(j.result);
  return {};
}

// The two parts of a section as jobs: values[0, split) in bands `first`,
// the rest in bands `second`.
Result<std::array<DecodeJob, 2>> part_jobs(std::span<const std::uint8_t> section, std::size_t split,
                                           std::span<const Band> first, std::span<const Band> second,
                                           std::span<std::int32_t> values, std::uint8_t coder,
                                           const char* what) {
  std::uint64_t cursor = 0;
  const auto first_length = read_varint(section, cursor);
  if (!first_length || *first_length > section.size() - cursor)
    return std::unexpected(failed(std::string(what) + " section truncated"));
  const auto a = section.subspan(static_cast<std::size_t>(cursor), static_cast<std::size_t>(*first_length));
  const auto b = section.subspan(static_cast<std::size_t>(cursor + *first_length));
  // Memory and time follow what the parts can hold, never a count they cannot.
  if (!section_can_hold(a.size(), split, coder) || !section_can_hold(b.size(), values.size() - split, coder))
    return std::unexpected(failed(std::string(what) + " section too short for " + std::to_string(values.size()) +
                                  " values"));
  return std::array<DecodeJob, 2>{DecodeJob{a, first, values.first(split), coder, {}},
                                  DecodeJob{b, second, values.subspan(split), coder, {}}};
}

template <typename Out>
Result<void> decode_wavelet(const Stream2& s, std::span<Out> out, unsigned threads, DecodeScratch& scratch);

template <typename Out>
Result<void> decompress_checked(std::span<const std::uint8_t> stream, std::span<Out> out, unsigned threads,
                                DecodeScratch& scratch) {
  auto parsed = parse_stream2(stream);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const Stream2& s = *parsed;
  const Header2& h = s.header;
  // Damage anywhere in the stream is caught before anything is decoded.
  if (!checksum_matches(stream, s))
    return std::unexpected(failed("Checksum mismatch: the stream is damaged"));
  const std::size_t n = static_cast<std::size_t>(h.sample_count);
  if (out.size() != n)
    return std::unexpected(failed("Output holds " + std::to_string(out.size()) + " samples, but the stream has " +
                                  std::to_string(n)));
  if constexpr (std::is_floating_point_v<Out>) {
    if (!h.predicted) return decode_wavelet(s, out, threads, scratch);
  } else if (h.source != kSourceOf<Out>) {
    // An integer output takes its own type only (whose streams are all predicted).
    return std::unexpected(failed("The stream's samples are not of the output's integer type"));
  }
  return decode_predicted(s, out);
}

template <typename Out>
Result<void> decode_wavelet(const Stream2& s, std::span<Out> out, unsigned threads, DecodeScratch& scratch) {
  const Header2& h = s.header;
  const std::size_t n = static_cast<std::size_t>(h.sample_count);
  const auto wavelet = make_wavelet(h.method);
  const std::size_t m = std::max(n, wavelet->min_length());
  const CoefficientLayout layout = coefficient_layout(*wavelet, m, h.levels);
  // No writer makes a stream whose level sizes do not chain; a reader
  // refuses it before reserving anything for it.
  if (!wavelet->levels_chain(m, h.levels))
    return std::unexpected(failed("Too many levels: " + std::to_string(h.levels) + " levels can't rebuild " +
                                  std::to_string(m) + " values with this method"));
  const bool corrects = s.corrections.coder != kSectionAbsent;

  Values& values = scratch.values;
  Values& q = scratch.corrections;
  if (!try_resize(values, layout.total())) return std::unexpected(TolvarineError::out_of_memory(layout.total()));
  if (corrects && !try_resize(q, n)) return std::unexpected(TolvarineError::out_of_memory(n));
  const std::vector<Band> bands = bands_of(layout);
  const std::span<const Band> all_bands(bands);
  const std::size_t first_bands = std::min(kFirstPartBands, bands.size());
  auto parts = part_jobs(s.base.bytes, first_part_values(layout), all_bands.first(first_bands),
                         all_bands.subspan(first_bands), values, s.base.coder, "Coefficient");
  if (!parts) return std::unexpected(std::move(parts.error()));
  // The parts of the coefficients and of the corrections are independent streams.
  std::array<DecodeJob, 4> jobs = {(*parts)[0], (*parts)[1]};
  const auto halves = correction_bands(n);
  if (corrects) {
    auto halves_jobs = part_jobs(s.corrections.bytes, halves[0].count, std::span<const Band>(&halves[0], 1),
                                 std::span<const Band>(&halves[1], 1), q, s.corrections.coder, "Correction");
    if (!halves_jobs) return std::unexpected(std::move(halves_jobs.error()));
    jobs[2] = (*halves_jobs)[0];
    jobs[3] = (*halves_jobs)[1];
  }
  if (auto r = run_jobs(std::span<DecodeJob>(jobs.data(), corrects ? 4 : 2), threads); !r)
    return std::unexpected(std::move(r.error()));
  Floats& base = scratch.base;
  if (auto r = inverse(*wavelet, layout, values, h.step, base, scratch.spare, scratch.details); !r)
    return std::unexpected(r.error().kind() == TolvarineError::Kind::Transform ? failed(r.error().text())
                                                                               : std::move(r.error()));
  if constexpr (std::is_floating_point_v<Out>) {
    samples_of(base.data(), corrects ? q.data() : nullptr, n, h, out.data(), use_avx2());
  } else {
    const float* x = base.data();
    for (std::size_t i = 0; i < n; ++i) {
      double y = base_value(x[i], h);
      if (corrects) y = corrected(y, q[i], h.correction_step);
      out[i] = h.source == kSourceFloat32 ? static_cast<Out>(as_source<float>(y)) : static_cast<Out>(y);
    }
  }

  if (s.exceptions.coder == kSectionStored) return apply_exceptions(s.exceptions.bytes, h.source, out);
  return {};
}

}  // namespace

// Exceptions: a count of runs, then for each the gap since the previous
// run, the run's length less one and the source's bits.
template <typename Out>
Result<void> apply_exceptions(std::span<const std::uint8_t> e, std::uint8_t source, std::span<Out> out) {
  const std::size_t n = out.size();
  const std::size_t width = source == kSourceFloat32 ? 4 : 8;
  std::uint64_t cursor = 0;
  const auto count = read_varint(e, cursor);
  if (!count) return std::unexpected(failed("Exception section truncated"));
  if (*count > n || *count > e.size() / (width + 2))
    return std::unexpected(failed("Exception section too short for " + std::to_string(*count) + " runs"));
  std::uint64_t next = 0;
  for (std::uint64_t k = 0; k < *count; ++k) {
    const auto gap = read_varint(e, cursor);
    if (!gap) return std::unexpected(failed("Exception section truncated"));
    const auto extra = read_varint(e, cursor);
    if (!extra) return std::unexpected(failed("Exception section truncated"));
    if (*gap >= n - next || *extra >= n - next - *gap) return std::unexpected(failed("Exception position out of range"));
    const std::size_t at = static_cast<std::size_t>(next + *gap);
    const std::size_t length = static_cast<std::size_t>(*extra) + 1;
    if (e.size() - cursor < width) return std::unexpected(failed("Exception section truncated"));
    const std::uint8_t* bits = e.data() + cursor;
    cursor += width;
    const Out value = width == 4 ? static_cast<Out>(std::bit_cast<float>(load_le32(bits)))
                                 : static_cast<Out>(std::bit_cast<double>(load_le64(bits)));
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + length),
              value);
    next = at + length;
  }
  return {};
}

template <typename Out>
Result<void> decompress2_into(std::span<const std::uint8_t> stream, std::span<Out> out, unsigned threads,
                              DecodeScratch* scratch) {
  return guarded(out.size(), [&]() -> Result<void> {
    DecodeScratch own;
    return decompress_checked(stream, out, threads, scratch ? *scratch : own);
  });
}

#define TOLV_DECODE(T) \
  template Result<void> decompress2_into(std::span<const std::uint8_t>, std::span<T>, unsigned, DecodeScratch*);
TOLV_DECODE(float)
TOLV_DECODE(double)
TOLV_DECODE(std::int8_t)
TOLV_DECODE(std::uint8_t)
TOLV_DECODE(std::int16_t)
TOLV_DECODE(std::uint16_t)
TOLV_DECODE(std::int32_t)
TOLV_DECODE(std::uint32_t)
TOLV_DECODE(std::int64_t)
#undef TOLV_DECODE
template Result<void> apply_exceptions(std::span<const std::uint8_t>, std::uint8_t, std::span<float>);
template Result<void> apply_exceptions(std::span<const std::uint8_t>, std::uint8_t, std::span<double>);

}  // namespace tolvarine
