// CDF 5/3 and CDF 9/7, computed by lifting with whole-sample symmetric edges.
#pragma once

#include "wavelet/wavelet.hpp"

namespace tolvarine {

// Shared logic of the two lifting wavelets: lengths are validated here, and the subclasses supply
// only their limits and the kernel choice. The const inverse works in a scratch buffer, the
// consuming one in its own inputs.
class LiftingWavelet : public WaveletTransform {
 public:
  WaveletResult<void> forward_level(std::span<const float> x, std::span<float> a,
                                    std::span<float> d) const override;
  LevelSizes level_sizes(std::size_t m) const override;
  WaveletResult<void> inverse_level(std::span<const float> a, std::span<const float> d,
                                    std::span<float> y) const override;

 protected:
  WaveletResult<void> inverse_level_consuming(std::span<float> a, std::span<float> d,
                                              std::span<float> y) const override;
  WaveletResult<void> check_inverse(std::size_t na, std::size_t nd, std::size_t n) const;
  bool checks_single_level() const override { return true; }
  bool is_filter_bank() const override { return false; }
  // Lower bound of the detail half, applied alike in level_sizes and check_inverse.
  virtual std::size_t min_details() const = 0;
  virtual bool is_cdf97() const = 0;
};

class Cdf53Wavelet final : public LiftingWavelet {
 public:
  std::size_t min_length() const override { return 6; }

 protected:
  // The shortest length whose bounded halves still add up to it: 2 + 1.
  std::size_t level_minimum() const override { return 3; }
  std::size_t min_details() const override { return 1; }
  bool is_cdf97() const override { return false; }
};

class Cdf97Wavelet final : public LiftingWavelet {
 public:
  std::size_t min_length() const override { return 10; }

 protected:
  // Three samples would get halves of 2 + 2, one more than they hold, so levels start at four.
  std::size_t level_minimum() const override { return 4; }
  std::size_t min_details() const override { return 2; }
  bool is_cdf97() const override { return true; }
};

}  // namespace tolvarine
