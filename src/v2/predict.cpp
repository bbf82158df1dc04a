// Predicted streams: the predictor's choice (fixed polynomial predictors and
// linear prediction fitted to the block, by the coded size each would give),
// the residuals split into a coded high part and raw low bits, and the
// decoder's reconstruction, which the encoder runs too.
#include "src/v2/predict.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "src/common/samples.hpp"
#include "src/common/varint.hpp"
#include "src/v2/codec.hpp"
#include "src/v2/strategy.hpp"
#include "src/v2/table_coder.hpp"
#include "src/v2/value_coder.hpp"

namespace tolvarine {
using v2::Strategy;
using v2::strategy_for;
namespace {

// A predictor: pred = (sum_j c[j] * y[i-1-j]) >> shift, in wrapping 64-bit
// arithmetic; the first `order` samples are predicted by the one before
// (0 for the first).
struct Predictor {
  std::vector<std::int32_t> c;
  unsigned shift = 0;
};

// Every reader computes a prediction exactly so; streams depend on it.
inline std::int64_t predict(const Predictor& p, const std::int64_t* y, std::size_t i) {
  const std::size_t order = p.c.size();
  if (i < order || order == 0) return order == 0 ? 0 : (i ? y[i - 1] : 0);
  std::uint64_t acc = 0;
  for (std::size_t j = 0; j < order; ++j)
    acc += static_cast<std::uint64_t>(static_cast<std::int64_t>(p.c[j])) * static_cast<std::uint64_t>(y[i - 1 - j]);
  return static_cast<std::int64_t>(acc) >> p.shift;
}

// The integers a stream's predictor works on, its views: each sample's W-bit
// pattern shifted right by the bits every pattern has zero at the bottom
// (z), read as a (W - z)-bit integer: signed or unsigned as an integer
// source, and for a float source signed with every bit but the sign
// inverted when negative, so that views are ordered as the floats are.
struct Domain {
  unsigned zeros = 0;
  unsigned bits = 64;  // W - z
  bool is_unsigned = false;
  bool is_float = false;
  std::int64_t lo = 0, hi = 0;  // the range, for a quantum above 1
};
Domain domain_of(std::uint8_t source, unsigned zeros) {
  Domain d;
  d.zeros = zeros;
  d.bits = 8 * static_cast<unsigned>(source_width(source)) - zeros;
  d.is_unsigned = source_is_unsigned(source);
  d.is_float = source == kSourceFloat32 || source == kSourceFloat64;
  if (d.bits == 64) {
    d.lo = std::numeric_limits<std::int64_t>::min(), d.hi = std::numeric_limits<std::int64_t>::max();
  } else if (d.is_unsigned) {
    d.lo = 0, d.hi = static_cast<std::int64_t>((std::uint64_t{1} << d.bits) - 1);
  } else {
    d.lo = -(std::int64_t{1} << (d.bits - 1)), d.hi = (std::int64_t{1} << (d.bits - 1)) - 1;
  }
  return d;
}

// The value of the domain congruent to v modulo 2^bits.
inline std::int64_t reduce(std::uint64_t v, const Domain& d) {
  if (d.bits == 64) return static_cast<std::int64_t>(v);
  const std::uint64_t low = v & ((std::uint64_t{1} << d.bits) - 1);
  if (d.is_unsigned) return static_cast<std::int64_t>(low);
  const std::uint64_t sign = std::uint64_t{1} << (d.bits - 1);
  return static_cast<std::int64_t>((low ^ sign) - sign);
}

// A pattern's view, and back (the float ordering is its own inverse).
inline std::int64_t view_of(std::uint64_t pattern, const Domain& d) {
  const std::int64_t v = reduce(pattern >> d.zeros, d);
  if (!d.is_float || v >= 0) return v;
  return v ^ static_cast<std::int64_t>((std::uint64_t{1} << (d.bits - 1)) - 1);
}
inline std::uint64_t pattern_from(std::int64_t v, const Domain& d) {
  if (d.is_float && v < 0) v ^= static_cast<std::int64_t>((std::uint64_t{1} << (d.bits - 1)) - 1);
  const std::uint64_t mask = d.bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << d.bits) - 1;
  return (static_cast<std::uint64_t>(v) & mask) << d.zeros;
}

// The sample a view's pattern stands for: its own bits, or on a grid (a
// float source) the grid's sample at that index.
template <typename T>
inline T sample_of(std::uint64_t pattern, const Grid& grid) {
  if constexpr (std::is_floating_point_v<T>)
    if (grid.any()) return grid_sample<T>(static_cast<std::int64_t>(pattern), grid);
  return from_pattern<T>(pattern);
}

// A sample from its prediction and residual e (hi * 2^s + lo).
inline std::int64_t reconstruct(std::int64_t pred, std::int64_t e, std::uint64_t quantum, const Domain& d) {
  if (quantum == 1) return reduce(static_cast<std::uint64_t>(pred) + static_cast<std::uint64_t>(e), d);
  const std::int64_t base = std::clamp(pred, d.lo, d.hi);
  return std::clamp(base + e * static_cast<std::int64_t>(quantum), d.lo, d.hi);
}

// The residual for x given its prediction: exact (the smallest value
// congruent modulo 2^bits), or the nearest multiple of the quantum (odd: no ties).
inline std::int64_t residual(std::int64_t x, std::int64_t pred, std::uint64_t quantum, const Domain& d) {
  if (quantum == 1) {
    const std::uint64_t diff = static_cast<std::uint64_t>(x) - static_cast<std::uint64_t>(pred);
    if (d.bits == 64) return static_cast<std::int64_t>(diff);
    const std::uint64_t sign = std::uint64_t{1} << (d.bits - 1);
    return static_cast<std::int64_t>(((diff & ((sign << 1) - 1)) ^ sign) - sign);
  }
  const std::int64_t diff = x - std::clamp(pred, d.lo, d.hi);
  const auto q = static_cast<std::int64_t>(quantum);
  return diff >= 0 ? (diff + q / 2) / q : -((-diff + q / 2) / q);
}

// A high part of this value marks an escaped residual: its whole value is
// stored after the low bits. Real high parts are never this value.
constexpr std::int32_t kEscape = std::numeric_limits<std::int32_t>::min();

// The high part of a residual at a shift, or the escape.
inline std::int32_t high_part(std::int64_t e, unsigned s) {
  const std::int64_t hi = e >> s;
  return hi > std::numeric_limits<std::int32_t>::min() && hi <= std::numeric_limits<std::int32_t>::max()
             ? static_cast<std::int32_t>(hi)
             : kEscape;
}

// The binary64 sum of residuals' magnitudes added in order, one rounding
// each (`sum += |binary64(v)|`), without waiting on every addition: while
// each magnitude and the total stay below 2^53 every partial sum is exact,
// so the integers' sum is the same number. Where that did not hold, sum()
// adds them again in binary64, from again(visit), which visits the same
// values in the same order.
class MagnitudeSum {
 public:
  void add(std::int64_t v) {
    const std::uint64_t m = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    total_ += m;
    any_ |= m;
    ++count_;
  }
  template <typename Again>
  double sum(Again&& again) const {
    // No wrap: each magnitude is below 2^w(any), their count below 2^w(count).
    if (std::bit_width(any_) + std::bit_width(count_) <= 63 && total_ < (std::uint64_t{1} << 53))
      return static_cast<double>(total_);
    double chain = 0;
    again([&](std::int64_t v) { chain += std::abs(static_cast<double>(v)); });
    return chain;
  }
  std::size_t count() const { return count_; }

