// Version-2 streams: the value coder, the bounded encoder's guarantee, exact
// non-finite samples, and a reader that refuses damaged or hostile streams
// without reserving what they claim.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <limits>
#include <random>
#include <vector>

#include "src/common/measure.hpp"
#include "src/common/samples.hpp"
#include "src/v2/codec.hpp"
#include "src/v2/frames.hpp"
#include "src/v2/stream_header.hpp"
#include "src/v2/table_coder.hpp"
#include "src/v2/value_coder.hpp"
#include "src/v2/encode.hpp"
#include "tests/cpp/sha256.hpp"
#include "tests/cpp/test_util.hpp"

namespace tolvarine {
namespace {

using test::kMethods;

std::vector<std::int32_t> laplacian(std::size_t n, double width, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::exponential_distribution<double> e(1.0 / width);
  std::vector<std::int32_t> v(n);
  for (auto& x : v) x = static_cast<std::int32_t>((rng() & 1 ? 1 : -1) * e(rng));
  return v;
}

struct ValueCase {
  const char* name;
  std::vector<std::int32_t> values;
  std::vector<Band> bands;
};

TEST(ValueCoder, RoundTripsEveryWidthAndBandShape) {
  std::vector<std::int32_t> extremes = {0, 1, -1, 2, -2, 3, 1 << 20, -(1 << 20), 2147483647, -2147483647,
                                        std::numeric_limits<std::int32_t>::min(), 0, 0, 5};
  std::vector<ValueCase> cases = {
      {"zeros", std::vector<std::int32_t>(100000, 0), {{100000}}},
      {"laplacian in bands", laplacian(50000, 3.0, 1), {{1000}, {0}, {24000}, {25000}}},
      {"wide laplacian", laplacian(20000, 40000.0, 2), {{20000}}},
      {"extremes", extremes, {{3}, {extremes.size() - 3}}},
      {"one value", {-7}, {{1}}},
      {"no bands", {}, {}},
  };
  // The table coder: extremes and a lone token in bands big enough for tables,
  // bands of every size around the threshold, a band that starts off the
  // four states' rhythm.
  std::vector<std::int32_t> spread(3 * kTableBandValues, 0);
  for (std::size_t i = 0; i < spread.size(); i += 7) spread[i] = extremes[i % extremes.size()];
  cases.push_back({"extremes in table bands", spread, {{5}, {kTableBandValues}, {2 * kTableBandValues - 5}}});
  cases.push_back({"one token", std::vector<std::int32_t>(kTableBandValues + 3, -3), {{kTableBandValues + 3}}});
  cases.push_back({"bands around the threshold", laplacian(3 * kTableBandValues + 1, 6.0, 4),
                   {{kTableBandValues - 1}, {kTableBandValues}, {kTableBandValues + 2}}});
  // The value coder (0 states), and the table coder on its four and sixteen.
  for (const auto& c : cases) {
    for (const unsigned states : {0u, kTableStates, kWideTableStates}) {
      ByteBuffer coded;
      ASSERT_TRUE(states ? encode_table_part(c.values, c.bands, coded, states) : encode_values(c.values, c.bands, coded))
          << c.name;
      auto decode = [&](std::span<const std::uint8_t> bytes, std::span<std::int32_t> out) {
        return states ? decode_table_part(bytes, c.bands, out, states) : decode_values(bytes, c.bands, out);
      };
      std::vector<std::int32_t> back(c.values.size(), 12345);
      ASSERT_TRUE(decode(coded, back)) << c.name << states;
      EXPECT_EQ(back, c.values) << c.name << states;
      // A payload cut short is found out, never read beyond.
      if (coded.size() > 8) {
        const std::span<const std::uint8_t> cut(coded.data(), coded.size() / 2);
        EXPECT_FALSE(decode(cut, back)) << c.name << states;
      }
    }
  }
}

// The table coder's vector passes against the portable ones: the encoder's
// bytes on either count of states, the same values from every part, and the
// same verdict on damaged ones. The bands start off the states' rhythm, end
// within a few bytes of the raw bits' end, and hold no raw bits, up to 25 a
// value, or up to 30 (codes of every width among them).
TEST(TableCoder, VectorPassesGiveThePortableBytesAndValues) {
  std::vector<ValueCase> cases;
  cases.push_back({"direct tokens", laplacian(3 * kTableBandValues + 37, 1.5, 11),
                   {{kTableBandValues + 5}, {2 * kTableBandValues + 32}}});
  cases.push_back({"narrow raw bits", laplacian(2 * kTableBandValues + 9, 300.0, 12),
                   {{7}, {kTableBandValues + 1}, {kTableBandValues + 1}}});
  auto wide = laplacian(5 * kTableBandValues, 2.0, 13);
  for (std::size_t i = 0; i < wide.size(); i += 97) wide[i] = i % 2 ? 2147483647 : std::numeric_limits<std::int32_t>::min();
  for (int b = 0; b < 32; ++b) {  // codes of every width (two's complement wraps at b = 31)
    wide[50 + 2 * b] = static_cast<std::int32_t>(static_cast<std::uint32_t>((std::int64_t{1} << b) + b));
    wide[51 + 2 * b] = static_cast<std::int32_t>(static_cast<std::uint32_t>(1 - (std::int64_t{1} << b)));
  }
  cases.push_back({"wide raw bits", wide, {{3}, {2 * kTableBandValues}, {3 * kTableBandValues - 3}}});
  // A few large values at the very end: the raw bits are a few bytes.
  auto sparse = laplacian(4 * kTableBandValues, 0.4, 14);
  sparse[sparse.size() - 3] = 70000;
  sparse[sparse.size() - 40] = -123456;
  cases.push_back({"raw bits at the end", sparse, {{sparse.size()}}});
  std::mt19937 rng(21);
  for (const auto& c : cases) {
    for (const unsigned states : {kTableStates, kWideTableStates}) {
      ByteBuffer fast, slow;
      ASSERT_TRUE(encode_table_part(c.values, c.bands, fast, states, true)) << c.name;
      ASSERT_TRUE(encode_table_part(c.values, c.bands, slow, states, false)) << c.name;
      EXPECT_EQ(fast, slow) << c.name << ", " << states << " states";
    }
    ByteBuffer coded;
    ASSERT_TRUE(encode_table_part(c.values, c.bands, coded, kWideTableStates)) << c.name;
    std::vector<std::int32_t> vector(c.values.size()), portable(c.values.size());
    ASSERT_TRUE(decode_table_part(coded, c.bands, vector, kWideTableStates, true)) << c.name;
    ASSERT_TRUE(decode_table_part(coded, c.bands, portable, kWideTableStates, false)) << c.name;
    EXPECT_EQ(vector, c.values) << c.name;
    EXPECT_EQ(portable, c.values) << c.name;
    for (int trial = 0; trial < 200; ++trial) {
      ByteBuffer bad = coded;
      bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      if (trial % 4 == 0) bad.resize(bad.size() - 1 - rng() % 16);
      std::fill(vector.begin(), vector.end(), 0);
      std::fill(portable.begin(), portable.end(), 0);
      const bool a = decode_table_part(bad, c.bands, vector, kWideTableStates, true).has_value();
      const bool b = decode_table_part(bad, c.bands, portable, kWideTableStates, false).has_value();
      ASSERT_EQ(a, b) << c.name << " trial " << trial;
      if (a) {
        EXPECT_EQ(vector, portable) << c.name << " trial " << trial;
      }
    }
  }
}

TEST(TableCoder, CostsLittleOverTheAdaptiveCoderAndRefusesDamagedParts) {
  const auto values = laplacian(20000, 12.0, 7);
  const std::array<Band, 2> bands = {Band{4000, 0}, Band{16000, 1}};
  ByteBuffer good;
  ASSERT_TRUE(encode_table_part(values, bands, good));
  ByteBuffer adaptive;
  ASSERT_TRUE(encode_values(values, bands, adaptive));
  // A stationary source: a table per band costs little over the adaptive coder.
  EXPECT_LT(good.size(), adaptive.size() * 1.03);
  std::vector<std::int32_t> back(values.size());
  std::mt19937 rng(3);
  int refused = 0, trials = 0;
  for (; trials < 400; ++trials) {
    ByteBuffer bad = good;
    bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    if (!decode_table_part(bad, bands, back)) ++refused;
  }
  // Raw bits carry no redundancy, so a flip there can decode; the rest is checked.
  EXPECT_GT(refused, trials / 20);
  // A band flagged that the part does not have, and too many values for its bytes.
  ByteBuffer flagged = good;
  flagged[0] |= 0x80;
  EXPECT_FALSE(decode_table_part(flagged, bands, back));
  const std::array<Band, 1> huge = {Band{kMaxTableValuesPerByte * (good.size() + 1), 1}};
  std::vector<std::int32_t> big(1);
  const auto r = decode_table_part(good, huge, big);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("too short"), std::string::npos);
}

TEST(ValueCoder, EstimateFollowsTheCodedSize) {
  for (const double width : {0.3, 2.0, 50.0}) {
    const auto values = laplacian(40000, width, 3);
    const Band band{values.size()};
    ByteBuffer coded;
    ASSERT_TRUE(encode_values(values, std::span<const Band>(&band, 1), coded));
    const double estimate = estimate_value_bytes(values, std::span<const Band>(&band, 1));
    EXPECT_NEAR(estimate / static_cast<double>(coded.size()), 1.0, 0.1) << width;
  }
  // A run of zeros costs next to nothing.
  const std::vector<std::int32_t> zeros(1 << 20, 0);
  const Band band{zeros.size()};
  ByteBuffer coded;
  ASSERT_TRUE(encode_values(zeros, std::span<const Band>(&band, 1), coded));
  EXPECT_LT(coded.size(), 400u);
}

std::vector<double> wave(std::size_t n, double offset, double amplitude, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.05);
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = offset + amplitude * (std::sin(0.013 * double(i)) + 0.3 * std::sin(0.21 * double(i)) + noise(rng));
  return x;
}

