/*
 * Runs single wavelet levels in sequence to take a signal apart or rebuild it, whichever wavelet
 * implements the level. Forward, each approximation is the next level's input; backward, the
 * levels run from the coarsest down and each output becomes the next approximation. level_shape
 * settles how many samples an inverse level takes and writes, for both the allocating path through
 * reconstruct_levels and the caller's buffers in reconstruct_in. Failures come back as
 * WaveletError values, whose two numbers to_string puts into the message.
 */
#include "wavelet/wavelet.hpp"

#include <memory>
#include <new>
#include <vector>

#include "wavelet/filter_bank.hpp"
#include "wavelet/lifting.hpp"

namespace tolvarine {

std::string WaveletError::to_string() const {
  const std::string a = std::to_string(first);
  const std::string b = std::to_string(second);
  switch (kind) {
    case Kind::AllocationFailed:
      return "Cannot allocate " + a + " bytes to vector";
    case Kind::LevelSizesInvalid:
      return "Approximation and details expected to be half of original signal length but it was " + a;
    case Kind::ApproxDetailsMismatch:
      return "Approx and details must match, but they don't " + a + "x" + b;
    case Kind::OutputSizeMismatch:
      return "Output size should be " + a + ", but it was " + b;
    case Kind::InputTooShort:
      return "Input size " + a + " can't be less than " + b;
    case Kind::LevelTooShort:
      return "Buffer was too small for provided level";
    case Kind::ApproximationSizeMismatch:
      return "Approximate size " + a + " does not match required size " + b;
    case Kind::DetailsSizeMismatch:
      return "Details size " + a + " does not match required size " + b;
    case Kind::EmptyInput:
      return "Zero sized input is not supported";
  }
  // Reached only if kind holds a value outside the enumerators.
  return {};
}

namespace wavelet_detail {
bool allocate(std::vector<float>& v, std::size_t n, WaveletError& error) {
  try {
    // The zero fill matters: the filter bank adds into its output. An n too large for a vector
    // throws as well and ends up in the same error, which is written only on failure.
    v.assign(n, 0.0f);
    return true;
  } catch (...) {
    error = WaveletError{WaveletError::Kind::AllocationFailed, static_cast<std::uint64_t>(n) * 4};
    return false;
  }
}
}  // namespace wavelet_detail

WaveletResult<Decomposition> WaveletTransform::decompose(std::span<const float> signal,
                                                         std::size_t levels) const {
  Decomposition out;
  bool failed = false;
  auto r = decompose_each(signal, levels,
                          [&](std::size_t, std::span<const float> a, std::span<const float> d) {
                            // The visitor cannot stop decompose_each, so after a failed copy the
                            // remaining levels are still computed but no longer stored.
                            if (failed) return;
                            try {
                              out.push_back(WaveletLevel{{a.begin(), a.end()}, {d.begin(), d.end()}});
                            } catch (...) {
                              failed = true;
                            }
                          });
  if (!r) return std::unexpected(r.error());
  // The size of the failed copy is not known here, hence 0 bytes.
  if (failed) return std::unexpected(WaveletError{WaveletError::Kind::AllocationFailed, 0});
  return out;
}

WaveletResult<void> WaveletTransform::decompose_packed(std::span<const float> signal, std::size_t levels,
                                                       std::span<float> out) const {
  const std::size_t min = level_minimum();
  if (checks_single_level() && signal.size() < min)
    return std::unexpected(WaveletError{WaveletError::Kind::LevelTooShort});
  // Zero levels means one, as in decompose_each.
  const std::size_t count = levels == 0 ? 1 : levels;
  std::vector<LevelSizes> sizes;
  std::size_t total = 0;
  try {
    // Reserving here keeps the push_back calls below from allocating, so this is the one place
    // where the list can run out of memory.
    sizes.reserve(count);
  } catch (...) {
    return std::unexpected(WaveletError{WaveletError::Kind::AllocationFailed, count * sizeof(LevelSizes)});
  }
  // Walks through all level sizes before anything is computed, so a signal too short for the
  // requested levels is refused with out untouched. A single level skips the test here and is left
  // to checks_single_level and forward_level.
  for (std::size_t level = 0, m = signal.size(); level < count; ++level) {
    if (count > 1 && m < min) return std::unexpected(WaveletError{WaveletError::Kind::LevelTooShort});
    sizes.push_back(level_sizes(m));
    total += sizes.back().details;
    m = sizes.back().approximation;
  }
  // Only the coarsest approximation is stored, the others being inputs of later levels. For 5/3
  // with 16 samples and 2 levels the sizes are 8 + 8 and 4 + 4, so the total is 8 + 4 + 4 = 16.
  total += sizes.back().approximation;
  if (out.size() != total)
    return std::unexpected(WaveletError{WaveletError::Kind::OutputSizeMismatch, out.size(), total});
  // Level k's approximation, the next level's input, in one buffer or the
  // other; the last level's straight into out.
  std::unique_ptr<float[]> buffers[2];
  // The last level needs no buffer, so one level allocates none and two levels allocate one.
  // Levels 2 and up reuse the buffers of levels 0 and 1, which relies on approximations not
  // growing from level to level.
  for (std::size_t k = 0; k < 2 && k + 1 < count; ++k) {
    buffers[k].reset(new (std::nothrow) float[sizes[k].approximation]);
    if (!buffers[k])
      return std::unexpected(WaveletError{WaveletError::Kind::AllocationFailed, sizes[k].approximation * 4});
  }
  // Details start right behind the coarsest approximation. In the 16-sample example the
  // approximation fills 0 to 3, level 0's details 4 to 11 and level 1's 12 to 15.
  std::size_t detail_at = sizes.back().approximation;
  std::span<const float> input = signal;
  for (std::size_t level = 0; level < count; ++level) {
    const LevelSizes& s = sizes[level];
    // Alternating by parity keeps input and output apart: level 1 reads buffer 0 and writes buffer
    // 1, level 2 the reverse.
    float* a = level + 1 == count ? out.data() : buffers[level % 2].get();
    if (auto r = forward_level(input, std::span<float>(a, s.approximation), out.subspan(detail_at, s.details)); !r)
      return r;
    detail_at += s.details;
    input = std::span<const float>(a, s.approximation);
  }
  return {};
}

bool WaveletTransform::levels_chain(std::size_t m, std::size_t levels) const {
  if (is_filter_bank()) return true;
  for (std::size_t i = 0; i < levels; ++i) {
    const LevelSizes s = level_sizes(m);
    // For 5/3, 5 samples split into 3 + 2 and 3 into 2 + 1, but 2 would become 2 + 1 = 3. So 5
    // samples chain for two levels and not for three.
    if (s.approximation + s.details != m) return false;
    m = s.approximation;
  }
  return true;
}

// Inverse level i of `levels` with a running approximation of `running`
// samples and nd details: how many of the running samples it takes (the
// filter bank drops the extra sample of an odd-length level) and how many it
// writes.
WaveletResult<WaveletTransform::LevelShape> WaveletTransform::level_shape(std::size_t i, std::size_t levels,
                                                                          std::size_t running, std::size_t nd) const {
  // Lifting halves are passed on unchecked; the level's own check_inverse refuses a bad pair.
  if (!is_filter_bank()) return LevelShape{running, running + nd};
  // The coarsest level, i = levels - 1, gets no trimming and must match exactly. Below it, a
  // running length of 14 with 13 details takes 13 and writes 20.
  if (i < levels - 1 && running > nd) running = nd;
  if (running != nd) return std::unexpected(WaveletError{WaveletError::Kind::ApproxDetailsMismatch, running, nd});
  // The test also keeps the unsigned 2 * nd - 6 from wrapping around.
  return LevelShape{nd, nd >= 3 ? 2 * nd - 6 : 0};  // fewer than 3: refused by the level
}

// The multi-level inverse: from the coarsest level down, each level's output
// becomes the next level's approximation. `level(i, running, output)` runs
// inverse level i.
template <typename Level>
WaveletResult<std::vector<float>> WaveletTransform::reconstruct_levels(
    std::vector<float> running, std::span<const std::size_t> detail_sizes, Level&& level) const {
  const std::size_t levels = detail_sizes.size();
  if (levels == 0 || running.empty()) return std::unexpected(WaveletError{WaveletError::Kind::EmptyInput});
  std::vector<float> output;
  WaveletError error{};
  // Tests i before decrementing it, so the unsigned index visits levels - 1 down to 0 and stops.
  for (std::size_t i = levels; i-- > 0;) {
    const auto shape = level_shape(i, levels, running.size(), detail_sizes[i]);
    if (!shape) return std::unexpected(shape.error());
    // Only ever shrinks or keeps the length, since level_shape takes no more than is there.
    running.resize(shape->taken);
    if (!wavelet_detail::allocate(output, shape->written, error)) return std::unexpected(error);
    if (auto r = level(i, running, output); !r) return std::unexpected(r.error());
    // Hands the output over as the next approximation without copying samples.
    running.swap(output);
    output = {};
  }
  return running;
}

WaveletResult<std::vector<float>> WaveletTransform::reconstruct(
    std::span<const float> approximation, std::span<const std::span<const float>> details) const {
  std::vector<std::size_t> sizes;
  for (const auto& d : details) sizes.push_back(d.size());
  return reconstruct_levels({approximation.begin(), approximation.end()}, sizes,
                            [&](std::size_t i, std::vector<float>& a, std::vector<float>& y) {
                              // Uses the level that leaves its inputs alone, because the details
                              // are the caller's read-only data.
                              return inverse_level(a, details[i], y);
                            });
}

WaveletResult<std::vector<float>> WaveletTransform::reconstruct_consuming(
    std::vector<float> approximation, std::span<const std::size_t> detail_sizes,
    const DetailSource& details) const {
  return reconstruct_levels(std::move(approximation), detail_sizes,
                            [&](std::size_t i, std::vector<float>& a, std::vector<float>& y) -> WaveletResult<void> {
                              std::vector<float> d;
                              // y was already sized from detail_sizes[i], so the source has to
                              // deliver exactly that many samples. A lifting level refuses any
                              // other count.
                              if (!details(i, d))
                                return std::unexpected(WaveletError{WaveletError::Kind::AllocationFailed,
                                                                    std::uint64_t{detail_sizes[i]} * 4});
                              return inverse_level_consuming(a, d, y);
                            });
}

WaveletResult<std::span<float>> WaveletTransform::reconstruct_in(std::span<float> a, std::span<float> b,
                                                                 std::span<float> d, std::size_t approximation,
                                                                 std::span<const std::size_t> detail_sizes,
                                                                 const DetailFill& fill) const {
  const std::size_t levels = detail_sizes.size();
  if (levels == 0 || approximation == 0 || approximation > a.size())
    return std::unexpected(WaveletError{WaveletError::Kind::EmptyInput});
  // running and spare always lie in different buffers. The first output goes to b, so the signal
  // ends up in b after an odd number of levels and in a after an even number.
  std::span<float> running = a.first(approximation), spare = b;
  for (std::size_t i = levels; i-- > 0;) {
    const std::size_t nd = detail_sizes[i];
    const auto shape = level_shape(i, levels, running.size(), nd);
    if (!shape) return std::unexpected(shape.error());
    running = running.first(shape->taken);
    const std::size_t out_len = shape->written;
    // Must precede the first() calls below, whose behaviour is undefined for a count beyond the
    // span.
    if (nd > d.size() || out_len > spare.size())
      return std::unexpected(WaveletError{WaveletError::Kind::OutputSizeMismatch, out_len, spare.size()});
    const std::span<float> details = d.first(nd), output = spare.first(out_len);
    // Runs anew for each level because the inverse may overwrite the details, and the next level
    // reuses the same memory.
    fill(i, details);
    // Unlike the vectors from allocate, these buffers may still hold an earlier level's samples.
    if (is_filter_bank()) std::fill(output.begin(), output.end(), 0.0f);  // the filter bank adds into it
    if (auto r = inverse_level_consuming(running, details, output); !r) return std::unexpected(r.error());
    // Has to happen before running moves on: the buffer just consumed becomes the spare, at its
    // full length again. After the reassignment the test would pick the buffer that holds the new
    // output.
    spare = running.data() == a.data() ? a : b;
    running = output;
  }
  return running;
}

std::unique_ptr<WaveletTransform> make_wavelet(CompressionMethod method) {
  switch (method) {
    case CompressionMethod::Cdf53:
      return std::make_unique<Cdf53Wavelet>();
    case CompressionMethod::Cdf97:
      return std::make_unique<Cdf97Wavelet>();
    case CompressionMethod::Db4:
      return std::make_unique<FilterBankWavelet>(FilterBankWavelet::daubechies4());
    case CompressionMethod::Sym4:
      return std::make_unique<FilterBankWavelet>(FilterBankWavelet::symlet4());
  }
  // A value outside the enumerators, such as 4 cast to the type, gets the 9/7 wavelet instead of a
  // null pointer.
  return std::make_unique<Cdf97Wavelet>();
}

}  // namespace tolvarine