 private:
  std::uint64_t total_ = 0, any_ = 0;
  std::size_t count_ = 0;
};

// The same for every value of a span.
double magnitude_sum(std::span<const std::int64_t> e) {
  MagnitudeSum magnitudes;
  for (const std::int64_t v : e) magnitudes.add(v);
  return magnitudes.sum([&](auto&& visit) {
    for (const std::int64_t v : e) visit(v);
  });
}

// The smallest shift at which at most one residual in 1024 (and at least
// one) is escaped: outliers (the first sample, a spike) are stored whole
// rather than widening every sample's raw bits. `mean` is set to the
// residuals' mean magnitude, from the same pass.
unsigned starting_shift(std::span<const std::int64_t> e, double& mean) {
  // Four histograms, so that neighbours of one width do not wait on each
  // other's count, and the width without a branch on 0 (as in
  // magnitude_class).
  std::array<std::array<std::size_t, 65>, 4> some{};
  MagnitudeSum magnitudes;
  for (std::size_t i = 0; i < e.size(); ++i) {
    const std::int64_t v = e[i];
    const std::uint64_t m = v < 0 ? ~static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    const auto width = 64u - static_cast<unsigned>(__builtin_clzll(m | 1u)) - (m == 0 ? 1u : 0u);
    ++some[i & 3][width];
    magnitudes.add(v);
  }
  std::array<std::size_t, 65> widths{};
  for (std::size_t w = 0; w < widths.size(); ++w) widths[w] = some[0][w] + some[1][w] + some[2][w] + some[3][w];
  const double sum = magnitudes.sum([&](auto&& visit) {
    for (const std::int64_t v : e) visit(v);
  });
  mean = e.empty() ? 0.0 : sum / static_cast<double>(e.size());
  const std::size_t allowed = std::max<std::size_t>(1, e.size() / 1024);
  std::size_t above = 0;  // residuals wider than 31 + s bits
  for (unsigned w = 64; w > 31; --w) {
    if (above + widths[w] > allowed) return w - 31;
    above += widths[w];
  }
  return 0;
}

// The estimated bytes of residuals at r raw bits: the coded high parts (by
// the coder's own estimate), the raw bits and the escapes.
class Sizer {
 public:
  explicit Sizer(bool table) : table_(table) {}

  double at(std::span<const std::int64_t> e, unsigned r) {
    hi_.resize(e.size());
    std::size_t escaped = 0;
    for (std::size_t i = 0; i < e.size(); ++i) {
      hi_[i] = high_part(e[i], r);
      escaped += hi_[i] == kEscape;
    }
    const Band all{hi_.size(), 0};
    const double coded = table_ ? estimate_table_bytes(hi_, std::span<const Band>(&all, 1))
                                : estimate_value_bytes(hi_, std::span<const Band>(&all, 1));
    return coded + static_cast<double>(e.size()) * r / 8.0 + 8.0 * static_cast<double>(escaped);
  }

  // The raw bits that give the smallest estimate, no fewer than where few
  // residuals escape (noise in the low bits is cheaper raw). The walk starts
  // near where the raw bits reach the residuals' typical size (the cost falls
  // with r until about there), and goes the way the estimate falls: a few
  // estimates instead of one per bit from the bottom.
  std::pair<unsigned, double> best_raw(std::span<const std::int64_t> e, unsigned top) {
    double mean = 0;
    const unsigned lowest = std::min(starting_shift(e, mean), top);
    const int typical = mean >= 8 ? static_cast<int>(std::floor(std::log2(mean))) - 2 : 0;
    unsigned r = std::clamp(static_cast<unsigned>(typical), lowest, top);
    double bytes = at(e, r);
    bool down = false;
    while (r > lowest) {
      const double b = at(e, r - 1);
      if (b >= bytes) break;
      bytes = b, --r, down = true;
    }
    if (!down) {
      for (unsigned s = r + 1; s <= top; ++s) {
        const double b = at(e, s);
        if (b >= bytes) break;
        bytes = b, r = s;
      }
    }
    return {r, bytes};
  }

