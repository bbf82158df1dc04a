// What a bounded encode is asked for and what it gives: the options and
// results every stage of the version-2 encoder reads, in a header of their
// own so that the stages need not include the encoder's entry points.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/common/bytes.hpp"
#include "src/common/config.hpp"

namespace tolvarine {

enum class BoundMode : std::uint8_t { Fast = 0, Small = 1 };

struct WithinOptions {
  double tolerance = -1;      // max error in the samples' units; negative: none
  double rms_tolerance = -1;  // RMS error over the finite samples; negative: none
  BoundMode mode = BoundMode::Small;
  CompressionMethod method = CompressionMethod::Cdf97;
  std::size_t levels = 0;  // 0: the standard count for the length
  unsigned threads = 1;    // 2: the final coding runs on two threads (the bytes are the same)
  std::uint8_t coder = 0;  // kSectionValues or kSectionTable; 0: the strategy's for the mode
};

struct WithinResult {
  ByteBuffer stream;
  double max_error = 0;  // of the decoded finite samples, as the decoder makes them
  double rms_error = 0;
  unsigned trials = 0;   // quantisations tried
};

}  // namespace tolvarine