template <typename T>
std::vector<T> decoded(const ByteBuffer& stream, std::size_t n, unsigned threads = 1) {
  std::vector<T> out(n);
  const auto r = decompress2_into(stream, std::span<T>(out), threads);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return out;
}

template <typename T>
bool same_bits(T a, T b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// The bounded encoder's final check measures the encoder's own
// reconstruction instead of decoding its stream: the decoder must make those
// samples bit for bit. The largest error the check reports equals the one
// measured on the decoded samples exactly, for every method, mode, type and
// kind of bound (this suite also runs with the portable kernels forced).
template <typename T>
void check_matches_decoder() {
  auto x64 = wave(20000, 3.0, 2.0, 11);
  for (std::size_t i = 5000; i < 5040; ++i) x64[i] = std::numeric_limits<double>::quiet_NaN();
  const std::vector<T> x(x64.begin(), x64.end());
  for (const CompressionMethod method : kMethods)
    for (const BoundMode mode : {BoundMode::Fast, BoundMode::Small})
      for (const auto& [max, rms] : {std::pair{1e-3, -1.0}, {-1.0, 1e-3}, {2e-3, 1e-3}}) {
        WithinOptions o;
        o.method = method, o.mode = mode, o.tolerance = max, o.rms_tolerance = rms;
        const auto r = compress_within(std::span<const T>(x), o);
        ASSERT_TRUE(r) << r.error().to_string();
        const std::vector<T> y = decoded<T>(r->stream, x.size());
        double worst = 0, sum = 0;
        std::size_t finite = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
          if (!std::isfinite(x[i])) {
            ASSERT_TRUE(same_bits(x[i], y[i])) << i;
            continue;
          }
          const double e = std::abs(double(y[i]) - double(x[i]));
          worst = std::max(worst, e), sum += e * e, ++finite;
        }
        EXPECT_EQ(r->max_error, worst) << int(method) << " " << int(mode) << " " << max << " " << rms;
        EXPECT_NEAR(r->rms_error, std::sqrt(sum / double(finite)), 1e-12 * worst);
      }
}