 private:
  bool table_;
  std::vector<std::int32_t> hi_;
};

// One segment's choice: its predictor (or the previous segment's), raw bits.
struct Segment {
  Predictor predictor;
  bool same = false;  // the previous segment's predictor
  unsigned raw = 0;
};

// The order byte of a segment that keeps the previous segment's predictor.
constexpr std::uint8_t kSamePredictor = 255;

// The bytes a segment's predictor takes in its header.
double header_bytes(const Predictor& p) {
  double bytes = 2;  // order, shift
  for (const std::int32_t c : p.c) bytes += std::abs(c) < 64 ? 1 : std::abs(c) < 8192 ? 2 : 3;
  return bytes;
}

// Linear prediction coefficients of orders 1..max fitted to the signal's
// autocorrelation (Levinson-Durbin), in binary64. Deterministic: every
// operation rounds on its own.
std::vector<std::vector<double>> lpc_orders(std::span<const double> s, unsigned max_order) {
  std::vector<double> r(max_order + 1, 0.0);
  const std::size_t n = s.size();
  // A Welch window: the segment's ends weigh less, as they are predicted
  // from what lies outside it.
  std::vector<double> w(n);
  const double half = (static_cast<double>(n) + 1) / 2, mid = (static_cast<double>(n) - 1) / 2;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = (static_cast<double>(i) - mid) / half;
    w[i] = s[i] * (1 - t * t);
  }
  // Every lag's sum runs over i in order, as one chain per lag would, but
  // the lags advance side by side: independent additions, not one chain
  // waiting on the last.
  const std::size_t lags = std::min<std::size_t>(max_order + 1, n);
  for (std::size_t i = 0; i < n; ++i) {
    const double wi = w[i];
    const std::size_t upto = std::min(lags, i + 1);
    for (std::size_t k = 0; k < upto; ++k) r[k] += wi * w[i - k];
  }
  std::vector<std::vector<double>> out;
  if (!(r[0] > 0)) return out;
  r[0] *= 1.0 + 1e-9;  // a little white noise keeps the recursion stable
  std::vector<double> a(max_order + 1, 0.0), prev;
  double err = r[0];
  for (unsigned m = 1; m <= max_order; ++m) {
    double acc = r[m];
    for (unsigned j = 1; j < m; ++j) acc -= a[j] * r[m - j];
    const double k = acc / err;
    if (!std::isfinite(k) || std::abs(k) >= 1) break;
    prev = a;
    a[m] = k;
    for (unsigned j = 1; j < m; ++j) a[j] = prev[j] - k * prev[m - j];
    err *= 1 - k * k;
    out.emplace_back(a.begin() + 1, a.begin() + m + 1);
  }
  return out;
}

// Coefficients as integers at the finest shift that keeps each under 2^15.
Predictor quantised(std::span<const double> a) {
  double largest = 0;
  for (const double v : a) largest = std::max(largest, std::abs(v));
  Predictor p;
  if (!(largest > 0) || !std::isfinite(largest)) return p;
  int shift = 14 - static_cast<int>(std::ceil(std::log2(largest + 1e-12)));
  shift = std::clamp(shift, 0, static_cast<int>(kMaxPredictShift));
  p.shift = static_cast<unsigned>(shift);
  for (const double v : a) p.c.push_back(static_cast<std::int32_t>(std::lround(std::ldexp(v, shift))));
  return p;
}

// The fixed polynomial predictor of order k (0..4).
Predictor fixed(unsigned k) {
  static const std::int32_t kCoefficients[5][4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, -1, 0, 0}, {3, -3, 1, 0},
                                                    {4, -6, 4, -1}};
  Predictor p;
  p.c.assign(kCoefficients[k], kCoefficients[k] + k);
  return p;
}

// The linear predictor of order m on the first differences, as a predictor
// of order m + 1 on the samples (it follows any offset exactly).
Predictor on_differences(std::span<const double> a) {
  std::vector<double> c(a.size() + 1, 0.0);
  c[0] = 1.0 + a[0];
  for (std::size_t j = 1; j < a.size(); ++j) c[j] = a[j] - a[j - 1];
  c[a.size()] = -a.back();
  return quantised(c);
}

inline void put_bits(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t v, unsigned count) {
  v &= (std::uint64_t{1} << count) - 1;
  const std::size_t first = at / 8;
  const unsigned off = static_cast<unsigned>(at % 8);
  if (first + 9 <= bytes.size()) {
    // A whole word and the byte after it: the same bits as byte by byte.
    std::uint8_t* p = bytes.data() + first;
    store_le64(p, load_le64(p) | (v << off));
    if (off) p[8] |= static_cast<std::uint8_t>(v >> (64 - off));
    return;
  }
  for (std::size_t k = 0; k < 8 && first + k < bytes.size(); ++k)
    bytes[first + k] |= static_cast<std::uint8_t>((v << off) >> (8 * k));
  if (off && first + 8 < bytes.size()) bytes[first + 8] |= static_cast<std::uint8_t>(v >> (64 - off));
}

// Low bits read in order from a bit position: a 64-bit window refilled a
// byte at a time (bytes past the end read as zeros).
class LowBits {
 public:
  LowBits(std::span<const std::uint8_t> bytes, std::size_t bit) : bytes_(bytes), at_(bit / 8) {
    fill();
    drop(static_cast<unsigned>(bit % 8));
  }
  // The next `count` (1..63) bits.
  std::uint64_t next(unsigned count) {
    if (count > held_) fill();
    std::uint64_t v;
    if (count <= held_) {
      v = window_ & ((std::uint64_t{1} << count) - 1);
    } else {
      // Wider than the window holds after a refill: the rest from the next bytes.
      const unsigned first = held_;
      v = window_ & ((std::uint64_t{1} << first) - 1);
      drop(first);
      fill();
      v |= (window_ & ((std::uint64_t{1} << (count - first)) - 1)) << first;
      drop(count - first);
      return v;
    }
    drop(count);
    return v;
  }

