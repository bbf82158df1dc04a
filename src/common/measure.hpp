// The errors of decoded samples against the originals, per channel, over
// the finite originals: what an encoder's caller checks a bound against.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tolvarine {

struct Errors {
  double max = 0;  // largest |decoded - original|
  double rms = 0;  // root mean square of decoded - original
};

// `channels` channels of original.size() / channels samples each, one after
// the other in both spans, measured in float64 on up to `threads` threads.
// Squares are summed in units of each chunk's largest error, so errors near
// the top of float64 do not overflow. Empty when memory runs out.
std::vector<Errors> channel_errors(std::span<const float> original, std::span<const float> decoded,
                                   std::size_t channels, unsigned threads);
std::vector<Errors> channel_errors(std::span<const double> original, std::span<const double> decoded,
                                   std::size_t channels, unsigned threads);

}  // namespace tolvarine
