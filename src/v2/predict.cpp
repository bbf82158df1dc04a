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

#include "src/common/samples.hpp"
#include "src/common/varint.hpp"
#include "src/v2/table_coder.hpp"
#include "src/v2/value_coder.hpp"

namespace tolvarine {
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

// The view's range for a quantum above 1 (sources of up to 32 bits).
struct Domain {
  std::int64_t lo, hi;
};
Domain domain_of(std::uint8_t source) {
  const unsigned bits = 8 * static_cast<unsigned>(source_width(source));
  if (source_is_unsigned(source)) return {0, static_cast<std::int64_t>((std::uint64_t{1} << bits) - 1)};
  return {-(std::int64_t{1} << (bits - 1)), (std::int64_t{1} << (bits - 1)) - 1};
}

// A sample from its prediction and residual e (hi * 2^s + lo).
inline std::int64_t reconstruct(std::int64_t pred, std::int64_t e, std::uint64_t quantum, std::uint8_t source,
                                const Domain& d) {
  if (quantum == 1) return reduce_view(static_cast<std::uint64_t>(pred) + static_cast<std::uint64_t>(e), source);
  const std::int64_t base = std::clamp(pred, d.lo, d.hi);
  return std::clamp(base + e * static_cast<std::int64_t>(quantum), d.lo, d.hi);
}

// The residual for x given its prediction: exact (the smallest value
// congruent modulo 2^W), or the nearest multiple of the quantum (odd: no ties).
inline std::int64_t residual(std::int64_t x, std::int64_t pred, std::uint64_t quantum, std::uint8_t source,
                             const Domain& d) {
  if (quantum == 1) {
    const unsigned bits = 8 * static_cast<unsigned>(source_width(source));
    const std::uint64_t diff = static_cast<std::uint64_t>(x) - static_cast<std::uint64_t>(pred);
    if (bits == 64) return static_cast<std::int64_t>(diff);
    const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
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

// The smallest shift at which at most one residual in 1024 (and at least
// one) is escaped: outliers (the first sample, a spike) are stored whole
// rather than widening every sample's raw bits.
unsigned starting_shift(std::span<const std::int64_t> e) {
  std::array<std::size_t, 65> widths{};
  for (const std::int64_t v : e) {
    const std::uint64_t m = v < 0 ? ~static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    ++widths[static_cast<std::size_t>(std::bit_width(m))];
  }
  const std::size_t allowed = std::max<std::size_t>(1, e.size() / 1024);
  std::size_t above = 0;  // residuals wider than 31 + s bits
  for (unsigned w = 64; w > 31; --w) {
    if (above + widths[w] > allowed) return w - 31;
    above += widths[w];
  }
  return 0;
}

struct Coded {
  Predictor predictor;
  std::vector<std::int64_t> residuals;
  unsigned shift = 0;
  double bytes = std::numeric_limits<double>::infinity();
};

class Chooser {
 public:
  Chooser(std::span<const std::int64_t> x, const PredictOptions& o, std::uint8_t source)
      : x_(x), o_(o), source_(source), domain_(domain_of(source)), table_(coder_of_residuals(o) == kSectionTable) {}

  static std::uint8_t coder_of_residuals(const PredictOptions& o) {
    if (o.coder) return o.coder;
    return o.mode == BoundMode::Fast ? kSectionTable : kSectionValues;
  }

  // The residuals and coded size of a predictor (its best shift).
  void consider(Predictor p) {
    const std::size_t n = x_.size();
    Coded c;
    c.residuals.resize(n);
    std::vector<std::int64_t> y;
    const std::int64_t* made = x_.data();
    if (o_.quantum == 1) {
      for (std::size_t i = 0; i < n; ++i) c.residuals[i] = residual(x_[i], predict(p, made, i), 1, source_, domain_);
    } else {
      // Quantised in the loop: predictions come from the decoder's samples.
      y.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t pred = predict(p, y.data(), i);
        c.residuals[i] = residual(x_[i], pred, o_.quantum, source_, domain_);
        y[i] = reconstruct(pred, c.residuals[i], o_.quantum, source_, domain_);
      }
    }
    const unsigned bits = 8 * static_cast<unsigned>(source_width(source_));
    const unsigned top = std::min(bits, 63u);
    c.shift = std::min(starting_shift(c.residuals), top);
    c.bytes = size_at(c.residuals, c.shift) + 3.0 * static_cast<double>(p.c.size());
    // More raw bits while they save bytes: noise in the low bits is cheaper raw.
    for (unsigned s = c.shift + 1; s <= top; ++s) {
      const double b = size_at(c.residuals, s) + 3.0 * static_cast<double>(p.c.size());
      if (b >= c.bytes) break;
      c.bytes = b;
      c.shift = s;
    }
    c.predictor = std::move(p);
    if (c.bytes < best_.bytes) best_ = std::move(c);
  }

  Coded& best() { return best_; }

 private:
  double size_at(std::span<const std::int64_t> e, unsigned s) {
    hi_.resize(e.size());
    std::size_t escaped = 0;
    for (std::size_t i = 0; i < e.size(); ++i) {
      hi_[i] = high_part(e[i], s);
      escaped += hi_[i] == kEscape;
    }
    const Band all{hi_.size(), 0};
    const double coded = table_ ? estimate_table_bytes(hi_, std::span<const Band>(&all, 1))
                                : estimate_value_bytes(hi_, std::span<const Band>(&all, 1));
    return coded + static_cast<double>(e.size()) * s / 8.0 + 8.0 * static_cast<double>(escaped);
  }

  std::span<const std::int64_t> x_;
  const PredictOptions& o_;
  std::uint8_t source_;
  Domain domain_;
  bool table_;
  std::vector<std::int32_t> hi_;
  Coded best_;
};

// Linear prediction coefficients of orders 1..max fitted to the signal's
// autocorrelation (Levinson-Durbin), in binary64. Deterministic: every
// operation rounds on its own.
std::vector<std::vector<double>> lpc_orders(std::span<const double> s, unsigned max_order) {
  std::vector<double> r(max_order + 1, 0.0);
  const std::size_t n = s.size();
  for (unsigned k = 0; k <= max_order && k < n; ++k) {
    double acc = 0;
    for (std::size_t i = k; i < n; ++i) acc += s[i] * s[i - k];
    r[k] = acc;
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

// `count` (< 64) bits from bit `at` of bytes packed least significant bit first.
inline std::uint64_t bits_at(std::span<const std::uint8_t> bytes, std::size_t at, unsigned count) {
  const std::size_t first = at / 8;
  unsigned __int128 w = 0;
  for (std::size_t k = 0; k < 9 && first + k < bytes.size(); ++k) w |= static_cast<unsigned __int128>(bytes[first + k]) << (8 * k);
  return static_cast<std::uint64_t>(w >> (at % 8)) & ((std::uint64_t{1} << count) - 1);
}

inline void put_bits(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t v, unsigned count) {
  const std::size_t first = at / 8;
  const unsigned __int128 w = static_cast<unsigned __int128>(v & ((std::uint64_t{1} << count) - 1)) << (at % 8);
  for (std::size_t k = 0; k < 9 && first + k < bytes.size(); ++k) bytes[first + k] |= static_cast<std::uint8_t>(w >> (8 * k));
}

void put_zigzag(ByteBuffer& out, std::int32_t v) {
  put_varint(out, (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31));
}

template <typename T>
Result<ByteBuffer> encode_checked(std::span<const T> samples, const PredictOptions& o, std::vector<std::int64_t>* made) {
  constexpr std::uint8_t source = kSourceOf<T>;
  const std::size_t n = samples.size();
  if (n == 0) return std::unexpected(TolvarineError::unsupported_configuration("Can't compress empty data"));
  if (n > kMaxSamples)
    return std::unexpected(TolvarineError::unsupported_configuration(
        "Can't compress data bigger than " + std::to_string(kMaxSamples) + ", but data was " + std::to_string(n)));
  if (o.quantum < 1 || o.quantum > kMaxQuantum || (o.quantum > 1 && (!is_integer_source(source) || sizeof(T) > 4)))
    return std::unexpected(TolvarineError::unsupported_configuration("Invalid quantum for these samples"));
  std::vector<std::int64_t> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = view_of(samples[i]);

  Chooser chooser(x, o, source);
  const unsigned fixed_orders = static_cast<unsigned>(std::min<std::size_t>(4, n - 1));
  for (unsigned k = 0; k <= fixed_orders; ++k) chooser.consider(fixed(k));
  // Linear prediction fitted to the samples and to their differences.
  const unsigned most = static_cast<unsigned>(std::min<std::size_t>(
      o.mode == BoundMode::Fast ? 8 : kMaxPredictOrder - 1, n > 2 ? (n - 1) / 2 : 0));
  if (most >= 1) {
    std::vector<double> s(n), d(n - 1);
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<double>(x[i]);
    for (std::size_t i = 1; i < n; ++i) d[i - 1] = s[i] - s[i - 1];
    static const unsigned kOrders[] = {2, 4, 8, 12, 16, 24, 31};
    const auto raw = lpc_orders(s, most);
    const auto diff = lpc_orders(d, most);
    for (const unsigned m : kOrders) {
      if (m > most) break;
      if (o.mode == BoundMode::Fast && m != 2 && m != 8) continue;
      if (m <= raw.size()) chooser.consider(quantised(raw[m - 1]));
      if (m <= diff.size()) chooser.consider(on_differences(diff[m - 1]));
    }
  }
  Coded& best = chooser.best();

  // The payload: order, shift, coefficients, quantum, raw bits per sample,
  // the residuals' coder, the high parts, then the low bits.
  ByteBuffer payload;
  payload.push_back(static_cast<std::uint8_t>(best.predictor.c.size()));
  payload.push_back(static_cast<std::uint8_t>(best.predictor.shift));
  for (const std::int32_t c : best.predictor.c) put_zigzag(payload, c);
  put_varint(payload, o.quantum);
  payload.push_back(static_cast<std::uint8_t>(best.shift));
  std::vector<std::int32_t> hi(n);
  for (std::size_t i = 0; i < n; ++i) hi[i] = high_part(best.residuals[i], best.shift);
  const Band all{n, 0};
  std::uint8_t coder = Chooser::coder_of_residuals(o);
  ByteBuffer part;
  if (!(coder == kSectionTable ? encode_table_part(hi, std::span<const Band>(&all, 1), part)
                               : encode_values(hi, std::span<const Band>(&all, 1), part)))
    return std::unexpected(TolvarineError::out_of_memory(n));
  if (o.coder == 0 && o.mode == BoundMode::Small && n >= kTableBandValues) {
    // As the wavelet path does: the table coder decodes faster, and is kept
    // unless the value coder saves more than 3 % of the residuals' bytes.
    ByteBuffer table;
    if (!encode_table_part(hi, std::span<const Band>(&all, 1), table))
      return std::unexpected(TolvarineError::out_of_memory(n));
    if (static_cast<double>(table.size()) <= 1.03 * static_cast<double>(part.size())) {
      part = std::move(table);
      coder = kSectionTable;
    }
  }
  payload.push_back(coder);
  put_varint(payload, part.size());
  payload.insert(payload.end(), part.begin(), part.end());
  if (best.shift > 0) {
    const std::size_t bits = n * best.shift, start = payload.size();
    payload.resize(start + (bits + 7) / 8, 0);
    const std::span<std::uint8_t> out(payload.data() + start, payload.size() - start);
    for (std::size_t i = 0; i < n; ++i)
      if (hi[i] != kEscape) put_bits(out, i * best.shift, static_cast<std::uint64_t>(best.residuals[i]), best.shift);
  }
  // The escaped residuals, whole, in order.
  for (std::size_t i = 0; i < n; ++i)
    if (hi[i] == kEscape) {
      std::uint8_t bytes[8];
      store_le64(bytes, static_cast<std::uint64_t>(best.residuals[i]));
      payload.insert(payload.end(), bytes, bytes + 8);
    }

  Header2 h;
  h.source = source;
  h.predicted = true;
  h.levels = 1;
  h.sample_count = n;
  h.offset = 0, h.range = 0, h.mean = 0, h.step = 1, h.correction_step = 0;
  ByteBuffer stream(kHeaderSize2);
  h.write_to(std::span<std::uint8_t, kHeaderSize2>(stream.data(), kHeaderSize2));
  if (!append_section(stream, kSectionPredict, payload) || !append_section(stream, kSectionAbsent, {}) ||
      !append_section(stream, kSectionAbsent, {}))
    return std::unexpected(TolvarineError::out_of_memory(payload.size()));
  seal_stream2(stream);

  if (made) {
    // The decoder's samples, by its own reconstruction.
    made->resize(n);
    const Domain d = domain_of(source);
    for (std::size_t i = 0; i < n; ++i)
      (*made)[i] = reconstruct(predict(best.predictor, made->data(), i), best.residuals[i], o.quantum, source, d);
  }
  return stream;
}

template <typename Out>
Result<void> decode_checked(const Stream2& s, std::span<Out> out) {
  const Header2& h = s.header;
  const std::size_t n = static_cast<std::size_t>(h.sample_count);
  const std::span<const std::uint8_t> p = s.base.bytes;
  std::size_t at = 0;
  auto byte = [&](std::uint8_t& v) {
    if (at >= p.size()) return false;
    v = p[at++];
    return true;
  };
  std::uint8_t order = 0, shift = 0;
  if (!byte(order) || !byte(shift)) return std::unexpected(failed("Prediction section truncated"));
  if (order > kMaxPredictOrder || shift > kMaxPredictShift)
    return std::unexpected(failed("Invalid predictor: order " + std::to_string(order) + ", shift " +
                                  std::to_string(shift)));
  Predictor pr;
  pr.shift = shift;
  for (unsigned j = 0; j < order; ++j) {
    std::uint64_t cursor = at;
    const auto z = read_varint(p, cursor);
    if (!z) return std::unexpected(failed("Prediction section truncated"));
    if (*z > 0xFFFFFFFFu) return std::unexpected(failed("Invalid predictor coefficient"));
    at = static_cast<std::size_t>(cursor);
    const auto u = static_cast<std::uint32_t>(*z);
    pr.c.push_back(static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1))));
  }
  std::uint64_t cursor = at;
  const auto quantum = read_varint(p, cursor);
  if (!quantum) return std::unexpected(failed("Prediction section truncated"));
  at = static_cast<std::size_t>(cursor);
  const std::size_t width = source_width(h.source);
  if (*quantum < 1 || *quantum > kMaxQuantum || (*quantum > 1 && (!is_integer_source(h.source) || width > 4)))
    return std::unexpected(failed("Invalid quantum " + std::to_string(*quantum) + " for this source"));
  std::uint8_t raw = 0, coder = 0;
  if (!byte(raw) || !byte(coder)) return std::unexpected(failed("Prediction section truncated"));
  if (raw > std::min<std::size_t>(8 * width, 63) || (*quantum > 1 && raw != 0))
    return std::unexpected(failed("Invalid count of raw bits " + std::to_string(raw)));
  if (coder != kSectionValues && coder != kSectionTable)
    return std::unexpected(failed("Unknown coder for the residuals"));
  cursor = at;
  const auto length = read_varint(p, cursor);
  if (!length || *length > p.size() - cursor) return std::unexpected(failed("Prediction section truncated"));
  at = static_cast<std::size_t>(cursor);
  const auto part = p.subspan(at, static_cast<std::size_t>(*length));
  const auto rest = p.subspan(at + static_cast<std::size_t>(*length));
  const std::uint64_t low_bytes = (static_cast<std::uint64_t>(n) * raw + 7) / 8;
  if (rest.size() < low_bytes)
    return std::unexpected(failed("Prediction section: " + std::to_string(rest.size()) + " bytes of low bits, but " +
                                  std::to_string(low_bytes) + " are needed"));
  const auto low = rest.first(static_cast<std::size_t>(low_bytes));
  const auto escapes = rest.subspan(static_cast<std::size_t>(low_bytes));
  // Memory follows what the part can hold, never a count it cannot.
  if (n / (coder == kSectionTable ? kMaxTableValuesPerByte : kMaxValuesPerByte) > part.size())
    return std::unexpected(failed("Residuals too short for " + std::to_string(n) + " values"));
  std::vector<std::int32_t> hi;
  if (!try_resize(hi, n)) return std::unexpected(TolvarineError::out_of_memory(n));
  const Band all{n, 0};
  auto decoded = coder == kSectionTable ? decode_table_part(part, std::span<const Band>(&all, 1), hi)
                                        : decode_values(part, std::span<const Band>(&all, 1), hi);
  if (!decoded) return decoded;
  std::vector<std::int64_t> y;
  if (!try_resize(y, n)) return std::unexpected(TolvarineError::out_of_memory(n));
  // Every escaped residual's eight bytes, and nothing more.
  const std::size_t escaped = static_cast<std::size_t>(std::count(hi.begin(), hi.end(), kEscape));
  if (escapes.size() != 8 * escaped)
    return std::unexpected(failed("Prediction section: " + std::to_string(escapes.size()) + " bytes of escaped "
                                  "residuals, but " + std::to_string(8 * escaped) + " are needed"));
  const Domain d = domain_of(h.source);
  std::size_t next_escape = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::int64_t e;
    if (hi[i] == kEscape) {
      e = static_cast<std::int64_t>(load_le64(escapes.data() + 8 * next_escape++));
    } else {
      const std::uint64_t lo = raw ? bits_at(low, i * raw, raw) : 0;
      e = static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::int64_t>(hi[i])) << raw) | lo);
    }
    y[i] = reconstruct(predict(pr, y.data(), i), e, *quantum, h.source, d);
  }
  auto store = [&]<typename T>(T*) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<Out>(from_view<T>(y[i]));
  };
  switch (h.source) {
    case kSourceFloat32: store(static_cast<float*>(nullptr)); break;
    case kSourceFloat64: store(static_cast<double*>(nullptr)); break;
    case kSourceInt8: store(static_cast<std::int8_t*>(nullptr)); break;
    case kSourceUint8: store(static_cast<std::uint8_t*>(nullptr)); break;
    case kSourceInt16: store(static_cast<std::int16_t*>(nullptr)); break;
    case kSourceUint16: store(static_cast<std::uint16_t*>(nullptr)); break;
    case kSourceInt32: store(static_cast<std::int32_t*>(nullptr)); break;
    case kSourceUint32: store(static_cast<std::uint32_t*>(nullptr)); break;
    default: store(static_cast<std::int64_t*>(nullptr)); break;
  }
  return {};
}

}  // namespace

template <typename T>
Result<ByteBuffer> encode_predicted(std::span<const T> samples, const PredictOptions& options,
                                    std::vector<std::int64_t>* made) {
  return guarded(samples.size(), [&] { return encode_checked(samples, options, made); });
}

template <typename Out>
Result<void> decode_predicted(const Stream2& stream, std::span<Out> out) {
  return guarded(out.size(), [&] { return decode_checked(stream, out); });
}

#define TOLV_PREDICTED(T)                                                                                \
  template Result<ByteBuffer> encode_predicted(std::span<const T>, const PredictOptions&,               \
                                               std::vector<std::int64_t>*);                             \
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
