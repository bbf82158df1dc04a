/*
 * Compresses float or double samples with a wavelet transform and decompresses them again. The
 * encoding steps run in order: prepare2 normalises and transforms, quantise2 makes integers,
 * synthesise2 rebuilds what those integers decode to, correct2 finds corrections and exceptions
 * against an error bound, check2 measures the outcome and assemble2 writes the stream. Prepared2
 * carries the header, layout, bands and wavelet between them, and the step used to quantise must
 * also be given to synthesise2 and assemble2. The decoder, decompress2_into, shares the inverse
 * transform and the sample arithmetic with the encoder, so errors measured while encoding are
 * those of decoding. The public functions turn allocation failures into error results.
 */
#include "src/codec2.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "src/arans.hpp"
#include "src/compressor.hpp"
#include "src/parallel.hpp"
#include "src/table_coder.hpp"
#include "wavelet/wavelet.hpp"

namespace tolvarine {
namespace {

TolvarineError failed(std::string text) { return TolvarineError::decompression_failed(std::move(text)); }

// Largest magnitude a correction may have, 2^31 - 1. The limit is the same on both sides, so the
// lowest int32 value is not used and negating a correction cannot overflow.
constexpr double kMaxCorrection = 2147483647.0;

// The base sample in the source's units, before any correction. Every
// operation rounds on its own; streams depend on this order.
inline double base_value(float x, const Header2& h) {
  // The sum is taken in double before scaling. With mean 0.5, range 4 and offset 10, x = 0.25
  // gives 0.75 * 4 + 10 = 13.
  const double t = static_cast<double>(x) + static_cast<double>(h.mean);
  return t * h.range + h.offset;
}

// nearbyint in the default rounding mode (ties to even; the sign of a zero
// aside) for |v| below 2^51, without the library call; larger values are
// returned as they are (beyond any correction anyway).
inline double round_to_nearest_even(double v) {
  // Adding 1.5 * 2^52 moves v to where doubles are spaced exactly 1 apart, so the addition itself
  // rounds, and the subtraction brings the whole number back: 2.5 gives 2 and 3.5 gives 4. A build
  // that lets the compiler reassociate floating point would cancel the two constants and lose the
  // rounding.
  return std::abs(v) < 0x1p51 ? (v + 0x1.8p52) - 0x1.8p52 : v;
}

inline double corrected(double base, std::int32_t q, double step) {
  // Encoder and decoder both go through this expression. Computing it differently on one side
  // could push a sample that was accepted at the edge of the bound past it.
  return base + static_cast<double>(q) * step;
}

// The value a sample decodes to, in the source's type.
template <typename T>
inline T as_source(double y) {
  // For a float source this rounds to float. Errors are measured after this conversion, so the
  // rounding counts against the bound.
  return static_cast<T>(y);
}

// The approximation has model 0, every level's details model 1.
std::vector<Band> bands_of(const CoefficientLayout& layout) {
  // Bands must follow the order of the coefficients in their buffer: the approximation at the
  // front, then the details level by level, as prepare_checked lays them out.
  std::vector<Band> bands;
  bands.push_back({layout.approximation, 0});
  for (const LevelSizes& s : layout.levels) bands.push_back({s.details, 1});
  return bands;
}

// The base values are coded as two parts, so that two threads can take one
// each: the approximation and the finest details (bands 0 and 1), then the
// coarser details. The first part's values and bands.
std::size_t first_part_values(const CoefficientLayout& layout) {
  // With an approximation of 100 values and details of 400 and 200, the first part holds 500
  // values and the second 200. Without levels the approximation alone is the first part and the
  // second is empty.
  return layout.approximation + (layout.levels.empty() ? 0 : layout.levels[0].details);
}
// Has to agree with first_part_values: these two bands cover exactly the values counted there.
// Callers take the minimum with the number of bands, since a layout without levels has only one.
constexpr std::size_t kFirstPartBands = 2;

// Below this many values a second thread costs more than it saves.
constexpr std::size_t kParallelValues = 32768;

// Seven bits go out per byte, lowest first, with the top bit set on each byte but the last. 300
// becomes 0xAC 0x02, and 0 still takes one byte. rv reads this form back.
void put_varint(ByteBuffer& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// A section in two parts that two threads can code at once: the first
// part's length, the first part (values[0, split) in bands `first`), the
// second part (the rest, in bands `second`).
bool encode_parts(std::span<const std::int32_t> values, std::size_t split, std::span<const Band> first,
                  std::span<const Band> second, std::uint8_t coder, unsigned threads, ByteBuffer& out) {
  // Each part gets its own buffer and flag, so the two threads share no memory they write to. The
  // parts are joined in a fixed order once both are done.
  ByteBuffer a, b;
  bool ok_a = false, ok_b = false;
  auto code = [coder](std::span<const std::int32_t> v, std::span<const Band> bands, ByteBuffer& to) {
    return coder == kSectionTable ? encode_table_part(v, bands, to) : encode_values(v, bands, to);
  };
  auto code_a = [&] { ok_a = code(values.first(split), first, a); };
  auto code_b = [&] { ok_b = code(values.subspan(split), second, b); };
  if (threads >= 2 && values.size() >= kParallelValues) {
    run_pair(code_a, code_b);
  } else {
    code_a();
    code_b();
  }
  if (!ok_a || !ok_b) return false;
  try {
    // Only the first part's length is written. The second part runs to the end of the section,
    // which is how part_jobs finds it.
    put_varint(out, a.size());
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
  } catch (...) {
    // A failed allocation is reported as false, like a failed part. The output may then be partly
    // extended, so a caller must drop it.
    return false;
  }
  return true;
}

// The coefficients' parts: the approximation and the finest details, then the coarser details.
bool encode_base(std::span<const std::int32_t> values, const CoefficientLayout& layout,
                 std::span<const Band> bands, std::uint8_t coder, unsigned threads, ByteBuffer& out) {
  const std::size_t first_bands = std::min(kFirstPartBands, bands.size());
  return encode_parts(values, first_part_values(layout), bands.first(first_bands), bands.subspan(first_bands), coder,
                      threads, out);
}

// The corrections' parts: the first half of the samples and the second, each one band of model 0.
std::array<Band, 2> correction_bands(std::size_t n) { return {Band{n / 2, 0}, Band{n - n / 2, 0}}; }

// The inverse transform of the values at `step`: the normalised samples in
// `out` (at least the signal's length), with `spare` and `details` as
// scratch; the buffers may be kept from a previous call.
Result<void> inverse(const WaveletTransform& wavelet, const CoefficientLayout& layout,
                     std::span<const std::int32_t> values, float step, Floats& out, Floats& spare, Floats& details) {
  std::vector<std::size_t> detail_sizes;
  // One scratch buffer serves the details of each level in turn, so it is sized for the largest of
  // them.
  std::size_t widest = 0;
  for (const LevelSizes& s : layout.levels) detail_sizes.push_back(s.details), widest = std::max(widest, s.details);
  const std::size_t size = layout.total();
  if (!try_resize(out, size) || !try_resize(spare, size) || !try_resize(details, widest))
    return std::unexpected(TolvarineError::out_of_memory(size));
  // The integers are scaled back only when the transform asks for a level, so no second full-size
  // float buffer is needed for the details.
  auto dequantise = [&](std::size_t first, std::span<float> to) {
    for (std::size_t i = 0; i < to.size(); ++i) to[i] = static_cast<float>(values[first + i]) * step;
  };
  dequantise(0, std::span<float>(out).first(layout.approximation));
  auto x = wavelet.reconstruct_in(out, spare, details, layout.approximation, detail_sizes,
                                  [&](std::size_t level, std::span<float> to) {
                                    dequantise(layout.detail_offset(level), to);
                                  });
  if (!x) return std::unexpected(TolvarineError::transform(x.error().to_string()));
  // The transform works between two buffers and may finish in either. Swapping exchanges their
  // storage without copying samples and keeps the promise that the result is in `out`.
  if (x->data() != out.data()) out.swap(spare);
  return {};
}

// Scales the finite samples to 0..1 by their minimum and range, subtracts the mean, pads the
// signal to the filter length and transforms it. Non-finite positions are only listed here;
// assemble2 can store their bits if correct2 marks them as exceptions. NaN, 2, NaN, 4 gives offset
// 2 and range 2, normalised values 0, 0, 0, 1, and a mean of 0.25.
template <typename T>
Result<Prepared2> prepare_checked(std::span<const T> samples, CompressionMethod method, std::size_t levels) {
  const std::size_t n = samples.size();
  if (n == 0) return std::unexpected(TolvarineError::unsupported_configuration("Can't compress empty data"));
  if (n > kMaxSamples)
    return std::unexpected(TolvarineError::unsupported_configuration(
        "Can't compress data bigger than " + std::to_string(kMaxSamples) + ", but data was " + std::to_string(n)));
  // An enum variable can hold a number outside its named values, so the method is checked before
  // make_wavelet sees it.
  if (static_cast<unsigned>(method) > static_cast<unsigned>(CompressionMethod::Sym4))
    return std::unexpected(TolvarineError::unsupported_configuration("Unknown method"));
  if (levels > kMaxWrittenLevels)
    return std::unexpected(TolvarineError::unsupported_configuration(
        "At most " + std::to_string(kMaxWrittenLevels) + " levels, but " + std::to_string(levels) +
        " were asked for"));
  auto wavelet = make_wavelet(method);
  const std::size_t filter_length = wavelet->min_length();

  Prepared2 p;
  // The limits start inverted. If no finite sample turns up, lo stays above hi, and the offset and
  // range then fall back to 0.
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = samples[i];
    if (!std::isfinite(v)) {
      p.non_finite.push_back(i);
      continue;
    }
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const bool any_finite = lo <= hi;
  const double offset = any_finite ? lo : 0.0;
  const double range = any_finite ? hi - lo : 0.0;
  // Two finite samples can be too far apart for a double: -1.7e308 and 1.7e308 differ by infinity,
  // and dividing by that would be useless.
  if (!std::isfinite(range))
    return std::unexpected(TolvarineError::unsupported_configuration(
        "Can't compress data whose range (max - min) overflows float64"));

  std::vector<float> x;
  if (!try_resize(x, std::max(n, filter_length))) return std::unexpected(TolvarineError::out_of_memory(n));
  // Gaps hold the last finite value (the first one before it): flat runs
  // cost the transform nothing.
  float held = 0.0f;
  bool have = false;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = samples[i];
    if (std::isfinite(v)) {
      // A constant signal has range 0. Its samples become 0 without a division, and the offset
      // alone restores the value.
      held = range > 0 ? static_cast<float>((v - offset) / range) : 0.0f;
      // Runs at the first finite sample only and fills a leading gap backwards with its value. If
      // no sample is finite, `held` stays 0 throughout.
      if (!have)
        for (std::size_t j = 0; j < i; ++j) x[j] = held;
      have = true;
    }
    x[i] = held;
  }
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += x[i];
  const float mean = static_cast<float>(sum / static_cast<double>(n));
  for (std::size_t i = 0; i < n; ++i) x[i] -= mean;
  // Must follow the subtraction of the mean, because it copies finished samples. Three samples
  // padded to eight repeat as 0, 1, 2, 0, 1, 2, 0, 1.
  for (std::size_t i = n; i < x.size(); ++i) x[i] = x[i % n];  // periodic extension

  // Zero levels asks for an automatic choice based on the unpadded sample count, whereas the
  // layout below uses the padded size.
  if (!levels) levels = choose_levels(n, filter_length);
  p.layout = coefficient_layout(*wavelet, x.size(), levels);
  if (!try_resize(p.coefficients, p.layout.total()))
    return std::unexpected(TolvarineError::out_of_memory(p.layout.total()));
  // Details are appended behind the room left for the approximation, in the order the levels
  // arrive. Only the last level's approximation is kept, since the earlier ones are split further
  // by the next level.
  std::size_t detail_at = p.layout.approximation;
  auto transformed =
      wavelet->decompose_each(x, levels, [&](std::size_t level, std::span<const float> a, std::span<const float> d) {
        std::copy(d.begin(), d.end(), p.coefficients.begin() + static_cast<std::ptrdiff_t>(detail_at));
        detail_at += d.size();
        if (level + 1 == levels) std::copy(a.begin(), a.end(), p.coefficients.begin());
      });
  if (!transformed) {
    if (transformed.error().kind == WaveletError::Kind::LevelTooShort)
      return std::unexpected(TolvarineError::unsupported_configuration(
          std::to_string(levels) + " levels are too many for " + std::to_string(n) + " samples"));
    return std::unexpected(TolvarineError::transform(transformed.error().to_string()));
  }
  p.bands = bands_of(p.layout);
  p.wavelet = std::shared_ptr<const WaveletTransform>(wavelet.release());
  // The step and correction step are not known yet; assemble_checked fills them in on its own copy
  // of the header.
  Header2& h = p.header;
  h.source = std::is_same_v<T, float> ? kSourceFloat32 : kSourceFloat64;
  h.method = method;
  h.levels = static_cast<std::uint8_t>(levels);
  h.sample_count = n;
  h.offset = offset;
  h.range = range;
  h.mean = mean;
  return p;
}

// Compares each sample with what it would decode to. Within the bound the correction stays 0;
// beyond it a correction is tried when step is positive, and the sample becomes an exception if
// that fails or if step is 0. Non-finite samples are always exceptions. `base` must hold at least
// as many values as `samples`.
template <typename T>
Result<Corrections> correct_checked(const Prepared2& p, std::span<const float> base, std::span<const T> samples,
                                    double step, double bound) {
  Corrections c;
  const std::size_t n = samples.size();
  if (!try_resize(c.values, n)) return std::unexpected(TolvarineError::out_of_memory(n));
  std::fill(c.values.begin(), c.values.end(), 0);
  // Exceptions are marked in a bit set and listed after the loop, which so
  // calls nothing and keeps its sums in registers.
  std::vector<std::uint64_t> marked((n + 63) / 64, 0);
  auto mark = [&](std::size_t i) { marked[i / 64] |= std::uint64_t{1} << (i % 64); };
  // Squares are summed in units of the range's power of two (an exact
  // scaling), so that errors near the top of float64 do not overflow.
  const double unit = p.header.range > 0 ? std::max(std::ldexp(1.0, std::ilogb(p.header.range)), 0x1p-1022) : 1.0;
  const double per_unit = 1.0 / unit;
  double sum = 0, max_error = 0;
  std::size_t finite = 0;
  std::int32_t* values = c.values.data();
  for (std::size_t i = 0; i < n; ++i) {
    const double x = samples[i];
    if (!std::isfinite(x)) {
      mark(i);
      continue;
    }
    const double b = base_value(base[i], p.header);
    double error = std::abs(static_cast<double>(as_source<T>(b)) - x);
    // A finite sample never decodes to a non-finite one (near the ends of
    // the type the reconstruction can overflow): it is stored as it is.
    if (!std::isfinite(error) && step == 0) {
      mark(i);
      ++finite;
      continue;
    }
    if (step > 0 && error > bound) {
      // With b = 10, x = 10.37, step 0.2 and bound 0.1, t is 1.85 rounded to 2, which decodes to
      // 10.4 with an error of about 0.03.
      const double t = round_to_nearest_even((x - b) / step);
      bool met = false;
      // Tested before the cast to int32, which is undefined for values that do not fit. An
      // infinite t also fails here and leads to an exception.
      if (std::abs(t) <= kMaxCorrection) {
        const auto q0 = static_cast<std::int32_t>(t);
        // The nearest step should be best, but rounding in the sum or in the conversion to float
        // can leave it just over the bound, so its neighbours are tried too. At either limit the
        // neighbour is replaced by q0 itself, which keeps q in range.
        for (const std::int32_t q : {q0, q0 > -2147483647 ? q0 - 1 : q0, q0 < 2147483647 ? q0 + 1 : q0}) {
          const double e = std::abs(static_cast<double>(as_source<T>(corrected(b, q, step))) - x);
          if (e <= bound) {
            values[i] = q;
            error = e;
            met = true;
            break;
          }
        }
      }
      if (!met) {
        // Exceptions are stored bit for bit, so a finite one counts as a sample with zero error:
        // it enters the count but neither the sum nor the maximum.
        mark(i);
        ++finite;
        continue;
      }
    } else if (error > bound) {
      mark(i);
      ++finite;
      continue;
    }
    max_error = std::max(max_error, error);
    const double scaled = error * per_unit;
    sum += scaled * scaled;
    ++finite;
  }
  c.max_error = max_error;
  c.rms_error = finite ? unit * std::sqrt(sum / static_cast<double>(finite)) : 0.0;
  // Scans the words upwards and clears the lowest set bit each time, so positions come out
  // ascending and without duplicates. Bit 3 of word 1 is position 67. Both check_reconstruction
  // and the run building in assemble_checked rely on this order.
  for (std::size_t w = 0; w < marked.size(); ++w)
    for (std::uint64_t bits = marked[w]; bits; bits &= bits - 1)
      c.exceptions.push_back(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
  return c;
}

// Recomputes each decoded sample from the base and the corrections, independently of the errors
// correct_checked recorded. `kept` tells whether the non-finite samples are all stored and the
// exception list is well formed; whether the errors are acceptable is left to the caller.
template <typename T>
Checked check_reconstruction(const Prepared2& p, std::span<const float> base, const Corrections& c,
                             double correction_step, std::span<const T> samples) {
  Checked out;
  const std::size_t n = samples.size();
  if (base.size() < n || (correction_step > 0 && c.values.size() < n)) {
    out.kept = false;
    return out;
  }
  const double unit = p.header.range > 0 ? std::max(std::ldexp(1.0, std::ilogb(p.header.range)), 0x1p-1022) : 1.0;
  const double per_unit = 1.0 / unit;
  double sum = 0, max_error = 0;
  std::size_t finite = 0, next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = samples[i];
    const bool stored = next < c.exceptions.size() && c.exceptions[next] == i;
    // Samples and exceptions are walked together, so `next` advances only when the current
    // position is the next one listed.
    next += stored;
    if (!std::isfinite(x)) {
      out.kept = out.kept && stored;
      continue;
    }
    ++finite;
    if (stored) continue;  // decoded to its own bits
    double y = base_value(base[i], p.header);
    if (correction_step > 0) y = corrected(y, c.values[i], correction_step);
    const double error = std::abs(static_cast<double>(as_source<T>(y)) - x);
    max_error = std::max(max_error, error);
    const double scaled = error * per_unit;
    sum += scaled * scaled;
  }
  // Entries left over are out of order, repeated or past the end. For the list 5, 3 the 3 is never
  // matched, next stops at 1 of 2 and `kept` becomes false.
  out.kept = out.kept && next == c.exceptions.size();
  out.max_error = max_error;
  out.rms_error = finite ? unit * std::sqrt(sum / static_cast<double>(finite)) : 0.0;
  return out;
}

// Writes the header, then three sections in fixed order: coefficients, corrections, exceptions. A
// section with nothing to say is still appended, marked absent, so the order holds. `values` must
// have been quantised with `step`, which goes into the header for the decoder.
template <typename T>
Result<ByteBuffer> assemble_checked(const Prepared2& p, float step, std::span<const std::int32_t> values,
                                    double correction_step, const Corrections& c, std::span<const T> samples,
                                    std::uint8_t coder, unsigned threads) {
  Header2 h = p.header;
  h.step = step;
  // If each correction is 0 the whole section is dropped and the header's correction step becomes
  // 0, since decoding would add nothing.
  const bool corrects = correction_step > 0 &&
                        std::any_of(c.values.begin(), c.values.end(), [](std::int32_t q) { return q != 0; });
  h.correction_step = corrects ? correction_step : 0.0;
  ByteBuffer out(kHeaderSize2);
  h.write_to(std::span<std::uint8_t, kHeaderSize2>(out.data(), kHeaderSize2));
  ByteBuffer section;
  if (!encode_base(values, p.layout, p.bands, coder, threads, section))
    return std::unexpected(TolvarineError::out_of_memory(values.size()));
  if (!append_section(out, coder, section)) return std::unexpected(TolvarineError::out_of_memory(section.size()));
  section.clear();
  if (corrects) {
    const auto halves = correction_bands(samples.size());
    if (!encode_parts(c.values, halves[0].count, std::span<const Band>(&halves[0], 1),
                      std::span<const Band>(&halves[1], 1), coder, threads, section))
      return std::unexpected(TolvarineError::out_of_memory(samples.size()));
  }
  if (!append_section(out, corrects ? coder : kSectionAbsent, section))
    return std::unexpected(TolvarineError::out_of_memory(section.size()));
  section.clear();
  if (!c.exceptions.empty()) {
    // Runs of one bit pattern at consecutive positions share an entry: a
    // gap of NaN costs a few bytes however long it is.
    auto bits_of = [&](std::size_t i) {
      // Samples are compared by their bits, not as numbers: NaN never equals itself, and 0.0
      // equals -0.0 although their bits differ.
      if constexpr (std::is_same_v<T, float>) {
        return std::uint64_t{std::bit_cast<std::uint32_t>(samples[i])};
      } else {
        return std::bit_cast<std::uint64_t>(samples[i]);
      }
    };
    // NaNs with the same bits at 3, 4, 5 and 9 form the runs (3, 3) and (9, 1). They are written
    // as gap 3, length less one 2, bits, then gap 3 (9 - 6), length less one 0, bits.
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // first position, length
    for (const std::size_t i : c.exceptions) {
      if (!runs.empty() && runs.back().first + runs.back().second == i && bits_of(runs.back().first) == bits_of(i)) {
        ++runs.back().second;
      } else {
        runs.push_back({i, 1});
      }
    }
    put_varint(section, runs.size());
    std::size_t next = 0;
    for (const auto& [first, length] : runs) {
      put_varint(section, first - next);
      put_varint(section, length - 1);
      next = first + length;
      const std::uint64_t v = bits_of(first);
      // The bytes go out lowest first whatever the machine's byte order, matching load_le32 in the
      // decoder.
      for (std::size_t k = 0; k < sizeof(T); ++k) section.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    }
  }
  if (!append_section(out, c.exceptions.empty() ? kSectionAbsent : kSectionStored, section))
    return std::unexpected(TolvarineError::out_of_memory(section.size()));
  // Sealing comes last, when the header and the three sections are in place.
  seal_stream2(out);
  return out;
}

// Whether a value stream of `bytes` can hold `count` values (the encoder
// leaves out up to four zero bytes at its end, so even an empty one holds a few).
bool section_can_hold(std::size_t bytes, std::uint64_t count, std::uint8_t coder) {
  // Dividing the count avoids the overflow that multiplying the bytes could cause. The division
  // rounds down, so a count below the per-byte maximum passes even with no bytes.
  return count / (coder == kSectionTable ? kMaxTableValuesPerByte : kMaxValuesPerByte) <= bytes;
}

// A value stream to decode, and what it costs.
struct DecodeJob {
  // These are views only. The stream, the band lists and the output buffer must outlive the job.
  std::span<const std::uint8_t> bytes;
  std::span<const Band> bands;
  std::span<std::int32_t> values;
  std::uint8_t coder = kSectionValues;
  // Starts as success, so a job that was never run does not look like a failure to run_jobs.
  Result<void> result;

