// The coefficient stream: the coarsest approximation, then the details of
// every level from the finest up, as little-endian 16-bit values with no
// counts or separators. Both directions take their offsets from here.
#pragma once

#include <algorithm>
#include <bit>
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
// The most levels n samples allow: floor(log2(n / filter_length)), at most 8.
inline std::size_t compute_max_levels(std::size_t n, std::size_t filter_length) {
  if (n < filter_length) return 1;
  const std::size_t q = n / filter_length;
  if (q == 1) return 1;
  return std::min<std::size_t>(static_cast<std::size_t>(std::bit_width(q) - 1), 8);
}

// The level count both stream versions' writers use for n samples (n >= 1).
inline std::size_t choose_levels(std::size_t n, std::size_t filter_length) {
  if (n < 20) return 1;
  if (n < 40) return 2;
  if (n < 60) return 3;
  if (n < 80) return 4;
  return compute_max_levels(n, filter_length);
}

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
