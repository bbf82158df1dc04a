// Compression within an error bound, in version-2 streams: the signal is
// normalised and transformed once, then quantised at trial steps whose
// coded sizes are estimated from the values; the best trial is coded.
#pragma once

#include <cstddef>
#include <span>

#include "src/common/bytes.hpp"
#include "src/common/config.hpp"
#include "src/common/error.hpp"
#include "src/common/samples.hpp"
#include "src/v2/options.hpp"

namespace tolvarine {

// The stream for the samples within the bounds (at least one of them set,
// finite and >= 0): every finite sample decodes within `tolerance` of its
// value; NaN and infinities decode to their own bits. A bound of 0, or one
// finer than the samples' own type resolves, gives the exact stream (every
// bit kept). Integer samples are held in counts: a bound below 1 is exact,
// and every stream decodes to the samples' own type.
#define TOLV_WITHIN(T) Result<WithinResult> compress_within(std::span<const T> samples, const WithinOptions& options);
TOLV_EACH_SAMPLE(TOLV_WITHIN)
#undef TOLV_WITHIN

// The stream at a base step of 2^-scale of the samples' range (scale
// 0..kMaxScale2), rounded to nearest, with no search and no corrections:
// the plain version-2 encoder.
Result<ByteBuffer> compress2(std::span<const float> samples, CompressionMethod method, unsigned scale,
                             unsigned threads = 1);
Result<ByteBuffer> compress2(std::span<const double> samples, CompressionMethod method, unsigned scale,
                             unsigned threads = 1);

// The finest bound a signal of this type and largest magnitude can be held
// to: half the spacing of its values at that magnitude.
double finest_bound(bool float64, double largest_magnitude);

}  // namespace tolvarine