TEST(Version2, TheRecordedBoundIsTheBoundRoundedUp) {
  // 15 mantissa bits, rounded up: never below the bound, at most 2^-15 above.
  // Bounds binary32 would round down to nearest (nextafter(1, 2) and the
  // largest double below 0.1f's neighbour), and binary32 subnormals.
  const double just_above_one = std::nextafter(1.0, 2.0);
  const double below_a_float = std::nextafter(static_cast<double>(std::nextafter(0.1f, 1.0f)), 0.0);
  for (const double bound : {1e-3, 0.01, 0.1, 1.0, 3.0, 1e-30, 12345.678, 1e300, just_above_one, below_a_float,
                             1e-40, 1e-45}) {
    for (const bool rms : {false, true}) {
      const std::uint32_t code = bound_code(bound, rms);
      ASSERT_NE(code, 0u);
      ASSERT_LT(code, 1u << 24);
      const RecordedBound back = bound_of(code);
      EXPECT_EQ(back.rms, rms);
      EXPECT_GE(back.value, std::min(bound, 3.4e38)) << bound;
      EXPECT_GT(back.value, 0.0) << bound;
      if (bound < 3e38 && bound > 1e-37) {
        EXPECT_LE(back.value, bound * (1 + std::ldexp(1.0, -14))) << bound;
      }
    }
  }
  EXPECT_EQ(bound_of(bound_code(3.0, false)).value, 3.0);  // exact where 15 bits hold it
  EXPECT_EQ(bound_code(0.0, false), 0u);                     // nothing recorded for exact streams
  // Written by compress_within into every block; the blocks decode as before.
  std::vector<float> x(9000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.01f * static_cast<float>(i));
  WithinOptions o;
  o.rms_tolerance = 0.002;
  const auto r = compress_within(std::span<const float>(x), o).value();
  const auto h = parse_header2(r.stream).value();
  EXPECT_TRUE(bound_of(h.bound).rms);
  EXPECT_EQ(bound_of(h.bound).value, static_cast<double>(bound_of(bound_code(0.002, true)).value));
}

TEST(Version2, TheFinalCheckMeasuresWhatTheDecoderMakes) {
  check_matches_decoder<float>();
  check_matches_decoder<double>();
}