  // Exceptions are turned into a result here because the job may be running inside run_pair, away
  // from the caller's own handlers.
  void run() {
    try {
      result = coder == kSectionTable ? decode_table_part(bytes, bands, values) : decode_values(bytes, bands, values);
    } catch (...) {
      result = std::unexpected(TolvarineError::out_of_memory(values.size()));
    }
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
    // Tries each split that leaves neither side without a job; four jobs give masks 1 to 14. For
    // 50, 30, 40 and 20 bytes, mask 6 pairs 30 with 40 and leaves 50 with 20, a larger share of 70
    // bytes.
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
    // On one thread, work stops at the first failure. In both cases the loop below reports the
    // first error in job order, not the first in time.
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
  const auto first_length = rv(section, cursor);
  // Comparing with the bytes that remain, rather than adding the length to the cursor, cannot
  // overflow for a huge declared length.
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

// Checks the stream before decoding it, then undoes the encoder's steps: integers, inverse
// transform, scaling and corrections, exceptions. An error found late, in the exceptions, is
// returned after `out` has been filled, so its contents mean nothing on failure.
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
  const auto wavelet = make_wavelet(h.method);
  // Repeats the padding rule of prepare_checked. The layout must come out the same as the
  // encoder's, since the level sizes are derived and not read from the stream.
  const std::size_t m = std::max(n, wavelet->min_length());
  const CoefficientLayout layout = coefficient_layout(*wavelet, m, h.levels);
  // No writer makes a stream whose level sizes do not chain; a reader
  // refuses it before reserving anything for it.
  if (!wavelet->levels_chain(m, h.levels))
    return std::unexpected(failed("Too many levels: " + std::to_string(h.levels) + " levels can't rebuild " +
                                  std::to_string(m) + " values with this method"));
  const bool corrects = s.corrections.coder != kSectionAbsent;

  // The buffers belong to the scratch, so a caller that passes the same one again can reuse their
  // memory.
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
  // Without corrections the last two jobs are left empty and are not passed on.
  if (auto r = run_jobs(std::span<DecodeJob>(jobs.data(), corrects ? 4 : 2), threads); !r)
    return std::unexpected(std::move(r.error()));
  Floats& base = scratch.base;
  if (auto r = inverse(*wavelet, layout, values, h.step, base, scratch.spare, scratch.details); !r)
    return std::unexpected(r.error().kind() == TolvarineError::Kind::Transform ? failed(r.error().text())
                                                                               : std::move(r.error()));
  const float* x = base.data();
  // The base can be longer than the signal because of the padding; only the first n values are
  // samples.
  for (std::size_t i = 0; i < n; ++i) {
    double y = base_value(x[i], h);
    if (corrects) y = corrected(y, q[i], h.correction_step);
    // A float32 source is rounded to float first, even for double output, so the result is the
    // value the encoder measured.
    out[i] = h.source == kSourceFloat32 ? static_cast<Out>(as_source<float>(y)) : static_cast<Out>(y);
  }

  // Exceptions: a count of runs, then for each the gap since the previous
  // run, the run's length less one and the source's bits.
  if (s.exceptions.coder == kSectionStored) {
    const std::span<const std::uint8_t> e = s.exceptions.bytes;
    const std::size_t width = h.source == kSourceFloat32 ? 4 : 8;
    std::uint64_t cursor = 0;
    const auto count = rv(e, cursor);
    if (!count) return std::unexpected(failed("Exception section truncated"));
    // A run takes at least one byte for the gap, one for the length and `width` for the bits.
    // Twelve bytes of float32 exceptions can thus hold at most two runs, which limits the loop
    // before it starts.
    if (*count > n || *count > e.size() / (width + 2))
      return std::unexpected(failed("Exception section too short for " + std::to_string(*count) + " runs"));
    std::uint64_t next = 0;
    for (std::uint64_t k = 0; k < *count; ++k) {
      const auto gap = rv(e, cursor);
      if (!gap) return std::unexpected(failed("Exception section truncated"));
      const auto extra = rv(e, cursor);
      if (!extra) return std::unexpected(failed("Exception section truncated"));
      // `next` never exceeds n, and the first test guarantees that the second subtraction does not
      // wrap. With n = 10, next = 6 and gap 2, the run starts at 8 and may hold two samples, so an
      // `extra` of 2 is refused.
      if (*gap >= n - next || *extra >= n - next - *gap)
        return std::unexpected(failed("Exception position out of range"));
      const std::size_t at = static_cast<std::size_t>(next + *gap);
      const std::size_t length = static_cast<std::size_t>(*extra) + 1;
      if (e.size() - cursor < width) return std::unexpected(failed("Exception section truncated"));
      const std::uint8_t* bits = e.data() + cursor;
      cursor += width;
      Out value;
      if (width == 4) {
        value = static_cast<Out>(std::bit_cast<float>(load_le32(bits)));
      } else {
        const std::uint64_t v = load_le32(bits) | (static_cast<std::uint64_t>(load_le32(bits + 4)) << 32);
        value = static_cast<Out>(std::bit_cast<double>(v));
      }
      // Overwrites values the loop above has already written, so exceptions have to come after it.
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + length),
                value);
      next = at + length;
    }
  }
  return {};
}

}  // namespace