 private:
  void fill() {
    if (held_ <= 56 && at_ + 8 <= bytes_.size()) {
      // Whole bytes up to 56 held bits, from one unaligned load.
      const unsigned take = (63 - held_) / 8;
      window_ |= (load_le64(bytes_.data() + at_) & ((std::uint64_t{1} << (8 * take)) - 1)) << held_;
      held_ += 8 * take;
      at_ += take;
      return;
    }
    while (held_ <= 56) {
      const std::uint64_t byte = at_ < bytes_.size() ? bytes_[at_] : 0;
      window_ |= byte << held_;
      held_ += 8;
      ++at_;
    }
  }
  void drop(unsigned count) {
    window_ = count >= 64 ? 0 : window_ >> count;
    held_ -= count;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t at_;
  std::uint64_t window_ = 0;
  unsigned held_ = 0;
};

// A predictor of `Order` coefficients fixed at compile time, for samples
// past the first Order (where every reader predicts as predict() does):
// the orders a writer uses each get their own loop.
template <unsigned Order>
struct FixedPredictor {
  std::int32_t c[Order > 0 ? Order : 1] = {};
  unsigned shift = 0;
  explicit FixedPredictor(const Predictor& p) : shift(p.shift) {
    for (unsigned j = 0; j < Order; ++j) c[j] = p.c[j];
  }
  std::int64_t operator()(const std::int64_t* y, std::size_t i) const {
    std::uint64_t acc = 0;
    for (unsigned j = 0; j < Order; ++j)
      acc += static_cast<std::uint64_t>(static_cast<std::int64_t>(c[j])) * static_cast<std::uint64_t>(y[i - 1 - j]);
    return static_cast<std::int64_t>(acc) >> shift;
  }
};

// call(FixedPredictor<order>) for the predictor's order.
template <typename Call>
void with_fixed(const Predictor& p, Call&& call) {
  [&]<unsigned... Orders>(std::integer_sequence<unsigned, Orders...>) {
    (void)((p.c.size() == Orders ? (call(FixedPredictor<Orders>(p)), true) : false) || ...);
  }(std::make_integer_sequence<unsigned, kMaxPredictOrder + 1>{});
}

// A segment's samples [a, b) from their residuals (in y, replaced by the
// views): the decoder's reconstruction.
void rebuild(const Predictor& p, std::int64_t* y, std::size_t a, std::size_t b, std::uint64_t quantum,
             const Domain& d) {
  if (quantum != 1) {
    for (std::size_t i = a; i < b; ++i) y[i] = reconstruct(predict(p, y, i), y[i], quantum, d);
    return;
  }
  const std::size_t warm = std::min(b, std::max(a, p.c.size()));
  for (std::size_t i = a; i < warm; ++i) y[i] = reconstruct(predict(p, y, i), y[i], 1, d);
  with_fixed(p, [&](const auto& fixed) {
    for (std::size_t i = warm; i < b; ++i)
      y[i] = reduce(static_cast<std::uint64_t>(fixed(y, i)) + static_cast<std::uint64_t>(y[i]), d);
  });
}

// Each Stride-th sample of [a, b) (from a) with its exact residual under a
// predictor, visit(i, residual): with quantum 1 the predictions are of the
// samples themselves, so every one is independent of the others (and the
// loop vectorises).
template <std::size_t Stride, typename Visit>
void each_exact_residual(const Predictor& p, const std::int64_t* x, std::size_t a, std::size_t b, const Domain& d,
                         Visit&& visit) {
  const std::size_t warm = std::min(b, std::max(a, p.c.size()));
  std::size_t i = a;
  for (; i < warm; i += Stride) visit(i, residual(x[i], predict(p, x, i), 1, d));
  with_fixed(p, [&](const auto& fixed) {
    for (; i < b; i += Stride) visit(i, residual(x[i], fixed(x, i), 1, d));
  });
}

// The exact residuals of samples [a, b) under a predictor, into out.
void exact_residuals(const Predictor& p, const std::int64_t* x, std::size_t a, std::size_t b, const Domain& d,
                     std::int64_t* out) {
  each_exact_residual<1>(p, x, a, b, d, [&](std::size_t i, std::int64_t e) { out[i - a] = e; });
}

void put_zigzag(ByteBuffer& out, std::int32_t v) {
  put_varint(out, (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31));
}

// Samples per segment: each has its own predictor (or keeps the one before),
// so that a signal whose character changes (speech, a seismic event) is
// followed as it goes. Short segments follow speech closely; long ones cost
// less in predictors where the signal keeps its character. Mode "small"
// writes both and keeps the smaller stream.
constexpr std::size_t kShortSegment = 1024;
constexpr std::size_t kLongSegment = 4096;
// Mode small's rough measure of exact residuals takes every kRoughStride-th
// sample of segments of kRoughFrom samples or more.
constexpr std::size_t kRoughStride = 4;
constexpr std::size_t kRoughFrom = 256;

template <typename T>
Result<ByteBuffer> encode_checked(std::span<const T> samples, const PredictOptions& o, std::size_t segment_length,
                                  std::vector<T>* made) {
  constexpr std::uint8_t source = kSourceOf<T>;
  const std::size_t n = samples.size();
  if (n == 0) return std::unexpected(TolvarineError::unsupported_configuration("Can't compress empty data"));
  if (n > kMaxSamples)
    return std::unexpected(TolvarineError::unsupported_configuration(
        "Can't compress data bigger than " + std::to_string(kMaxSamples) + ", but data was " + std::to_string(n)));
  if (o.quantum < 1 || o.quantum > kMaxQuantum || (o.quantum > 1 && (!is_integer_source(source) || sizeof(T) > 4)))
    return std::unexpected(TolvarineError::unsupported_configuration("Invalid quantum for these samples"));
  const Grid grid = o.grid;
  if (grid.any() && (is_integer_source(source) || !(grid.constant > 0) || !std::isfinite(grid.constant)))
    return std::unexpected(TolvarineError::unsupported_configuration("Invalid grid for these samples"));
  std::vector<std::int64_t> x(n), y(n), e(n), trial, best_y;
  // The patterns: the samples' own, or on a grid their indices (as an int64
  // source's); a sample off the grid is an exception, and takes the index
  // before it, which predicts the samples after it best.
  std::vector<std::size_t> off_grid;
  std::int64_t index = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!grid.any()) {
      x[i] = static_cast<std::int64_t>(pattern_of(samples[i]));
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!grid_index(samples[i], grid, index)) off_grid.push_back(i);
      x[i] = index;
    }
  }
  // Bits every pattern has zero at the bottom (24-bit audio in 32-bit words,
  // counts scaled by a power of two, floats widened from a narrower type)
  // cost nothing: the views leave them out.
  unsigned zeros = 0;
  if (o.quantum == 1) {
    std::uint64_t any = 0;
    for (const std::int64_t v : x) any |= static_cast<std::uint64_t>(v);
    zeros = any ? static_cast<unsigned>(std::countr_zero(any)) : 0;
  }
  const Domain domain = domain_of(grid.any() ? kSourceInt64 : source, zeros);
  for (std::size_t i = 0; i < n; ++i) x[i] = view_of(static_cast<std::uint64_t>(x[i]), domain);
  // With a quantum every residual is coded whole (no raw bits).
  const unsigned top = o.quantum > 1 ? 0u : std::min(domain.bits, 63u);
  const Strategy& strategy = strategy_for(o.mode);
  const std::uint8_t coder = o.coder ? o.coder : strategy.section_coder;
  Sizer sizer(coder == kSectionTable);
  const std::size_t segment = std::min(n, segment_length);

  // Each segment's residuals under a predictor, from the decoder's samples
  // before it (with a quantum, the loop runs on the decoder's samples).
  if (o.quantum == 1) y = x;  // exact: the decoder's views are the samples'
  auto residuals_of = [&](const Predictor& p, std::size_t a, std::size_t b) {
    trial.resize(b - a);
    if (o.quantum == 1) {
      exact_residuals(p, x.data(), a, b, domain, trial.data());
      return;
    }
    for (std::size_t i = a; i < b; ++i) {
      const std::int64_t pred = predict(p, y.data(), i);
      trial[i - a] = residual(x[i], pred, o.quantum, domain);
      y[i] = o.quantum == 1 ? x[i] : reconstruct(pred, trial[i - a], o.quantum, domain);
    }
  };

  std::vector<Segment> segments;
  Predictor previous;
  for (std::size_t a = 0; a < n; a += segment) {
    const std::size_t b = std::min(n, a + segment);
    std::vector<Predictor> candidates;
    // A single sample has only order 0, whatever the lowest order taken.
    const unsigned highest = std::min<unsigned>(strategy.highest_fixed_order, static_cast<unsigned>(b - 1));
    for (unsigned k = std::min(strategy.lowest_fixed_order, highest); k <= highest; ++k)
      candidates.push_back(fixed(k));
    // Linear prediction fitted to the segment's samples and to their differences.
    const std::size_t len = b - a;
    const unsigned most = static_cast<unsigned>(std::min<std::size_t>(strategy.highest_fitted_order, len / 2));
    if (most >= 2) {
      std::vector<double> v(len), d(len - 1);
      for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<double>(x[a + i]);
      for (std::size_t i = 1; i < len; ++i) d[i - 1] = v[i] - v[i - 1];
      static const unsigned kOrders[] = {2, 4, 8, 12, 16, 24, 31};
      const auto raw = strategy.fit_views ? lpc_orders(v, most) : std::vector<std::vector<double>>{};
      const auto diff = lpc_orders(d, most);
      for (const unsigned m : kOrders) {
        if (m > most || (strategy.only_fitted_order && m != strategy.only_fitted_order)) continue;
        if (m <= raw.size()) candidates.push_back(quantised(raw[m - 1]));
        if (m <= diff.size()) candidates.push_back(on_differences(diff[m - 1]));
      }
    }
    Segment best;
    double best_bytes = std::numeric_limits<double>::infinity();
    // The best choice's residuals go straight to e; with a quantum its
    // reconstructed samples are kept too, for the segments after it.
    auto consider = [&](const Predictor& p, bool same) {
      residuals_of(p, a, b);
      const auto [r, bytes] = sizer.best_raw(trial, top);
      const double total = bytes + 1 + (same ? 0.0 : header_bytes(p));
      if (total < best_bytes) {
        best_bytes = total;
        best.predictor = p;
        best.same = same;
        best.raw = r;
        std::copy(trial.begin(), trial.end(), e.begin() + static_cast<std::ptrdiff_t>(a));
        if (o.quantum > 1) best_y.assign(y.begin() + static_cast<std::ptrdiff_t>(a), y.begin() + static_cast<std::ptrdiff_t>(b));
      }
    };
    // Each candidate is ranked by a cheap measure first (residuals of mean
    // magnitude m cost about log2(m) + 2 bits each, as for a Laplacian), and
    // the coder's own estimate decides among the few best.
    // Mode small, whose finalists the coder's estimate decides among, ranks
    // exact residuals (independent of each other) by every kRoughStride-th
    // of a long segment; mode fast, which keeps the first, by all.
    auto rough = [&](const Predictor& p, bool same) {
      double sum = 0;
      std::size_t taken = 0;
      if (o.quantum == 1 && strategy.rank_by_sample && b - a >= kRoughFrom) {
        auto every = [&](auto&& visit) {
          each_exact_residual<kRoughStride>(p, x.data(), a, b, domain,
                                            [&](std::size_t, std::int64_t e) { visit(e); });
        };
        MagnitudeSum magnitudes;
        every([&](std::int64_t e) { magnitudes.add(e); });
        sum = magnitudes.sum(every);
        taken = magnitudes.count();
      } else {
        residuals_of(p, a, b);
        sum = magnitude_sum(trial);
        taken = trial.size();
      }
      const double count = static_cast<double>(b - a);
      return count * (std::log2(1 + sum / static_cast<double>(taken)) + 2) / 8 + (same ? 0.0 : header_bytes(p));
    };
    std::vector<std::pair<double, int>> ranked;  // rough bytes, candidate (-1: the previous predictor)
    if (!segments.empty()) ranked.push_back({rough(previous, true), -1});
    for (std::size_t c = 0; c < candidates.size(); ++c)
      ranked.push_back({rough(candidates[c], false), static_cast<int>(c)});
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& l, const auto& r) { return l.first < r.first; });
    const std::size_t finalists = std::min(ranked.size(), strategy.finalists);
    for (std::size_t f = 0; f < finalists; ++f) {
      const int c = ranked[f].second;
      if (c < 0) {
        consider(previous, true);
      } else {
        consider(candidates[static_cast<std::size_t>(c)], false);
      }
    }
    if (o.quantum > 1) std::copy(best_y.begin(), best_y.end(), y.begin() + static_cast<std::ptrdiff_t>(a));
    previous = best.predictor;
    segments.push_back(std::move(best));
  }

  // The payload: segment length, quantum, the residuals' coder, each
  // segment's predictor and raw bits, the high parts, the low bits, the escapes.
  std::vector<std::int32_t> hi(n);
  for (std::size_t k = 0; k < segments.size(); ++k)
    for (std::size_t i = k * segment; i < std::min(n, (k + 1) * segment); ++i) hi[i] = high_part(e[i], segments[k].raw);
  const Band all{n, 0};
  const std::uint8_t table_coder = table_coder_for(hi);
  std::uint8_t used = is_table_coder(coder) ? table_coder : coder;
  ByteBuffer part;
  if (!(is_table_coder(used) ? encode_table_part(hi, std::span<const Band>(&all, 1), part, table_states_of(used))
                              : encode_values(hi, std::span<const Band>(&all, 1), part)))
    return std::unexpected(TolvarineError::out_of_memory(n));
  if (o.coder == 0 && strategy.values_beside_table && n >= kTableBandValues) {
    // As the wavelet path does: the table coder decodes faster, and is kept
    // unless the value coder saves more than 3 % of the residuals' bytes.
    ByteBuffer table;
    if (!encode_table_part(hi, std::span<const Band>(&all, 1), table, table_states_of(table_coder)))
      return std::unexpected(TolvarineError::out_of_memory(n));
    if (static_cast<double>(table.size()) <= (1 + strategy.table_allowance) * static_cast<double>(part.size())) {
      part = std::move(table);
      used = table_coder;
    }
  }
  ByteBuffer payload;
  put_varint(payload, segment);
  put_varint(payload, o.quantum);
  payload.push_back(static_cast<std::uint8_t>(zeros));
  payload.push_back(used);
  for (const Segment& g : segments) {
    if (g.same) {
      payload.push_back(kSamePredictor);
    } else {
      payload.push_back(static_cast<std::uint8_t>(g.predictor.c.size()));
      payload.push_back(static_cast<std::uint8_t>(g.predictor.shift));
      for (const std::int32_t c : g.predictor.c) put_zigzag(payload, c);
    }
    payload.push_back(static_cast<std::uint8_t>(g.raw));
  }
  put_varint(payload, part.size());
  payload.insert(payload.end(), part.begin(), part.end());
  std::size_t bits = 0;
  for (std::size_t k = 0; k < segments.size(); ++k) bits += (std::min(n, (k + 1) * segment) - k * segment) * segments[k].raw;
  const std::size_t start = payload.size();
  payload.resize(start + (bits + 7) / 8, 0);
  const std::span<std::uint8_t> low(payload.data() + start, payload.size() - start);
  std::size_t at = 0;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const unsigned r = segments[k].raw;
    for (std::size_t i = k * segment; i < std::min(n, (k + 1) * segment); ++i, at += r)
      if (r && hi[i] != kEscape) put_bits(low, at, static_cast<std::uint64_t>(e[i]), r);
  }
  // The escaped residuals, whole, in order.
  for (std::size_t i = 0; i < n; ++i)
    if (hi[i] == kEscape) {
      std::uint8_t bytes[8];
      store_le64(bytes, static_cast<std::uint64_t>(e[i]));
      payload.insert(payload.end(), bytes, bytes + 8);
    }

  Header2 h;
  h.source = source;
  h.predicted = true;
  h.levels = 1;
  h.sample_count = n;
  h.offset = 0, h.mean = 0, h.step = 1;
  h.range = grid.rule == GridRule::Quotient ? grid.constant : 0.0;
  h.correction_step = grid.rule == GridRule::Product ? grid.constant : 0.0;
  ByteBuffer stream(kHeaderSize2), stored;
  h.write_to(std::span<std::uint8_t, kHeaderSize2>(stream.data(), kHeaderSize2));
  if constexpr (std::is_floating_point_v<T>)
    if (!off_grid.empty()) encode_exceptions(off_grid, samples, stored);
  if (!append_section(stream, kSectionPredict, payload) || !append_section(stream, kSectionAbsent, {}) ||
      !append_section(stream, off_grid.empty() ? kSectionAbsent : kSectionStored, stored))
    return std::unexpected(TolvarineError::out_of_memory(payload.size()));
  seal_stream2(stream);

  if (made) {
    // The decoder's samples, by its own reconstruction.
    made->resize(n);
    y = e;
    for (std::size_t k = 0; k < segments.size(); ++k)
      rebuild(segments[k].predictor, y.data(), k * segment, std::min(n, (k + 1) * segment), o.quantum, domain);
    for (std::size_t i = 0; i < n; ++i) (*made)[i] = sample_of<T>(pattern_from(y[i], domain), grid);
    for (const std::size_t i : off_grid) (*made)[i] = samples[i];
  }
  return stream;
}

