// The coefficient stream: the coarsest approximation, then the details of
// every level from the finest up, as little-endian 16-bit values with no
// counts or separators. Both directions take their offsets from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wavelet/wavelet.hpp"

namespace tolvarine {

struct CoefficientLayout {
  std::vector<LevelSizes> levels;  // level 0 (finest) first
  std::size_t approximation = 0;   // coefficients of the coarsest approximation
  std::size_t details = 0;         // detail coefficients of all levels

  std::size_t total() const { return approximation + details; }
  // Index of the first detail coefficient of a level in the stream.
  std::size_t detail_offset(std::size_t level) const {
    std::size_t at = approximation;
    for (std::size_t i = 0; i < level; ++i) at += levels[i].details;
    return at;
  }
};

// The sizes of an L-level decomposition of m samples.
inline CoefficientLayout coefficient_layout(const WaveletTransform& wavelet, std::size_t m,
                                            std::size_t levels) {
  CoefficientLayout layout;
  layout.levels.reserve(levels);
  std::size_t length = m;
  for (std::size_t i = 0; i < levels; ++i) {
    const LevelSizes s = wavelet.level_sizes(length);
    layout.levels.push_back(s);
    layout.details += s.details;
    length = s.approximation;
  }
  layout.approximation = levels ? layout.levels.back().approximation : 0;
  return layout;
}

}  // namespace tolvarine