Result<Prepared2> prepare2(std::span<const float> samples, CompressionMethod method, std::size_t levels) {
  try {
    return prepare_checked(samples, method, levels);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TolvarineError::out_of_memory(samples.size()));
  }
}
Result<Prepared2> prepare2(std::span<const double> samples, CompressionMethod method, std::size_t levels) {
  try {
    return prepare_checked(samples, method, levels);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TolvarineError::out_of_memory(samples.size()));
  }
}

// Returns false only when memory for the values runs out. With step 0.5 and rounding 0.4, a
// coefficient of -0.9 has magnitude 1.8, becomes 2.2, is cut to 2 and gets its sign back as -2.
bool quantise2(const Prepared2& p, const Quantiser& quantiser, Values& values) {
  if (!try_resize(values, p.coefficients.size())) return false;
  const float inv = 1.0f / quantiser.step;
  // The approximation has no dead zone; details below zero_below steps are 0.
  auto run = [&](std::size_t first, std::size_t last, float zero_below) {
    const float* c = p.coefficients.data();
    std::int32_t* v = values.data();
    for (std::size_t i = first; i < last; ++i) {
      const float t = c[i] * inv;
      const float magnitude = std::fabs(t);
      // Truncating a non-negative value is its floor.
      const auto q = static_cast<std::int32_t>(std::min(magnitude + quantiser.rounding, 2147483520.0f));
      // The cap above is the largest float below 2^31, so the cast to int32 fits. The dead zone
      // tests the magnitude before rounding: with zero_below 0.6 and rounding 0.5, a detail of
      // 0.58 steps would round to 1 but is set to 0.
      const std::int32_t kept = magnitude >= zero_below ? q : 0;
      v[i] = t < 0 ? -kept : kept;
    }
  };
  const std::size_t approximation = std::min(p.layout.approximation, p.coefficients.size());
  run(0, approximation, 0.0f);
  run(approximation, p.coefficients.size(), quantiser.zero_below);
  return true;
}

