// Daubechies-4 and Symlet-4: an 8-tap two-channel filter bank with periodic
// extension of the signal.
#pragma once

#include <array>

#include "wavelet/wavelet.hpp"

namespace tolvarine {

class FilterBankWavelet final : public WaveletTransform {
 public:
  // Taps of the reconstruction low-pass filter, in that order.
  explicit FilterBankWavelet(const std::array<double, 8>& low_pass);
  static FilterBankWavelet daubechies4();
  static FilterBankWavelet symlet4();

  WaveletResult<void> forward_level(std::span<const float> x, std::span<float> a,
                                    std::span<float> d) const override;
  LevelSizes level_sizes(std::size_t m) const override;
  WaveletResult<void> inverse_level(std::span<const float> a, std::span<const float> d,
                                    std::span<float> y) const override;
  std::size_t min_length() const override { return 8; }

  const std::array<float, 8>& low_pass() const { return low_pass_; }
  const std::array<float, 8>& high_pass() const { return high_pass_; }

 protected:
  std::size_t level_minimum() const override { return 8; }
  bool checks_single_level() const override { return false; }
  bool is_filter_bank() const override { return true; }

 private:
  std::array<float, 8> low_pass_;
  std::array<float, 8> high_pass_;  // g[k] = (-1)^k h[7-k]
};

}  // namespace tolvarine
