#include "src/v1/bounded.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "src/v1/decompressor.hpp"
#include "wavelet/wavelet.hpp"

namespace tolvarine {
namespace {

// The most steps one coefficient moves in one pass: larger moves overshoot
// (measured: 14 % larger streams at 1e-3 of the range with 2).
constexpr float kMaxMove = 1.0f;

// Largest |y - x| over the finite samples of x.
double max_error(std::span<const float> x, const std::vector<float>& y) {
  double worst = 0;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::isfinite(x[i])) worst = std::max(worst, std::abs(double(y[i]) - double(x[i])));
  return worst;
}

// Root mean square of y - x over the finite samples of x.
double rms_error(std::span<const float> x, const std::vector<float>& y) {
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!std::isfinite(x[i])) continue;
    const double e = double(y[i]) - double(x[i]);
    sum += e * e;
    ++count;
  }
  return count ? std::sqrt(sum / double(count)) : 0.0;
}

Result<BoundedStream> bounded_checked(std::span<const float> samples, CompressionConfig config,
                                      const EncoderSettings& settings, double bound, unsigned max_passes,
                                      bool assemble, unsigned threads) {
  auto quantised = quantise_signal(samples, config, settings);
  if (!quantised) return std::unexpected(std::move(quantised.error()));
  QuantisedSignal& q = *quantised;
  const std::size_t n = samples.size();
  const auto wavelet = make_wavelet(config.method);
  const std::size_t m = std::max(n, wavelet->min_length());
  const double range = double(q.max) - double(q.min);
  const float factor = std::ldexp(1.0f, config.scale);

  auto decoded = [&]() {
    return synthesise(config.method, q.levels, config.scale, n, q.min, q.max, q.mean, q.coefficients);
  };
  auto y = decoded();
  if (!y) return std::unexpected(std::move(y.error()));
  double error = max_error(samples, *y);
  BoundedStream result;
  // The feedback can overshoot; the best values seen are the ones kept. They
  // are copied aside only when a pass is about to change them.
  ByteBuffer best;
  bool best_is_current = true;
  double best_error = error;
  double best_rms = rms_error(samples, *y);
  std::vector<float> residual;
  const bool feedback = error > bound && max_passes > 0 && range > 0;
  if (feedback && !try_resize(residual, m)) return std::unexpected(TolvarineError::out_of_memory(m));
  while (feedback && error > bound && result.passes < max_passes) {
    if (best_is_current) best = q.coefficients;
    // The residual of the offending samples in the transform's units; the
    // rest count as exact so that good samples are left alone.
    for (std::size_t i = 0; i < n; ++i) {
      const double e = double(samples[i]) - double((*y)[i]);
      residual[i] = std::isfinite(samples[i]) && std::abs(e) > bound ? static_cast<float>(e / range) : 0.0f;
    }
    for (std::size_t i = n; i < m; ++i) residual[i] = residual[i % n];
    // Its coefficients, in quantiser steps: move each stored value at most
    // one step toward them.
    bool moved = false;
    std::size_t detail_at = q.layout.approximation;
    auto nudge = [&](std::span<const float> c, std::size_t first) {
      for (std::size_t k = 0; k < c.size(); ++k) {
        const float steps = c[k] * factor;
        if (!(std::abs(steps) >= 0.5f)) continue;
        const std::int32_t move = static_cast<std::int32_t>(std::clamp(std::round(steps), -kMaxMove, kMaxMove));
        const std::int32_t v = q.value(first + k) + move;
        if (v > 32767 || v < -32768) continue;
        q.set_value(first + k, static_cast<std::int16_t>(v));
        moved = true;
      }
    };
    auto transformed = wavelet->decompose_each(
        residual, q.levels, [&](std::size_t level, std::span<const float> a, std::span<const float> d) {
          nudge(d, detail_at);
          detail_at += d.size();
          if (level + 1 == q.levels) nudge(a, 0);
        });
    if (!transformed) return std::unexpected(TolvarineError::transform(transformed.error().to_string()));
    ++result.passes;
    if (!moved) break;
    auto next = decoded();
    if (!next) return std::unexpected(std::move(next.error()));
    y = std::move(next);
    error = max_error(samples, *y);
    best_is_current = error < best_error;
    if (best_is_current) {
      best_error = error;
      best_rms = rms_error(samples, *y);
    }
  }
  if (!best_is_current) q.coefficients = std::move(best);
  result.max_error = best_error;
  result.rms_error = best_rms;
  if (assemble) {
    auto stream = assemble_stream(q, settings.context_width, threads);
    if (!stream) return std::unexpected(std::move(stream.error()));
    result.stream = std::move(*stream);
  }
  return result;
}

}  // namespace

Result<BoundedStream> compress_bounded(std::span<const float> samples, CompressionConfig config,
                                       const EncoderSettings& settings, double bound, unsigned max_passes,
                                       bool assemble, unsigned threads) {
  try {
    return bounded_checked(samples, config, settings, bound, max_passes, assemble, threads);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TolvarineError::out_of_memory(samples.size()));
  }
}

}  // namespace tolvarine