// Gives the base that correct2 and check2 expect. It runs the decoder's own inverse transform, and
// the result may be longer than the signal when that was padded.
Result<Floats> synthesise2(const Prepared2& p, std::span<const std::int32_t> values, float step) {
  try {
    Floats out, spare, details;
    if (auto r = inverse(*p.wavelet, p.layout, values, step, out, spare, details); !r)
      return std::unexpected(std::move(r.error()));
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(TolvarineError::out_of_memory(values.size()));
  }
}

Result<Corrections> correct2(const Prepared2& p, std::span<const float> base, std::span<const float> samples,
                             double step, double bound) {
  try {
    return correct_checked(p, base, samples, step, bound);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TolvarineError::out_of_memory(samples.size()));
  }
}
Result<Corrections> correct2(const Prepared2& p, std::span<const float> base, std::span<const double> samples,
                             double step, double bound) {
  try {
    return correct_checked(p, base, samples, step, bound);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TolvarineError::out_of_memory(samples.size()));
  }
}

Checked check2(const Prepared2& p, std::span<const float> base, const Corrections& c, double correction_step,
               std::span<const float> samples) {
  return check_reconstruction(p, base, c, correction_step, samples);
}
Checked check2(const Prepared2& p, std::span<const float> base, const Corrections& c, double correction_step,
               std::span<const double> samples) {
  return check_reconstruction(p, base, c, correction_step, samples);
}

