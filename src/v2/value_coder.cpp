#include "src/v2/value_coder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "src/v2/range_coder.hpp"

namespace tolvarine {
namespace {

// Neighbourhood contexts: the sum of the two previous classes, in 8 buckets.
constexpr unsigned kContexts = 8;
constexpr std::array<std::uint8_t, 14> kBucket = {0, 1, 2, 3, 3, 4, 4, 5, 5, 5, 6, 6, 6, 6};
// Unary steps with a probability of their own; later steps share the last.
constexpr unsigned kSteps = 20;
constexpr unsigned kClasses = 33;  // 0..32

struct Model {
  std::array<std::array<Probability, kSteps>, kContexts> unary{};
  std::array<Probability, kClasses> second{};  // the bit under the leading one, by class
};

// The context of every sum of two classes (0..64), looked up without a test.
constexpr std::array<std::uint8_t, 2 * kClasses> kContextOfSum = [] {
  std::array<std::uint8_t, 2 * kClasses> t{};
  for (unsigned s = 0; s < t.size(); ++s) t[s] = s < kBucket.size() ? kBucket[s] : kContexts - 1;
  return t;
}();

inline unsigned context_of(unsigned k1, unsigned k2) { return kContextOfSum[k1 + k2]; }

// Walks the values band by band with the neighbourhood of each; the two
// previous classes start at 0 in every band.
template <typename Visit>
void for_each_value(std::span<const Band> bands, Visit&& visit) {
  std::size_t at = 0;
  for (std::size_t b = 0; b < bands.size(); ++b) {
    unsigned k1 = 0, k2 = 0;
    for (std::size_t i = 0; i < bands[b].count; ++i, ++at) {
      const unsigned k = visit(b, at, context_of(k1, k2));
      k2 = k1;
      k1 = k;
    }
  }
}

// ln Gamma(x) for x > 0 (Stirling's series after shifting x above 8;
// within 1e-9), without the global state std::lgamma may write.
double log_gamma(double x) {
  double shift = 0;
  for (; x < 8.0; x += 1.0) shift -= std::log(x);
  const double inv = 1.0 / x, inv2 = inv * inv;
  return shift + (x - 0.5) * std::log(x) - x + 0.91893853320467274 +
         inv * (1.0 / 12.0 - inv2 * (1.0 / 360.0 - inv2 / 1260.0));
}

// ln k! and ln Gamma(k + 1/2) for the counts of an estimate: a table for
// small counts (built once), Stirling's series beyond it.
class LogGammas {
 public:
  LogGammas() {
    whole_[0] = 0.0;
    half_[0] = 0.5 * std::log(3.14159265358979323846);
    for (std::size_t k = 1; k < kSize; ++k) {
      whole_[k] = whole_[k - 1] + std::log(static_cast<double>(k));
      half_[k] = half_[k - 1] + std::log(static_cast<double>(k) - 0.5);
    }
  }
  double whole(std::uint64_t k) const { return k < kSize ? whole_[k] : log_gamma(static_cast<double>(k) + 1.0); }
  double half(std::uint64_t k) const { return k < kSize ? half_[k] : log_gamma(static_cast<double>(k) + 0.5); }

