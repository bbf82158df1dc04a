// Predicted streams (method 4): every sample as an integer (an integer
// source's value, a float source's ordered bits), predicted from the samples
// before it by a linear predictor with integer coefficients; the residuals,
// split into a coded high part and raw low bits, are exact (quantum 1) or
// quantised in the prediction loop (quantum 2b + 1 holds every sample of an
// integer source within b counts). The exact end of the scale: lossless for
// any input, and near-lossless for integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "src/common/bytes.hpp"
#include "src/common/error.hpp"
#include "src/v2/options.hpp"
#include "src/v2/grid.hpp"
#include "src/v2/stream_header.hpp"

namespace tolvarine {

struct PredictOptions {
  std::uint64_t quantum = 1;  // 1: exact; above 1 only for integer sources of up to 32 bits
  BoundMode mode = BoundMode::Small;
  std::uint8_t coder = 0;  // kSectionValues or kSectionTable for the residuals; 0: the mode's
  Grid grid;               // float sources: code the samples' grid indices (the rest are exceptions)
};

// The predicted stream of the samples; `made` (when given) receives the
// samples the decoder will make of it, computed by the decoder's own
// reconstruction. `fast`: mode fast's exact stream of the same samples and
// grid, which the caller has written and checked already; mode small takes
// it as its candidate instead of writing it again (quantum 1 only).
template <typename T>
Result<ByteBuffer> encode_predicted(std::span<const T> samples, const PredictOptions& options,
                                    std::vector<T>* made = nullptr, const ByteBuffer* fast = nullptr);

// What a prediction section's leading fields say: its segment length,
// quantum and the high parts' coder; nothing when they cannot be read.
struct PredictedFacts {
  std::uint64_t segment = 0;
  std::uint64_t quantum = 0;
  std::uint8_t coder = 0;
};
std::optional<PredictedFacts> predicted_facts(std::span<const std::uint8_t> section);

// Decodes a parsed, checksummed predicted stream into `out` (its sample
// count): samples of the source's type, or converted to float32/float64.
template <typename Out>
Result<void> decode_predicted(const Stream2& stream, std::span<Out> out);

}  // namespace tolvarine
