// The wavelet stage: one interface for the four wavelets, the records of a
// decomposition, and the multi-level forward and inverse transforms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "wavelet/method.hpp"

namespace tolvarine {

struct WaveletError {
  enum class Kind : std::uint8_t {
    AllocationFailed,
    LevelSizesInvalid,
    ApproxDetailsMismatch,
    OutputSizeMismatch,
    InputTooShort,
    LevelTooShort,
    ApproximationSizeMismatch,
    DetailsSizeMismatch,
    EmptyInput,
  };
  Kind kind;
  std::uint64_t first = 0;
  std::uint64_t second = 0;

  std::string to_string() const;
  friend bool operator==(const WaveletError&, const WaveletError&) = default;
};

template <typename T>
using WaveletResult = std::expected<T, WaveletError>;

struct LevelSizes {
  std::size_t approximation;
  std::size_t details;
  friend bool operator==(const LevelSizes&, const LevelSizes&) = default;
};

struct WaveletLevel {
  std::vector<float> approximation;
  std::vector<float> details;
};

// Element 0 is the finest level (the decomposition of the signal itself).
using Decomposition = std::vector<WaveletLevel>;

class WaveletTransform {
 public:
  virtual ~WaveletTransform() = default;

  // One forward level; a and d must have the lengths of level_sizes(x.size()).
  virtual WaveletResult<void> forward_level(std::span<const float> x, std::span<float> a,
                                            std::span<float> d) const = 0;
  virtual LevelSizes level_sizes(std::size_t m) const = 0;
  // One inverse level. The filter-bank wavelets add into y, which must be zero.
  virtual WaveletResult<void> inverse_level(std::span<const float> a, std::span<const float> d,
                                            std::span<float> y) const = 0;
  virtual std::size_t min_length() const = 0;
  // Whether `levels` inverse levels can rebuild m samples: the lifting
  // wavelets clamp a level's halves at their smallest, and past the levels
  // a length holds the halves outgrow their input (the filter banks' sizes
  // always chain).
  bool levels_chain(std::size_t m, std::size_t levels) const;

  WaveletResult<Decomposition> decompose(std::span<const float> signal, std::size_t levels) const;

  // The same transform as decompose, handing each level to `visit(level,
  // approximation, details)` as soon as it is computed instead of keeping it.
  // The spans are valid during the call only.
  template <typename Visit>
  WaveletResult<void> decompose_each(std::span<const float> signal, std::size_t levels,
                                     Visit&& visit) const;

  // The same transform written into `out`, packed: the coarsest
  // approximation, then each level's details, the finest first (out must
  // hold exactly that many). Only the levels' approximations take memory
  // of their own.
  WaveletResult<void> decompose_packed(std::span<const float> signal, std::size_t levels,
                                       std::span<float> out) const;

  // approximation: the coarsest level's; details: level 0 first.
  WaveletResult<std::vector<float>> reconstruct(
      std::span<const float> approximation,
      std::span<const std::span<const float>> details) const;

  // The same result, with each level's details produced on demand by
  // `details(level, out)` (false: out of memory) just before that level runs.
  // Each level works in the memory of its inputs and frees them once done, so
  // no level needs scratch beyond its output.
  using DetailSource = std::function<bool(std::size_t level, std::vector<float>& out)>;
  WaveletResult<std::vector<float>> reconstruct_consuming(std::vector<float> approximation,
                                                          std::span<const std::size_t> detail_sizes,
                                                          const DetailSource& details) const;

  // The same result in memory the caller provides and keeps, nothing
  // allocated: the coarsest approximation in a[0, approximation), `a` and
  // `b` each as long as the signal, `d` as long as the longest details.
  // `fill(level, out)` writes a level's details into `out` just before the
  // level runs. Returns the signal: a span of `a` or `b`.
  using DetailFill = std::function<void(std::size_t level, std::span<float> out)>;
  WaveletResult<std::span<float>> reconstruct_in(std::span<float> a, std::span<float> b, std::span<float> d,
                                                 std::size_t approximation,
                                                 std::span<const std::size_t> detail_sizes,
                                                 const DetailFill& fill) const;

 protected:
  // Shortest input of one level inside a multi-level decomposition.
  virtual std::size_t level_minimum() const = 0;
  // Lifting wavelets refuse a short signal even for a single level; the
  // filter bank leaves that to its forward level.
  virtual bool checks_single_level() const = 0;
  // The filter bank drops the extra sample of an odd level between levels.
  virtual bool is_filter_bank() const = 0;
  // inverse_level, free to overwrite a and d.
  virtual WaveletResult<void> inverse_level_consuming(std::span<float> a, std::span<float> d,
                                                      std::span<float> y) const {
    return inverse_level(a, d, y);
  }

 private:
  struct LevelShape {
    std::size_t taken;    // running approximation samples the level uses
    std::size_t written;  // samples it writes
  };
  WaveletResult<LevelShape> level_shape(std::size_t i, std::size_t levels, std::size_t running, std::size_t nd) const;

  template <typename Level>
  WaveletResult<std::vector<float>> reconstruct_levels(std::vector<float> running,
                                                       std::span<const std::size_t> detail_sizes,
                                                       Level&& level) const;
};

std::unique_ptr<WaveletTransform> make_wavelet(CompressionMethod method);

// ------------------------------------------------------------------------

namespace wavelet_detail {
bool allocate(std::vector<float>& v, std::size_t n, WaveletError& error);
}

template <typename Visit>
WaveletResult<void> WaveletTransform::decompose_each(std::span<const float> signal,
                                                     std::size_t levels, Visit&& visit) const {
  const std::size_t min = level_minimum();
  if (checks_single_level() && signal.size() < min)
    return std::unexpected(WaveletError{WaveletError::Kind::LevelTooShort});
  const std::size_t count = levels == 0 ? 1 : levels;
  std::vector<float> working;  // the previous level's approximation
  std::vector<float> approximation;
  std::vector<float> details;
  WaveletError error{};
  std::span<const float> input = signal;
  for (std::size_t level = 0; level < count; ++level) {
    if (count > 1 && input.size() < min)
      return std::unexpected(WaveletError{WaveletError::Kind::LevelTooShort});
    const LevelSizes sizes = level_sizes(input.size());
    if (!wavelet_detail::allocate(approximation, sizes.approximation, error))
      return std::unexpected(error);
    if (!wavelet_detail::allocate(details, sizes.details, error)) return std::unexpected(error);
    if (auto r = forward_level(input, approximation, details); !r) return r;
    visit(level, std::span<const float>(approximation), std::span<const float>(details));
    working.swap(approximation);
    input = working;
  }
  return {};
}

}  // namespace tolvarine