TEST(Version2, TheFinalCheckSeesAMovedSampleAndALostNonFiniteOne) {
  std::vector<double> x = wave(3000, 0.0, 1.0, 12);
  x[7] = std::numeric_limits<double>::infinity();
  auto p = prepare2(std::span<const double>(x), CompressionMethod::Cdf97);
  ASSERT_TRUE(p);
  Values values;
  ASSERT_TRUE(quantise2(*p, Quantiser{1e-3f, 0.5f, 0.5f}, values));
  auto base = synthesise2(*p, values, 1e-3f);
  ASSERT_TRUE(base);
  auto c = correct2(*p, *base, std::span<const double>(x), 1e-4, 1e-4);
  ASSERT_TRUE(c);
  const Checked good = check2(*p, *base, *c, 1e-4, std::span<const double>(x));
  EXPECT_TRUE(good.kept);
  EXPECT_EQ(good.max_error, c->max_error);
  EXPECT_LE(good.max_error, 1e-4);
  Floats moved = *base;
  moved[1234] += 0.5f;  // half the range off
  EXPECT_GT(check2(*p, moved, *c, 1e-4, std::span<const double>(x)).max_error, 0.4);
  Corrections lost = *c;
  const auto seven = std::find(lost.exceptions.begin(), lost.exceptions.end(), std::size_t{7});
  ASSERT_NE(seven, lost.exceptions.end()) << "the infinity at 7 is an exception";
  lost.exceptions.erase(seven);
  EXPECT_FALSE(check2(*p, *base, lost, 1e-4, std::span<const double>(x)).kept);
}

// The corrections' vector pass and the portable one, on samples that reach
// every branch: within the bound as they are, a step or two away, ties,
// far beyond any correction, non-finite, and a run shorter than a vector.
template <typename T>
void vector_pass_matches_portable() {
  std::vector<T> x(10'007);
  std::mt19937 rng(17);
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<T>(std::sin(double(i) / 30.0) * 100 + std::uniform_real_distribution<double>(-3, 3)(rng));
  x[11] = std::numeric_limits<T>::quiet_NaN();
  x[12] = std::numeric_limits<T>::infinity();
  x[500] = static_cast<T>(1e6);  // off the transform's reach: an exception or a large correction
  auto p = prepare2(std::span<const T>(x), CompressionMethod::Cdf97);
  ASSERT_TRUE(p);
  for (const float step : {1e-3f, 3e-2f, 0.2f}) {
    Values values;
    ASSERT_TRUE(quantise2(*p, Quantiser{step, 0.5f, 0.5f}, values));
    const auto base = synthesise2(*p, values, step).value();
    for (const double bound : {0.01, 0.3, 2.5}) {
      for (const double correction_step : {bound * 1.9, bound * 0.5, 1e-9}) {
        const auto portable = correct2(*p, base, std::span<const T>(x), correction_step, bound, true, true).value();
        for (const bool rms : {true, false}) {
          const auto fast = correct2(*p, base, std::span<const T>(x), correction_step, bound, rms).value();
          ASSERT_TRUE(std::equal(fast.values.begin(), fast.values.end(), portable.values.begin()));
          EXPECT_EQ(fast.exceptions, portable.exceptions);
          EXPECT_EQ(std::bit_cast<std::uint64_t>(fast.max_error), std::bit_cast<std::uint64_t>(portable.max_error));
          if (rms) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(fast.rms_error), std::bit_cast<std::uint64_t>(portable.rms_error));
          }
        }
      }
    }
  }
}

TEST(Version2, TheCorrectionsVectorPassGivesThePortableBits) {
  vector_pass_matches_portable<float>();
  vector_pass_matches_portable<double>();
}

// The normalisation's vector pass (samples and their running sums in one)
// and the portable loops: the same mean and coefficients, bit for bit, on
// lengths around its eight lanes and a signal far from zero.
template <typename T>
void normalisation_matches_portable() {
  for (const std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9}, std::size_t{1001},
                              std::size_t{65543}}) {
    for (const double offset : {0.0, 1e7}) {
      const auto wide = wave(n, offset, 3.0, static_cast<std::uint32_t>(n));
      const std::vector<T> x(wide.begin(), wide.end());
      const auto vector = prepare2(std::span<const T>(x), CompressionMethod::Cdf97);
      const auto portable = prepare2(std::span<const T>(x), CompressionMethod::Cdf97, 0, nullptr, true);
      ASSERT_TRUE(vector && portable);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(vector->header.mean), std::bit_cast<std::uint32_t>(portable->header.mean))
          << n << " " << offset;
      ASSERT_EQ(vector->coefficients.size(), portable->coefficients.size());
      EXPECT_EQ(0, std::memcmp(vector->coefficients.data(), portable->coefficients.data(),
                               sizeof(float) * vector->coefficients.size()))
          << n << " " << offset;
    }
  }
}

TEST(Version2, TheNormalisationVectorPassGivesThePortableBits) {
  normalisation_matches_portable<float>();
  normalisation_matches_portable<double>();
}

