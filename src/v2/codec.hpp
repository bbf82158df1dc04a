// Version-2 streams: the steps of the encoder, which a search over steps
// reuses (the signal is normalised and transformed once), and the decoder.
//
// A sample decodes as (x + mean) * range + offset in float64, x the inverse
// transform of the stored coefficients (float(q) * step, in float32), plus a
// correction of double(c) * correction_step, then rounded to the source
// type; exceptions (NaN, infinities, and any sample the encoder could not
// bring within its bound) are stored as their bits and replace the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "src/common/bytes.hpp"
#include "src/common/coefficients.hpp"
#include "src/common/error.hpp"
#include "src/common/format.hpp"
#include "src/v2/stream_header.hpp"
#include "src/v2/value_coder.hpp"
#include "wavelet/wavelet.hpp"

namespace tolvarine {

// Buffers that a resize leaves unwritten: written once, faulted in once.
using Floats = std::vector<float, DefaultInitAllocator<float>>;
using Values = std::vector<std::int32_t, DefaultInitAllocator<std::int32_t>>;

// A signal normalised and transformed, ready to be quantised at any step.
struct Prepared2 {
  Header2 header;  // step and correction_step still to be set
  std::shared_ptr<const WaveletTransform> wavelet;
  CoefficientLayout layout;
  std::vector<Band> bands;          // the approximation, then each level's details
  Floats coefficients;  // in the stream layout
  std::vector<std::size_t> non_finite;
};

// The encoder's quantiser: q = sign(t) * floor(|t| + rounding) for t =
// coefficient / step, 0 where |t| < zero_below, clamped to +-(2^31 - 1).
struct Quantiser {
  float step = 1;
  float rounding = 0.5f;
  float zero_below = 0;
};

// A corrected signal: the corrections (all zero when none are needed) and
// the samples stored as they are, with the errors of the rest.
struct Corrections {
  Values values;
  std::vector<std::size_t> exceptions;  // increasing
  double max_error = 0;
  double rms_error = 0;
};

// The smallest and largest samples, when every one is finite and neither
// is a zero; false otherwise (the caller then looks at them one by one).
bool finite_extremes(std::span<const float> samples, double& lo, double& hi);
bool finite_extremes(std::span<const double> samples, double& lo, double& hi);

// Normalises and transforms finite samples (a non-finite one takes the
// value of the finite sample before it, or after it at the start).
// levels 0: the standard count for the length.
// `extremes`: what finite_extremes found for these samples (true), from a
// caller that needed them anyway; not looked for again. `portable` forces
// the portable normalisation (tests compare it with the vector one).
struct Extremes {
  double lo = 0, hi = 0;
};
Result<Prepared2> prepare2(std::span<const float> samples, CompressionMethod method, std::size_t levels = 0,
                           const Extremes* extremes = nullptr, bool portable = false);
Result<Prepared2> prepare2(std::span<const double> samples, CompressionMethod method, std::size_t levels = 0,
                           const Extremes* extremes = nullptr, bool portable = false);

// The stored values of every coefficient at the quantiser's settings.
bool quantise2(const Prepared2& prepared, const Quantiser& quantiser, Values& values);

// The decoder's inverse transform of the values: normalised float32 samples
// (at least sample_count of them).
Result<Floats> synthesise2(const Prepared2& prepared, std::span<const std::int32_t> values, float step);

// The corrections at `correction_step` (0: none) that bring every finite
// sample within `bound` of its value, as the decoder will compute it; the
// samples that cannot be brought within it are exceptions. With an
// infinite bound nothing is corrected and the errors are measured. Without
// measure_rms a correction's RMS error is not summed (rms_error is NaN). The
// pass runs vectorised where the machine allows (portable: never); the
// results are the same to the bit. `buffer` may hold memory for the values.
Result<Corrections> correct2(const Prepared2& prepared, std::span<const float> base,
                             std::span<const float> samples, double correction_step, double bound,
                             bool measure_rms = true, bool portable = false, Values buffer = {});
Result<Corrections> correct2(const Prepared2& prepared, std::span<const float> base,
                             std::span<const double> samples, double correction_step, double bound,
                             bool measure_rms = true, bool portable = false, Values buffer = {});

// What the decoder will make of a stream, measured against the caller's own
// samples without decoding it: `base` is the inverse transform of its values
// (synthesise2), `c` its corrections at `correction_step` and its exceptions.
// Errors over the finite samples; `kept` is false when a non-finite sample
// is not an exception (it would not decode to its own bits). The decoder
// computes every sample by these same functions; tests hold the two to the
// same bits.
struct Checked {
  double max_error = 0;
  double rms_error = 0;
  bool kept = true;
};
Checked check2(const Prepared2& prepared, std::span<const float> base, const Corrections& c, double correction_step,
               std::span<const float> samples);
Checked check2(const Prepared2& prepared, std::span<const float> base, const Corrections& c, double correction_step,
               std::span<const double> samples);

// The stream; `samples` give the exceptions' bits. With threads >= 2 the
// two parts of the coefficients are coded at once; the bytes are the same.
// `coder` codes the coefficients and corrections: kSectionValues (the
// adaptive value coder) or kSectionTable (the table coder, on sixteen
// states for a section of kWideTableValues values or more, else on four).
Result<ByteBuffer> assemble2(const Prepared2& prepared, float step, std::span<const std::int32_t> values,
                             double correction_step, const Corrections& corrections,
                             std::span<const float> samples, unsigned threads = 1,
                             std::uint8_t coder = kSectionValues);
Result<ByteBuffer> assemble2(const Prepared2& prepared, float step, std::span<const std::int32_t> values,
                             double correction_step, const Corrections& corrections,
                             std::span<const double> samples, unsigned threads = 1,
                             std::uint8_t coder = kSectionValues);

// The exceptions section's bytes for the samples at `positions`
// (increasing), appended to `section`: runs of one bit pattern share an
// entry. It may throw std::bad_alloc.
template <typename T>
void encode_exceptions(std::span<const std::size_t> positions, std::span<const T> samples, ByteBuffer& section);

// Replaces the samples an exceptions section names with their stored bits
// (of a float32 or float64 source), converted to Out.
template <typename Out>
Result<void> apply_exceptions(std::span<const std::uint8_t> section, std::uint8_t source, std::span<Out> out);

// The decoder's working memory, which a caller decoding many streams in turn
// keeps from one to the next.
struct DecodeScratch {
  Values values, corrections;
  Floats base, spare, details;
};

// Decodes a version-2 stream into `out`, which must hold exactly its sample
// count. With threads >= 2 the two parts of the coefficients are decoded at
// once; the samples are the same.
// Out is the stream's own sample type, or float / double for any stream
// (converted with one rounding); an integer Out of another source is refused.
template <typename Out>
Result<void> decompress2_into(std::span<const std::uint8_t> stream, std::span<Out> out, unsigned threads = 1,
                              DecodeScratch* scratch = nullptr);

}  // namespace tolvarine