// The coder applies to both the coefficients and the corrections and is checked before any work.
// The exceptions have their own fixed format.
Result<ByteBuffer> assemble2(const Prepared2& p, float step, std::span<const std::int32_t> values,
                             double correction_step, const Corrections& c, std::span<const float> samples,
                             unsigned threads, std::uint8_t coder) {
  if (coder != kSectionValues && coder != kSectionTable)
    return std::unexpected(TolvarineError::unsupported_configuration("Unknown section coder"));
  try {
    return assemble_checked(p, step, values, correction_step, c, samples, coder, threads);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TolvarineError::out_of_memory(samples.size()));
  }
}
Result<ByteBuffer> assemble2(const Prepared2& p, float step, std::span<const std::int32_t> values,
                             double correction_step, const Corrections& c, std::span<const double> samples,
                             unsigned threads, std::uint8_t coder) {
  if (coder != kSectionValues && coder != kSectionTable)
    return std::unexpected(TolvarineError::unsupported_configuration("Unknown section coder"));
  try {
    return assemble_checked(p, step, values, correction_step, c, samples, coder, threads);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TolvarineError::out_of_memory(samples.size()));
  }
}

// A null `scratch` means buffers that live for this call only. A scratch that is passed in is
// written to during decoding, so two calls running at once must not share one.
Result<void> decompress2_into(std::span<const std::uint8_t> stream, std::span<float> out, unsigned threads,
                              DecodeScratch* scratch) {
  try {
    DecodeScratch own;
    return decompress_checked(stream, out, threads, scratch ? *scratch : own);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TolvarineError::out_of_memory(out.size()));
  }
}
Result<void> decompress2_into(std::span<const std::uint8_t> stream, std::span<double> out, unsigned threads,
                              DecodeScratch* scratch) {
  try {
    DecodeScratch own;
    return decompress_checked(stream, out, threads, scratch ? *scratch : own);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TolvarineError::out_of_memory(out.size()));
  }
}

}  // namespace tolvarine