template <typename Out>
Result<void> decode_checked(const Stream2& s, std::span<Out> out) {
  const Header2& h = s.header;
  const std::size_t n = static_cast<std::size_t>(h.sample_count);
  const std::span<const std::uint8_t> p = s.base.bytes;
  std::uint64_t at = 0;
  auto byte = [&](std::uint8_t& v) {
    if (at >= p.size()) return false;
    v = p[static_cast<std::size_t>(at++)];
    return true;
  };
  const auto segment = read_varint(p, at);
  const auto quantum = segment ? read_varint(p, at) : segment;
  std::uint8_t zeros = 0, coder = 0;
  if (!segment || !quantum || !byte(zeros) || !byte(coder)) return std::unexpected(failed("Prediction section truncated"));
  if (*segment < 1 || *segment > kMaxSamples)
    return std::unexpected(failed("Invalid segment length " + std::to_string(*segment)));
  const std::size_t width = source_width(h.source);
  if (*quantum < 1 || *quantum > kMaxQuantum || (*quantum > 1 && (!is_integer_source(h.source) || width > 4)))
    return std::unexpected(failed("Invalid quantum " + std::to_string(*quantum) + " for this source"));
  if (zeros >= (h.grid().any() ? 64 : 8 * width) || (*quantum > 1 && zeros != 0))
    return std::unexpected(failed("Invalid count of zero bits " + std::to_string(zeros)));
  if (coder != kSectionValues && !is_table_coder(coder))
    return std::unexpected(failed("Unknown coder for the residuals"));
  const Grid grid = h.grid();
  const Domain d = domain_of(grid.any() ? kSourceInt64 : h.source, zeros);
  const std::size_t length_of_segment = static_cast<std::size_t>(*segment);
  const std::size_t count = (n - 1) / length_of_segment + 1;
  // Each segment's header takes two bytes at least: memory follows the bytes.
  if (count > (p.size() - at) / 2)
    return std::unexpected(failed("Prediction section too short for " + std::to_string(count) + " segments"));
  std::vector<Segment> segments(count);
  std::uint64_t low_bits = 0;
  for (std::size_t k = 0; k < count; ++k) {
    Segment& g = segments[k];
    std::uint8_t order = 0;
    if (!byte(order)) return std::unexpected(failed("Prediction section truncated"));
    if (order == kSamePredictor) {
      if (k == 0) return std::unexpected(failed("The first segment has no previous predictor"));
      g.predictor = segments[k - 1].predictor;
    } else {
      std::uint8_t shift = 0;
      if (!byte(shift)) return std::unexpected(failed("Prediction section truncated"));
      if (order > kMaxPredictOrder || shift > kMaxPredictShift)
        return std::unexpected(failed("Invalid predictor: order " + std::to_string(order) + ", shift " +
                                      std::to_string(shift)));
      g.predictor.shift = shift;
      for (unsigned j = 0; j < order; ++j) {
        const auto z = read_varint(p, at);
        if (!z) return std::unexpected(failed("Prediction section truncated"));
        if (*z > 0xFFFFFFFFu) return std::unexpected(failed("Invalid predictor coefficient"));
        const auto u = static_cast<std::uint32_t>(*z);
        g.predictor.c.push_back(static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1))));
      }
    }
    std::uint8_t raw = 0;
    if (!byte(raw)) return std::unexpected(failed("Prediction section truncated"));
    if (raw > std::min(d.bits, 63u) || (*quantum > 1 && raw != 0))
      return std::unexpected(failed("Invalid count of raw bits " + std::to_string(raw)));
    g.raw = raw;
    low_bits += static_cast<std::uint64_t>(std::min(n, (k + 1) * length_of_segment) - k * length_of_segment) * raw;
  }
  const auto length = read_varint(p, at);
  if (!length || *length > p.size() - at) return std::unexpected(failed("Prediction section truncated"));
  const auto part = p.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(*length));
  const auto rest = p.subspan(static_cast<std::size_t>(at + *length));
  const std::uint64_t low_bytes = (low_bits + 7) / 8;
  if (rest.size() < low_bytes)
    return std::unexpected(failed("Prediction section: " + std::to_string(rest.size()) + " bytes of low bits, but " +
                                  std::to_string(low_bytes) + " are needed"));
  const auto low = rest.first(static_cast<std::size_t>(low_bytes));
  const auto escapes = rest.subspan(static_cast<std::size_t>(low_bytes));
  // Memory follows what the part can hold, never a count it cannot.
  if (n / (is_table_coder(coder) ? kMaxTableValuesPerByte : kMaxValuesPerByte) > part.size())
    return std::unexpected(failed("Residuals too short for " + std::to_string(n) + " values"));
  std::vector<std::int32_t> hi;
  if (!try_resize(hi, n)) return std::unexpected(TolvarineError::out_of_memory(n));
  const Band all{n, 0};
  auto decoded = is_table_coder(coder) ? decode_table_part(part, std::span<const Band>(&all, 1), hi, table_states_of(coder))
                                        : decode_values(part, std::span<const Band>(&all, 1), hi);
  if (!decoded) return decoded;
  std::vector<std::int64_t> y;
  if (!try_resize(y, n)) return std::unexpected(TolvarineError::out_of_memory(n));
  // Every escaped residual's eight bytes, and nothing more.
  const std::size_t escaped = static_cast<std::size_t>(std::count(hi.begin(), hi.end(), kEscape));
  if (escapes.size() != 8 * escaped)
    return std::unexpected(failed("Prediction section: " + std::to_string(escapes.size()) + " bytes of escaped "
                                  "residuals, but " + std::to_string(8 * escaped) + " are needed"));
  // The residuals first (into y), then each segment's predictions over them.
  std::size_t next_escape = 0, bit = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const unsigned raw = segments[k].raw;
    const std::size_t a = k * length_of_segment, b = std::min(n, a + length_of_segment);
    if (raw == 0) {
      for (std::size_t i = a; i < b; ++i) y[i] = hi[i];
    } else {
      LowBits bits(low, bit);
      for (std::size_t i = a; i < b; ++i)
        y[i] = static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::int64_t>(hi[i])) << raw) |
                                         bits.next(raw));
      bit += (b - a) * raw;
    }
    for (std::size_t i = a; i < b; ++i) {
      if (hi[i] != kEscape) continue;
      const auto e = static_cast<std::int64_t>(load_le64(escapes.data() + 8 * next_escape++));
      // With a quantum the residual must keep e * Q exact.
      if (*quantum > 1 &&
          (e <= std::numeric_limits<std::int32_t>::min() || e > std::numeric_limits<std::int32_t>::max()))
        return std::unexpected(failed("Escaped residual out of range for quantum " + std::to_string(*quantum)));
      y[i] = e;
    }
  }
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t a = k * length_of_segment, b = std::min(n, a + length_of_segment);
    rebuild(segments[k].predictor, y.data(), a, b, *quantum, d);
  }

  // The header's parse has checked the source code.
  with_source_type(
      h.source,
      [&]<typename T>(T*) {
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<Out>(sample_of<T>(pattern_from(y[i], d), grid));
      },
      [] {});
  if constexpr (std::is_floating_point_v<Out>)
    if (s.exceptions.coder == kSectionStored) return apply_exceptions(s.exceptions.bytes, h.source, out);
  return {};
}

}  // namespace