TEST(Version2, MaxBoundHoldsOnEverySampleAndNonFiniteSamplesKeepTheirBits) {
  const double nan_payload = std::bit_cast<double>(std::uint64_t{0x7FF8000000012345});
  for (const CompressionMethod method : kMethods) {
    for (const double relative : {1e-2, 1e-4, 3e-7}) {
      auto x = wave(30001, 1e7, 2.0, 5);  // an offset float32 could not hold to these bounds
      x[17] = nan_payload;
      x[18] = std::numeric_limits<double>::infinity();
      for (std::size_t i = 20000; i < 20500; ++i) x[i] = std::numeric_limits<double>::quiet_NaN();
      x[30000] = -std::numeric_limits<double>::infinity();
      const double bound = relative * 8.0;
      WithinOptions o;
      o.tolerance = bound;
      o.method = method;
      const auto r = compress_within(std::span<const double>(x), o);
      ASSERT_TRUE(r) << r.error().to_string();
      const auto y = decoded<double>(r->stream, x.size());
      double worst = 0;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::isfinite(x[i])) {
          worst = std::max(worst, std::abs(y[i] - x[i]));
        } else {
          EXPECT_TRUE(same_bits(x[i], y[i])) << i;
        }
      }
      EXPECT_LE(worst, bound) << relative;
      EXPECT_EQ(worst, r->max_error);
    }
  }
}

// The errors of decoded samples over the finite originals, by the
// project's own measure; every non-finite original must keep its bits.
Errors kept_errors(const std::vector<double>& x, const std::vector<double>& y) {
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!std::isfinite(x[i])) {
      EXPECT_TRUE(same_bits(x[i], y[i])) << i;
    }
  }
  return channel_errors(std::span<const double>(x), std::span<const double>(y), 1, 1).at(0);
}

// Long signals choose their step on a pilot made of segments of them: a
// signal whose segments miss its only event (a flat pilot), or start on NaN
// and infinities, still holds its bound on every sample in both modes.
TEST(Version2, LongSignalsHoldTheirBoundsWhateverTheirPilotSees) {
  const std::size_t n = (std::size_t{1} << 18) + 5;
  std::vector<double> burst(n, 3.0);
  for (std::size_t i = 4000; i < 4100; ++i) burst[i] = 3.0 + std::sin(0.3 * double(i));  // between segments
  auto gaps = wave(n, 0.0, 1.0, 9);
  for (std::size_t k = 0; k < 32; ++k) gaps[(n - 1024) / 31 * k] = k % 2 ? NAN : -INFINITY;
  gaps[n - 1] = INFINITY;
  for (const auto* x : {&burst, &gaps}) {
    for (const BoundMode mode : {BoundMode::Fast, BoundMode::Small}) {
      WithinOptions o;
      o.tolerance = 0.02;
      o.mode = mode;
      const auto r = compress_within(std::span<const double>(*x), o);
      ASSERT_TRUE(r) << r.error().to_string();
      const Errors e = kept_errors(*x, decoded<double>(r->stream, n));
      EXPECT_LE(e.max, o.tolerance);
      EXPECT_EQ(e.max, r->max_error);
      EXPECT_LT(r->stream.size(), n);  // coded (stored, they take 8 bytes each)
      // An RMS bound alone: the step the pilot found, refined on the signal.
      WithinOptions rms;
      rms.rms_tolerance = 0.01;
      rms.mode = mode;
      const auto q = compress_within(std::span<const double>(*x), rms);
      ASSERT_TRUE(q) << q.error().to_string();
      EXPECT_LE(kept_errors(*x, decoded<double>(q->stream, n)).rms, rms.rms_tolerance);
      EXPECT_LT(q->stream.size(), n);
    }
  }
}

TEST(Version2, Float32SourcesHoldTheBoundAfterRoundingToFloat32) {
  for (const double relative : {3e-2, 1e-3, 1.2e-5}) {  // the last just above float32's resolution at 1000
    const auto wide = wave(4099, 1000.0, 1.0, 6);
    std::vector<float> x(wide.begin(), wide.end());
    x[5] = std::bit_cast<float>(0x7FC00ABCu);  // a NaN with a payload
    float lo = x[0], hi = x[0];
    for (const float v : x)
      if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    WithinOptions o;
    o.tolerance = relative * double(hi - lo);
    const auto r = compress_within(std::span<const float>(x), o);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto y = decoded<float>(r->stream, x.size());
    EXPECT_TRUE(same_bits(x[5], y[5]));
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!std::isfinite(x[i])) continue;
      ASSERT_LE(std::abs(double(y[i]) - double(x[i])), o.tolerance) << i;
    }
  }
}

