/*
 * Measures the largest and the root mean square error of each channel, with the channels stored
 * one after another. Every channel is cut into chunks that run as separate jobs, each filling its
 * own slot, and the slots are then combined per channel. Mismatched sizes or a failed allocation
 * give an empty result.
 */
#include "src/common/measure.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "src/common/parallel.hpp"

namespace tolvarine {
namespace {

constexpr std::size_t kChunk = 1 << 16;

struct Partial {
  double max = 0;
  double scaled = 0;  // sum of (error / max)^2
  std::size_t count = 0;
};

template <typename T>
std::vector<Errors> measured(std::span<const T> x, std::span<const T> y, std::size_t channels, unsigned threads) {
  if (channels == 0 || x.size() != y.size() || x.size() % channels != 0) return {};
  const std::size_t n = x.size() / channels;
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<Partial> parts(channels * chunks);
  run_each(parts.size(), threads, [&](std::size_t j) {
    // With 100000 samples a channel there are 2 chunks each, so job 3 is channel 1 from 165536 up
    // to 200000.
    const std::size_t c = j / chunks, first = c * n + (j % chunks) * kChunk;
    const std::size_t last = std::min(first + kChunk, (c + 1) * n);
    Partial p;
    for (std::size_t i = first; i < last; ++i)
      if (std::isfinite(x[i])) p.max = std::max(p.max, std::abs(double(y[i]) - double(x[i]))), ++p.count;
    // Dividing by the chunk's maximum before squaring keeps very large errors from overflowing and
    // tiny ones from vanishing.
    if (p.max > 0 && std::isfinite(p.max)) {
      for (std::size_t i = first; i < last; ++i) {
        if (!std::isfinite(x[i])) continue;
        const double e = (double(y[i]) - double(x[i])) / p.max;
        p.scaled += e * e;
      }
    }
    parts[j] = p;
  });
  std::vector<Errors> out(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    double max = 0, sum = 0;
    std::size_t count = 0;
    for (std::size_t k = 0; k < chunks; ++k) max = std::max(max, parts[c * chunks + k].max);
    for (std::size_t k = 0; k < chunks; ++k) {
      const Partial& p = parts[c * chunks + k];
      count += p.count;
      // Rescales from the chunk's maximum to the channel's: errors 2 and 1 give 1.25, which under
      // a maximum of 4 counts as 0.3125, and 16 times that is 5 again.
      if (p.max > 0 && std::isfinite(max)) sum += (p.max / max) * (p.max / max) * p.scaled;
    }
    out[c].max = max;
    // An infinite maximum is passed on as the mean too; a channel without finite originals gives
    // 0.
    out[c].rms = !std::isfinite(max) ? max : count ? max * std::sqrt(sum / double(count)) : 0.0;
  }
  return out;
}

}  // namespace

std::vector<Errors> channel_errors(std::span<const float> original, std::span<const float> decoded,
                                   std::size_t channels, unsigned threads) {
  try {
    return measured(original, decoded, channels, threads);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

std::vector<Errors> channel_errors(std::span<const double> original, std::span<const double> decoded,
                                   std::size_t channels, unsigned threads) {
  try {
    return measured(original, decoded, channels, threads);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

}  // namespace tolvarine