 private:
  static constexpr std::size_t kSize = 4096;
  std::array<double, kSize> whole_{}, half_{};
};

const LogGammas& log_gammas() {
  static const LogGammas table;
  return table;
}

}  // namespace

bool encode_values(std::span<const std::int32_t> values, std::span<const Band> bands, ByteBuffer& out) {
  std::array<Model, kModels> models{};
  RangeEncoder rc(out);
  for_each_value(bands, [&](std::size_t b, std::size_t at, unsigned ctx) {
    const std::int32_t v = values[at];
    const unsigned k = magnitude_class(v);
    Model& model = models[bands[b].model % kModels];
    auto& unary = model.unary[ctx];
    // k ones (steps "more than j"), then a zero unless k is the largest class.
    for (unsigned j = 0; j < k; ++j) rc.decide(unary[std::min(j, kSteps - 1)], 1);
    if (k < kClasses - 1) rc.decide(unary[std::min(k, kSteps - 1)], 0);
    if (k == 0) return k;
    const std::uint32_t m = v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
    if (k >= 2) {
      rc.decide(model.second[k], (m >> (k - 2)) & 1u);
      rc.raw_bits(m, k - 2);
    }
    rc.raw_bits(v < 0 ? 1u : 0u, 1);
    return k;
  });
  return rc.finish();
}

Result<void> decode_values(std::span<const std::uint8_t> payload, std::span<const Band> bands,
                           std::span<std::int32_t> out) {
  std::array<Model, kModels> models{};
  RangeDecoder rc(payload.data(), payload.data() + payload.size());
  std::size_t at = 0;
  for (std::size_t b = 0; b < bands.size(); ++b) {
    Model& model = models[bands[b].model % kModels];
    unsigned k1 = 0, k2 = 0;
    for (std::size_t i = 0; i < bands[b].count; ++i, ++at) {
      auto& unary = model.unary[context_of(k1, k2)];
      unsigned k = 0;
      while (k < kClasses - 1 && rc.decide(unary[std::min(k, kSteps - 1)])) ++k;
      std::int32_t v = 0;
      if (k > 0) {
        std::uint32_t m = 1;
        if (k >= 2) {
          m = (m << 1) | rc.decide(model.second[k]);
          m = (m << (k - 2)) | rc.raw_bits(k - 2);
        }
        // Two's complement of the magnitude: 2^31 with its sign is INT32_MIN.
        v = static_cast<std::int32_t>(rc.raw_bits(1) ? 0u - m : m);
      }
      out[at] = v;
      k2 = k1;
      k1 = k;
    }
    // Past the end the decoder reads zeros; a stream cut short stops here.
    if (rc.overran())
      return std::unexpected(TolvarineError::decompression_failed("Value section truncated"));
  }
  return {};
}

double estimate_value_bytes(std::span<const std::int32_t> values, std::span<const Band> bands) {
  // Four copies of the counts, one per position mod 4, so that neighbours
  // counted in one cell do not wait on each other; the bits under the
  // leading ones (and the signs) summed as integers. Both exact.
  constexpr std::size_t kModelCells = kContexts * kClasses;
  constexpr std::size_t kCells = kModels * kModelCells;
  // Only the models the bands use are cleared and added up: a short band's
  // estimate is mostly this fixed cost.
  std::array<bool, kModels> used{};
  for (const Band& band : bands) used[band.model % kModels] = true;
  std::array<std::uint32_t, 4 * kCells> copies;
  std::array<std::uint32_t, kCells> counts;
  for (unsigned m = 0; m < kModels; ++m) {
    if (!used[m]) continue;
    for (std::size_t c = 0; c < 4; ++c)
      std::fill_n(copies.data() + c * kCells + m * kModelCells, kModelCells, 0u);
  }
  std::uint64_t raw = 0;
  std::size_t at = 0;
  for (std::size_t b = 0; b < bands.size(); ++b) {
    const std::size_t model = (bands[b].model % kModels) * kModelCells;
    unsigned k1 = 0, k2 = 0;
    for (std::size_t i = 0; i < bands[b].count; ++i, ++at) {
      const unsigned k = magnitude_class(values[at]);
      ++copies[(at & 3) * kCells + model + context_of(k1, k2) * kClasses + k];
      raw += k;
      k2 = k1;
      k1 = k;
    }
  }
  for (unsigned m = 0; m < kModels; ++m) {
    if (!used[m]) continue;
    for (std::size_t c = m * kModelCells; c < (m + 1) * kModelCells; ++c)
      counts[c] = copies[c] + copies[kCells + c] + copies[2 * kCells + c] + copies[3 * kCells + c];
  }
  double bits = static_cast<double>(raw);
  // Each unary step is a binary decision learnt from nothing: its cost is
  // that of an adaptive estimate (Krichevsky-Trofimov) of its zeros and
  // ones, which counts what the model pays to learn as well as the entropy.
  const LogGammas& lg = log_gammas();
  auto learnt = [&](std::uint64_t zeros, std::uint64_t ones) {
    return (lg.whole(zeros + ones) - lg.half(zeros) - lg.half(ones) + 2.0 * lg.half(0)) / std::log(2.0);
  };
  for (unsigned m = 0; m < kModels; ++m) {
    if (!used[m]) continue;  // every count zero: nothing to learn
    const std::uint32_t* model = counts.data() + m * kModelCells;
    for (unsigned c = 0; c < kContexts; ++c) {
      const std::uint32_t* row = model + c * kClasses;
      std::uint64_t beyond = 0;  // values of a class above the step
      for (unsigned k = 0; k < kClasses; ++k) beyond += row[k];
      for (unsigned j = 0; j + 1 < kClasses && beyond > 0; ++j) {
        beyond -= row[j];
        bits += learnt(row[j], beyond);
      }
    }
  }
  return bits / 8.0;
}

}  // namespace tolvarine