TEST(Version2, RmsBoundsAndThreadsGiveTheSameStreams) {
  const auto x = wave(70000, 0.0, 1.0, 7);
  for (const BoundMode mode : {BoundMode::Fast, BoundMode::Small}) {
    WithinOptions o;
    o.rms_tolerance = 1e-3;
    o.mode = mode;
    const auto one = compress_within(std::span<const double>(x), o);
    o.threads = 2;
    const auto two = compress_within(std::span<const double>(x), o);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(test::to_vec(one->stream), test::to_vec(two->stream));
    EXPECT_LE(one->rms_error, 1e-3);
    const auto y1 = decoded<double>(one->stream, x.size(), 1);
    const auto y2 = decoded<double>(one->stream, x.size(), 2);
    EXPECT_EQ(y1, y2);
    double sum = 0;
    for (std::size_t i = 0; i < x.size(); ++i) sum += (y1[i] - x[i]) * (y1[i] - x[i]);
    // The encoder sums the squares in another order: equal but for rounding.
    EXPECT_NEAR(std::sqrt(sum / double(x.size())), one->rms_error, 1e-12 * one->rms_error);
  }
}

TEST(Version2, NoStreamOutgrowsItsSamplesStoredAsTheyAre) {
  // float64 in [1, 2) with random mantissas at the finest bound: the wavelet
  // and corrections would take more than the samples themselves.
  std::mt19937_64 rng(9);
  for (const std::size_t n : {1000u, 20000u}) {
    std::vector<double> x(n);
    for (double& v : x) v = std::bit_cast<double>(0x3FF0000000000000ull | (rng() >> 12));
    const std::size_t stored = 512 + 10 * n + n / 8;
    for (const auto mode : {BoundMode::Fast, BoundMode::Small}) {
      WithinOptions o;
      o.mode = mode;
      o.tolerance = finest_bound(true, 2.0);
      const auto r = compress_within(std::span<const double>(x), o);
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_LE(r->stream.size(), stored) << n;
      EXPECT_EQ(r->max_error, 0.0);
      const auto y = decoded<double>(r->stream, n);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(y[i], x[i]) << i;
    }
    const auto plain = compress2(std::span<const double>(x), CompressionMethod::Cdf97, 30);
    ASSERT_TRUE(plain);
    EXPECT_LE(plain->size(), stored) << n;
  }
}

TEST(Version2, BoundsOfZeroOrFinerThanTheSourceResolvesGiveTheExactStream) {
  const std::vector<float> x = {1000.0f, 1001.0f, 999.5f, 1000.25f, -0.0f, std::numeric_limits<float>::quiet_NaN()};
  for (const double bound : {0.0, 1e-5}) {  // float32 spacing at 1000 is 6.1e-5
    WithinOptions o;
    o.tolerance = bound;
    const auto r = compress_within(std::span<const float>(x), o);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->stream[7], kMethodPredict);
    const auto y = decoded<float>(r->stream, x.size());
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_TRUE(same_bits(x[i], y[i])) << i;
  }
  WithinOptions o;
  o.tolerance = finest_bound(false, 1001.0);
  const auto r = compress_within(std::span<const float>(x), o);
  ASSERT_TRUE(r);
  EXPECT_NE(r->stream[7], kMethodPredict);  // as coarse as the type resolves: the wavelet path
}

TEST(Version2, ShortFlatAndAllMissingSignals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::vector<double>> signals = {{3.5}, {2.0, 2.0, 2.0}, {nan, nan}, {1.0, nan, -4.0, 7.25, 0.0}};
  for (const auto& x : signals) {
    for (const double bound : {1e-3, 10.0}) {
      WithinOptions o;
      o.tolerance = bound;
      const auto r = compress_within(std::span<const double>(x), o);
      ASSERT_TRUE(r) << r.error().to_string();
      const auto y = decoded<double>(r->stream, x.size());
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::isnan(x[i])) EXPECT_TRUE(std::isnan(y[i]));
        else EXPECT_LE(std::abs(y[i] - x[i]), bound);
      }
    }
  }
}

TEST(Version2, SamplesAtTheEndsOfFloat64MeetTheirBounds) {
  // Subnormal samples (a subnormal range), and samples near the largest
  // float64 whose reconstruction overflows: found by the fuzzer.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::vector<double>> signals = {
      {nan, 2.1219957905e-314, nan, 2.1219964229e-314, 1e-320, nan},
      {-3.88838825e+155, -5.25290912e+303, -5.31401037e+303, -5.31401037e+303, 1e300, nan},
      {1.7e308, -1.7e308, 0.0},
  };
  for (const auto& x : signals) {
    double lo = INFINITY, hi = -INFINITY;
    for (const double v : x)
      if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    const double range = hi - lo;
    for (const bool rms : {false, true}) {
      for (const double relative : {1e-1, 1e-7}) {
        WithinOptions o;
        const double bound = std::isfinite(range) ? relative * range : relative * 1.7e308;
        (rms ? o.rms_tolerance : o.tolerance) = bound;
        const auto r = compress_within(std::span<const double>(x), o);
        if (!std::isfinite(range)) {
          ASSERT_FALSE(r);  // a range beyond float64 is refused
          continue;
        }
        ASSERT_TRUE(r) << r.error().to_string();
        const auto y = decoded<double>(r->stream, x.size());
        double worst = 0;
        for (std::size_t i = 0; i < x.size(); ++i)
          if (std::isfinite(x[i])) worst = std::max(worst, std::abs(y[i] - x[i]));
        EXPECT_LE(worst, rms ? bound * std::sqrt(double(x.size())) : bound);
        EXPECT_LE(rms ? r->rms_error : r->max_error, bound);
      }
    }
  }
}

