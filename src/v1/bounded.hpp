// An encoder for a max-error bound: quantise with the encoder's free
// choices, then feed the error back into the coefficients until every
// decoded sample lies within the bound (or no more progress is made).
#pragma once

#include <cstddef>
#include <span>

#include "src/v1/compressor.hpp"
#include "src/common/error.hpp"

namespace tolvarine {

struct BoundedStream {
  ByteBuffer stream;     // empty when only the errors were asked for
  double max_error = 0;  // of the decoded samples against the finite input samples
  double rms_error = 0;
  unsigned passes = 0;   // feedback passes run
};

// The stream for `samples` with `settings`, corrected by at most `max_passes`
// feedback passes toward |decoded - sample| <= bound for every finite
// sample. Each pass synthesises the decoded samples (no entropy coding),
// takes the residual where it exceeds the bound, transforms it with the
// stream's own wavelet and moves each coefficient at most one step toward it;
// the coefficients of the pass with the smallest max error are kept. The
// stream is valid whether or not the bound is met; max_error says.
// Without `assemble` no payload is coded: a cheap trial that gives the errors.
Result<BoundedStream> compress_bounded(std::span<const float> samples, CompressionConfig config,
                                       const EncoderSettings& settings, double bound, unsigned max_passes,
                                       bool assemble = true, unsigned threads = 1);

}  // namespace tolvarine
