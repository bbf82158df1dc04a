// Correct: the corrections on a grid that bring each sample within its bound,
// the exceptions stored as they are, and the final check of what the decoder
// will make against the caller's own samples.
#include "src/v2/codec.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "src/v2/reconstruct.hpp"

namespace tolvarine {
using namespace v2;
namespace {

constexpr double kMaxCorrection = 2147483647.0;

template <typename T>
Result<Corrections> correct_checked(const Prepared2& p, std::span<const float> base, std::span<const T> samples,
                                    double step, double bound) {
  Corrections c;
  const std::size_t n = samples.size();
  if (!try_resize(c.values, n)) return std::unexpected(TolvarineError::out_of_memory(n));
  std::fill(c.values.begin(), c.values.end(), 0);
  // Exceptions are marked in a bit set and listed after the loop, which so
  // calls nothing and keeps its sums in registers.
  std::vector<std::uint64_t> marked((n + 63) / 64, 0);
  auto mark = [&](std::size_t i) { marked[i / 64] |= std::uint64_t{1} << (i % 64); };
  // Squares are summed in units of the range's power of two (an exact
  // scaling), so that errors near the top of float64 do not overflow.
  const double unit = p.header.range > 0 ? std::max(std::ldexp(1.0, std::ilogb(p.header.range)), 0x1p-1022) : 1.0;
  const double per_unit = 1.0 / unit;
  double sum = 0, max_error = 0;
  std::size_t finite = 0;
  std::int32_t* values = c.values.data();
  for (std::size_t i = 0; i < n; ++i) {
    const double x = samples[i];
    if (!std::isfinite(x)) {
      mark(i);
      continue;
    }
    const double b = base_value(base[i], p.header);
    double error = std::abs(static_cast<double>(as_source<T>(b)) - x);
    // A finite sample never decodes to a non-finite one (near the ends of
    // the type the reconstruction can overflow): it is stored as it is.
    if (!std::isfinite(error) && step == 0) {
      mark(i);
      ++finite;
      continue;
    }
    if (step > 0 && error > bound) {
      const double t = round_to_nearest_even((x - b) / step);
      bool met = false;
      if (std::abs(t) <= kMaxCorrection) {
        const auto q0 = static_cast<std::int32_t>(t);
        for (const std::int32_t q : {q0, q0 > -2147483647 ? q0 - 1 : q0, q0 < 2147483647 ? q0 + 1 : q0}) {
          const double e = std::abs(static_cast<double>(as_source<T>(corrected(b, q, step))) - x);
          if (e <= bound) {
            values[i] = q;
            error = e;
            met = true;
            break;
          }
        }
      }
      if (!met) {
        mark(i);
        ++finite;
        continue;
      }
    } else if (error > bound) {
      mark(i);
      ++finite;
      continue;
    }
    max_error = std::max(max_error, error);
    const double scaled = error * per_unit;
    sum += scaled * scaled;
    ++finite;
  }
  c.max_error = max_error;
  c.rms_error = finite ? unit * std::sqrt(sum / static_cast<double>(finite)) : 0.0;
  for (std::size_t w = 0; w < marked.size(); ++w)
    for (std::uint64_t bits = marked[w]; bits; bits &= bits - 1)
      c.exceptions.push_back(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
  return c;
}


template <typename T>
Checked check_reconstruction(const Prepared2& p, std::span<const float> base, const Corrections& c,
                             double correction_step, std::span<const T> samples) {
  Checked out;
  const std::size_t n = samples.size();
  if (base.size() < n || (correction_step > 0 && c.values.size() < n)) {
    out.kept = false;
    return out;
  }
  const double unit = p.header.range > 0 ? std::max(std::ldexp(1.0, std::ilogb(p.header.range)), 0x1p-1022) : 1.0;
  const double per_unit = 1.0 / unit;
  double sum = 0, max_error = 0;
  std::size_t finite = 0, next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = samples[i];
    const bool stored = next < c.exceptions.size() && c.exceptions[next] == i;
    next += stored;
    if (!std::isfinite(x)) {
      out.kept = out.kept && stored;
      continue;
    }
    ++finite;
    if (stored) continue;  // decoded to its own bits
    double y = base_value(base[i], p.header);
    if (correction_step > 0) y = corrected(y, c.values[i], correction_step);
    const double error = std::abs(static_cast<double>(as_source<T>(y)) - x);
    max_error = std::max(max_error, error);
    const double scaled = error * per_unit;
    sum += scaled * scaled;
  }
  out.kept = out.kept && next == c.exceptions.size();
  out.max_error = max_error;
  out.rms_error = finite ? unit * std::sqrt(sum / static_cast<double>(finite)) : 0.0;
  return out;
}

}  // namespace

Result<Corrections> correct2(const Prepared2& p, std::span<const float> base, std::span<const float> samples,
                             double step, double bound) {
  return guarded(samples.size(), [&] { return correct_checked(p, base, samples, step, bound); });
}
Result<Corrections> correct2(const Prepared2& p, std::span<const float> base, std::span<const double> samples,
                             double step, double bound) {
  return guarded(samples.size(), [&] { return correct_checked(p, base, samples, step, bound); });
}


Checked check2(const Prepared2& p, std::span<const float> base, const Corrections& c, double correction_step,
               std::span<const float> samples) {
  return check_reconstruction(p, base, c, correction_step, samples);
}
Checked check2(const Prepared2& p, std::span<const float> base, const Corrections& c, double correction_step,
               std::span<const double> samples) {
  return check_reconstruction(p, base, c, correction_step, samples);
}

}  // namespace tolvarine