// A small valid stream to damage.
ByteBuffer sample_stream() {
  auto x = wave(3000, 5.0, 1.0, 8);
  x[100] = std::numeric_limits<double>::quiet_NaN();
  WithinOptions o;
  o.tolerance = 1e-3;
  return compress_within(std::span<const double>(x), o).value().stream;
}

TEST(Version2Reader, RefusesBadFieldsAndSectionsInTheirOwnWords) {
  const ByteBuffer good = sample_stream();
  std::vector<double> whole(3000);
  ASSERT_TRUE(decompress2_into(good, std::span<double>(whole)));
  auto with = [&](std::size_t at, std::vector<std::uint8_t> bytes) {
    ByteBuffer s = good;
    std::copy(bytes.begin(), bytes.end(), s.begin() + static_cast<std::ptrdiff_t>(at));
    return s;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto f64 = [](double v) {
    std::vector<std::uint8_t> b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
  };
  struct Case {
    const char* name;
    ByteBuffer stream;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"source", with(5, {10}), "Unknown source type 10"},
      {"integer source", with(5, {5}), "An integer source needs the prediction method"},
      {"flags", with(6, {1}), "Unknown stream flags 1"},
      {"method", with(7, {5}), "Unknown method 5"},
      {"predicted wavelet fields", with(7, {4}), "A predicted stream's levels, offset, mean and step"},
      {"no levels", with(8, {0}), "Levels must lie in 1..10"},
      {"no samples", with(16, {0, 0, 0, 0, 0, 0, 0, 0}), "Sample count must lie"},
      {"too many samples", with(16, {0, 0, 0, 0x80, 0, 0, 0, 0}), "Sample count must lie"},
      {"negative range", with(32, f64(-1.0)), "Invalid normalisation"},
      {"NaN offset", with(24, f64(nan)), "Invalid normalisation"},
      {"zero step", with(44, {0, 0, 0, 0}), "Invalid normalisation"},
      {"base coder", with(56, {2}), "Unknown coder for the coefficients"},
      {"short", ByteBuffer(good.begin(), good.begin() + 40), "at least 56 bytes"},
      {"cut in a section", ByteBuffer(good.begin(), good.end() - 3), "Section of"},
  };
  for (const auto& c : cases) {
    std::vector<double> out(3000);
    const auto r = decompress2_into(c.stream, std::span<double>(out));
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << c.name << ": " << r.error().to_string();
  }
}

TEST(Version2Reader, LevelsWhoseClampedSizesDoNotChainAreRefused) {
  // The lifting wavelets clamp a level's halves at their smallest: past the
  // levels a signal can hold, the halves outgrow their input. A reader
  // refuses such a count in its own words, as it refuses any other field.
  const std::vector<double> x = {1.0, 2.0, 3.0, 4.0};
  for (const auto& [method, levels] : {std::pair{CompressionMethod::Cdf97, 3}, {CompressionMethod::Cdf53, 3}}) {
    WithinOptions o;
    o.tolerance = 0.01;
    o.method = method;
    ByteBuffer s = compress_within(std::span<const double>(x), o).value().stream;
    s[8] = static_cast<std::uint8_t>(levels);
    seal_stream2(s);
    std::vector<double> out(4);
    const auto r = decompress2_into(s, std::span<double>(out));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TolvarineError::Kind::DecompressionFailed);
    EXPECT_NE(r.error().to_string().find("Too many levels: 3 levels can't rebuild"), std::string::npos)
        << r.error().to_string();
  }
}

TEST(Version2Reader, EveryChangedByteIsCaught) {
  // Any one byte changed is refused, the reserved ones (which a reader
  // otherwise ignores) too: they lie inside the checksum. No damage decodes
  // silently to other samples.
  const ByteBuffer good = sample_stream();
  std::vector<double> out(3000);
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (const std::uint8_t flip : {0x01, 0x80, 0xFF}) {
      ByteBuffer bad = good;
      bad[at] ^= flip;
      ASSERT_FALSE(decompress2_into(bad, std::span<double>(out))) << at << " ^ " << int(flip);
    }
  }
}