std::optional<PredictedFacts> predicted_facts(std::span<const std::uint8_t> section) {
  std::uint64_t at = 0;
  const auto segment = read_varint(section, at);
  if (!segment) return std::nullopt;
  const auto quantum = read_varint(section, at);
  if (!quantum || at + 1 >= section.size()) return std::nullopt;
  // The zero-bits byte, then the coder's.
  return PredictedFacts{*segment, *quantum, section[static_cast<std::size_t>(at + 1)]};
}

template <typename T>
Result<ByteBuffer> encode_predicted(std::span<const T> samples, const PredictOptions& options,
                                    std::vector<T>* made, const ByteBuffer* fast) {
  return guarded(samples.size(), [&]() -> Result<ByteBuffer> {
    auto best = encode_checked(samples, options, kLongSegment, made);
    if (!best || !strategy_for(options.mode).more_segmentations) return best;
    // Mode small also writes short segments, and mode fast's stream (its
    // raw bits are chosen for the table coder, which mode small may keep
    // for its decoding speed), and keeps the smallest.
    PredictOptions quick = options;
    quick.mode = BoundMode::Fast;
    const bool given = fast && options.quantum == 1;
    struct Candidate {
      PredictOptions options;
      std::size_t length;
      bool quick;
    };
    for (const auto& [o, length, is_quick] : {Candidate{options, kShortSegment, false}, Candidate{quick, kLongSegment, true}}) {
      if (length == kShortSegment && samples.size() <= kShortSegment) continue;
      if (given && is_quick) {
        // Exact, as its writer checked: the decoder makes the samples.
        if (fast->size() >= best->size()) continue;
        if (made) made->assign(samples.begin(), samples.end());
        best = *fast;
        continue;
      }
      std::vector<T> other_made;
      auto other = encode_checked(samples, o, length, made ? &other_made : nullptr);
      if (!other) return other;
      if (other->size() >= best->size()) continue;
      if (made) made->swap(other_made);
      best = std::move(other);
    }
    return best;
  });
}

template <typename Out>
Result<void> decode_predicted(const Stream2& stream, std::span<Out> out) {
  return guarded(out.size(), [&] { return decode_checked(stream, out); });
}

#define TOLV_PREDICTED(T)                                                                                \
  template Result<ByteBuffer> encode_predicted(std::span<const T>, const PredictOptions&,               \
                                               std::vector<T>*, const ByteBuffer*);                     \
  template Result<void> decode_predicted(const Stream2&, std::span<T>);
TOLV_PREDICTED(float)
TOLV_PREDICTED(double)
TOLV_PREDICTED(std::int8_t)
TOLV_PREDICTED(std::uint8_t)
TOLV_PREDICTED(std::int16_t)
TOLV_PREDICTED(std::uint16_t)
TOLV_PREDICTED(std::int32_t)
TOLV_PREDICTED(std::uint32_t)
TOLV_PREDICTED(std::int64_t)
#undef TOLV_PREDICTED

}  // namespace tolvarine