TEST(Version2Reader, AHugeDeclaredSignalBehindATinySectionIsRefusedBeforeMemoryIsReserved) {
  Header2 h;
  h.sample_count = kMaxSamples;
  h.levels = 2;
  ByteBuffer s(kHeaderSize2);
  h.write_to(std::span<std::uint8_t, kHeaderSize2>(s.data(), kHeaderSize2));
  // Part A's length (4), then two parts of four zero bytes each.
  const ByteBuffer base = {4, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(append_section(s, kSectionValues, base));
  ASSERT_TRUE(append_section(s, kSectionAbsent, {}));
  ASSERT_TRUE(append_section(s, kSectionAbsent, {}));
  seal_stream2(s);
  std::vector<float> out(16);
  // The output size is checked first; then the parts, before any allocation.
  auto r = decompress2_into(s, std::span<float>(out));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("Output holds 16 samples"), std::string::npos);
  store_le32(s.data() + 16, 16);
  seal_stream2(s);
  r = decompress2_into(s, std::span<float>(out));
  EXPECT_TRUE(r) << r.error().to_string();  // 16 samples fit in four zero bytes per part
  store_le32(s.data() + 16, 1u << 20);
  seal_stream2(s);
  std::vector<float> big(1u << 20);
  r = decompress2_into(s, std::span<float>(big));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("too short for"), std::string::npos);
}

TEST(Version2Reader, ExceptionsOutOfRangeOrOverlongAreRefused) {
  auto stream_with_exceptions = [](std::vector<std::uint8_t> section) {
    const std::vector<double> x = {1.0, 2.0, 3.0, 4.0};
    WithinOptions o;
    o.tolerance = 10.0;
    ByteBuffer s = compress_within(std::span<const double>(x), o).value().stream;
    // Replace the (absent) exceptions section, the last two bytes.
    s.resize(s.size() - 2);
    append_section(s, kSectionStored, section);
    seal_stream2(s);
    return s;
  };
  std::vector<std::uint8_t> one_nan = {1, 2, 0};  // one run: at 2, length 1
  const auto nan_bits = std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN());
  for (int i = 0; i < 8; ++i) one_nan.push_back(static_cast<std::uint8_t>(nan_bits >> (8 * i)));
  std::vector<double> out(4);
  ASSERT_TRUE(decompress2_into(stream_with_exceptions(one_nan), std::span<double>(out)));
  EXPECT_TRUE(std::isnan(out[2]) && !std::isnan(out[1]));
  auto past_end = one_nan;
  past_end[1] = 4;
  auto too_long = one_nan;
  too_long[2] = 2;  // positions 2..4 of 4
  auto too_many = one_nan;
  too_many[0] = 2;
  for (const auto& bad : {past_end, too_long, too_many}) {
    const auto r = decompress2_into(stream_with_exceptions(bad), std::span<double>(out));
    EXPECT_FALSE(r);
  }
}

std::vector<std::uint8_t> golden2(const std::string& name) {
  const std::string path = std::string(TOLVARINE_GOLDEN_DIR) + "/v2/" + name;
  std::vector<std::uint8_t> bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<std::uint8_t>(c));
    std::fclose(f);
  }
  EXPECT_FALSE(bytes.empty()) << path;
  return bytes;
}

TEST(Version2Reader, GoldenStreamsDecodeToTheirPinnedSamples) {
  const auto table = golden2("decoded-samples.sha256");
  std::string text(table.begin(), table.end());
  int streams = 0;
  for (std::size_t at = 0; at + 66 < text.size(); at = text.find('\n', at) + 1) {
    const std::string digest = text.substr(at, 64);
    const std::string name = text.substr(at + 66, text.find('\n', at) - at - 66);
    const auto stream = golden2(name);
    const auto info = stream_info(stream);
    ASSERT_TRUE(info) << name;
    const std::size_t count = info->channels * info->samples;
    std::vector<std::uint8_t> bytes;
    for (const unsigned threads : {1u, 2u}) {
      // Decoded to the recorded type; its little-endian bytes are hashed.
      auto decode_as = [&]<typename T>(T*) {
        std::vector<T> y(count);
        ASSERT_TRUE(decompress_window(stream, 0, info->samples, {}, std::span<T>(y), threads)) << name;
        bytes.assign(sizeof(T) * y.size(), 0);
        for (std::size_t i = 0; i < y.size(); ++i) {
          std::uint64_t v = 0;
          std::memcpy(&v, &y[i], sizeof(T));
          for (std::size_t b = 0; b < sizeof(T); ++b) bytes[sizeof(T) * i + b] = static_cast<std::uint8_t>(v >> (8 * b));
        }
      };
      with_source_type(info->source, decode_as, [&] { FAIL() << name << ": unknown source"; });
      EXPECT_EQ(test::sha256_hex(bytes), digest) << name << ", " << threads << " threads";
    }
    ++streams;
  }
  EXPECT_EQ(streams, 41);
}

}  // namespace
}  // namespace tolvarine
