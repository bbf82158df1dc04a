// Signals that once came back destroyed while reported as success, and the
// core's own checks of what it is given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "src/v1/arans.hpp"
#include "src/v1/compressor.hpp"
#include "src/v1/decompressor.hpp"
#include "src/v1/header.hpp"
#include "tests/cpp/test_util.hpp"
#include "wavelet/wavelet.hpp"

namespace tolvarine {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TolvarineHeader header_of(const ByteBuffer& s) { return TolvarineHeader::from_bytes(s).value(); }

using test::max_error;

std::vector<float> round_trip(const std::vector<float>& x, CompressionConfig config = {}) {
  auto s = compress(x, config);
  EXPECT_TRUE(s) << s.error().to_string();
  auto y = decompress(*s);
  EXPECT_TRUE(y) << y.error().to_string();
  return *y;
}

// A smooth trace with noise around `offset`, `amplitude` wide.
std::vector<float> trace(std::size_t n, double offset, double amplitude, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.02);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = static_cast<float>(offset + amplitude * (std::sin(0.01 * i) + 0.3 * std::sin(0.17 * i) + noise(rng)));
  return x;
}

TEST(Sanitise, ReplacementsStayInsideTheFiniteRange) {
  struct Case {
    const char* what;
    std::vector<float> x;
    float min, max;
    std::vector<float> replaced;  // the decoded value expected at each non-finite sample
  };
  const Case cases[] = {
      // Spans 0 and 1: the usual values, so such streams are unchanged.
      {"audio-like", {-1.0f, 1.0f, kNaN, kInf, -kInf}, -1.0f, 1.0f, {0.0f, 1.0f, 0.0f}},
      {"spans 0 only", {-0.5f, 0.5f, kNaN, kInf, -kInf}, -0.5f, 0.5f, {0.0f, 0.5f, 0.0f}},
      {"positive", {5.0f, 7.0f, kNaN, kInf, -kInf}, 5.0f, 7.0f, {5.0f, 7.0f, 5.0f}},
      {"negative", {-10.0f, -5.0f, kNaN, kInf, -kInf}, -10.0f, -5.0f, {-5.0f, -5.0f, -10.0f}},
      {"nothing finite", {kNaN, kNaN, kNaN, kInf, -kInf}, 0.0f, 1.0f, {0.0f, 1.0f, 0.0f}},
  };
  for (const auto& c : cases) {
    auto s = compress(c.x, {CompressionMethod::Cdf53, 12, CutoffLevel::Low, EntropyCoder::Arans}).value();
    const auto h = header_of(s);
    EXPECT_EQ(h.min, c.min) << c.what;
    EXPECT_EQ(h.max, c.max) << c.what;
    const auto y = decompress(s).value();
    const double tolerance = (c.max - c.min) * 1e-2;
    for (std::size_t k = 0; k < 3; ++k)
      EXPECT_NEAR(y[2 + k], c.replaced[k], tolerance) << c.what << " sample " << 2 + k;
  }
}

TEST(Sanitise, OneGapCostsTheOtherSamplesNothing) {
  // A pressure trace near 101325 Pa: a NaN used to stretch the range to 0.
  auto x = trace(4096, 101325.0, 40.0, 1);
  const double clean = max_error(x, round_trip(x));
  x[1000] = kNaN;
  x[3000] = kInf;
  const double gapped = max_error(x, round_trip(x));
  EXPECT_LT(clean, 0.2);
  EXPECT_LT(gapped, 2 * clean + 1e-3) << "clean " << clean;
}

TEST(Normalise, TinyRangesAreKept) {
  // A seismic trace in m/s spans a few micrometres per second.
  for (double amplitude : {2e-6, 1e-9, 1e-30}) {
    const auto x = trace(5000, 0.0, amplitude, 2);
    const float range = *std::max_element(x.begin(), x.end()) - *std::min_element(x.begin(), x.end());
    const auto y = round_trip(x);
    EXPECT_LE(max_error(x, y), range * 2e-3) << amplitude;
  }
  // The range of the old flat threshold and just above it are both normalised.
  for (float r : {1e-5f, 1e-6f}) {
    const std::vector<float> x = {0.0f, r, 0.0f, r / 2};
    EXPECT_NE(header_of(compress(x, {}).value()).mean, 0.0f) << r;
  }
  // A subnormal range has no float32 reciprocal: flat, decodes to min.
  const float tiny = std::numeric_limits<float>::denorm_min() * 3;
  const std::vector<float> subnormal = {0.0f, tiny, 0.0f};
  auto s = compress(subnormal, {}).value();
  EXPECT_EQ(header_of(s).mean, 0.0f);
  const auto flat = decompress(s).value();
  for (float v : flat) EXPECT_EQ(v, 0.0f);
}

TEST(Quantise, ClampingCoarseLevelsGiveWayToFewerLevels) {
  struct Case {
    const char* what;
    CompressionMethod method;
    std::size_t n;
    bool clamps;  // at scale 12 with the full level count
  };
  const Case cases[] = {
      {"step, cdf97", CompressionMethod::Cdf97, 2560, true},
      {"step, db4", CompressionMethod::Db4, 1 << 16, true},
      {"step, sym4", CompressionMethod::Sym4, 1 << 16, true},
      {"step, cdf53 (no gain, never clamps)", CompressionMethod::Cdf53, 1 << 16, false},
  };
  for (const auto& c : cases) {
    std::vector<float> x(c.n, 0.0f);
    std::fill(x.begin() + static_cast<std::ptrdiff_t>(c.n / 2), x.end(), 1.0f);
    auto s = compress(x, {c.method, 12, CutoffLevel::Low, EntropyCoder::Arans}).value();
    const auto y = decompress(s).value();
    EXPECT_LE(max_error(x, y), 2e-3) << c.what << ", levels " << int(header_of(s).levels);
    // At a coarser scale nothing clamps and the full level count stays.
    auto coarse = compress(x, {c.method, 8, CutoffLevel::Low, EntropyCoder::Arans}).value();
    EXPECT_EQ(header_of(coarse).levels, choose_levels(c.n, make_wavelet(c.method)->min_length())) << c.what;
    if (c.clamps) {
      EXPECT_LT(header_of(s).levels, header_of(coarse).levels) << c.what;
    } else {
      EXPECT_EQ(header_of(s).levels, header_of(coarse).levels) << c.what;
    }
  }
}

TEST(Config, CheckedOnceInTheCore) {
  const std::vector<float> x = trace(100, 0, 1, 3);
  const CompressionConfig bad[] = {
      {CompressionMethod::Cdf97, 5, CutoffLevel::Low, EntropyCoder::Auto},
      {CompressionMethod::Cdf97, 13, CutoffLevel::Low, EntropyCoder::Auto},
      {CompressionMethod::Cdf97, 255, CutoffLevel::High, EntropyCoder::Auto},
      {static_cast<CompressionMethod>(4), 11, CutoffLevel::Low, EntropyCoder::Auto},
      {CompressionMethod::Cdf97, 11, static_cast<CutoffLevel>(3), EntropyCoder::Auto},
      {CompressionMethod::Cdf97, 11, CutoffLevel::Low, static_cast<EntropyCoder>(3)},
  };
  for (const auto& c : bad) {
    auto r = compress(x, c);
    ASSERT_FALSE(r) << int(c.scale);
    EXPECT_EQ(r.error().kind(), TolvarineError::Kind::UnsupportedConfiguration) << r.error().to_string();
  }
  EXPECT_EQ(compress(x, {CompressionMethod::Cdf97, 13, CutoffLevel::Low, EntropyCoder::Auto}).error().to_string(),
            "Unsupported compression configuration 'Scale must be between 6 and 12, but it was 13'");
}

TEST(Decompress, OverflowingSamplesStayFinite) {
  // min and max near the float32 limits: undoing the normalisation overflows
  // for samples pushed past min by the quantisation error.
  std::vector<float> x(32, 0.0f);
  for (std::size_t i = 0; i < x.size(); i += 3) x[i] = -3.4e38f;
  for (auto method : {CompressionMethod::Cdf53, CompressionMethod::Cdf97, CompressionMethod::Db4}) {
    for (std::uint8_t scale : {6, 9, 12}) {
      auto s = compress(x, {method, scale, CutoffLevel::Low, EntropyCoder::Arans}).value();
      const auto y = decompress(s).value();
      for (float v : y) ASSERT_TRUE(std::isfinite(v)) << int(method) << " " << int(scale);
    }
  }
}

TEST(Decompress, CraftedPayloadCostsNoMoreThanTheDeclaredSignal) {
  // A long valid rANS payload behind a header that declares one sample: only
  // the values one sample needs are decoded, so damage to the rest of both
  // planes (which a full decode would meet) changes nothing.
  const auto long_signal = trace(1 << 20, 0, 1, 4);
  auto s = test::to_vec(compress(long_signal, {}).value());
  store_le32(&s[16], 1);  // sample_count
  s[12] = 1;              // levels
  const auto y = decompress(s);
  ASSERT_TRUE(y) << y.error().to_string();
  EXPECT_EQ(y->size(), 1u);
  // Each plane's words are read from its start: damage all but its first 64 bytes.
  auto damaged = s;
  std::uint64_t cursor = kHeaderSize + 2;
  ASSERT_TRUE(rv(damaged, cursor));
  const std::uint64_t len0 = rv(damaged, cursor).value();
  for (std::size_t i = cursor + 64; i < damaged.size(); i += 7) {
    if (i < cursor + len0 || i >= cursor + len0 + 64) damaged[i] ^= 0x5A;
  }
  EXPECT_EQ(decompress(damaged).value(), *y);
  EXPECT_FALSE(decode_stream(std::span(damaged).subspan(kHeaderSize)));  // a full decode fails

  // Damage past what the header needs is not looked at; damage inside is.
  const auto x = trace(4000, 0, 1, 5);
  const auto stream = compress(x, {}).value();
  auto payload = test::to_vec(std::span(stream).subspan(kHeaderSize));
  const auto full = decode_stream(payload).value();
  const auto cut = std::vector<std::uint8_t>(payload.begin(), payload.end() - 40);
  EXPECT_FALSE(decode_stream(cut));
  const auto head = decode_stream(cut, 100);
  ASSERT_TRUE(head);
  EXPECT_EQ(test::to_vec(*head), std::vector<std::uint8_t>(full.begin(), full.begin() + 200));
}

TEST(AransStream, DecodesAtMostWhatIsAskedFor) {
  // An odd input: its tail byte counts only when every pair is decoded.
  auto input = test::laplacian_coefficients(5000, 3.0, 8);
  input.push_back(0x42);
  const auto enc = test::encoded(input);
  for (std::uint64_t limit : {0ull, 1ull, 4999ull, 5000ull, 5001ull, ~0ull}) {
    const auto r = decode_stream(enc, limit).value();
    const std::size_t pairs = static_cast<std::size_t>(std::min<std::uint64_t>(limit, 5000));
    std::vector<std::uint8_t> expected(input.begin(), input.begin() + 2 * static_cast<std::ptrdiff_t>(pairs));
    if (limit >= 5000) expected.push_back(0x42);
    EXPECT_EQ(test::to_vec(r), expected) << limit;
  }
  // Raw streams of up to 5 bytes are cut the same way (found by the fuzzer).
  EXPECT_EQ(test::to_vec(decode_stream(test::bytes({0, 5, 0xDC, 0xFF}), 0).value()), test::bytes({}));
  EXPECT_EQ(test::to_vec(decode_stream(test::bytes({1, 2, 3, 4, 5}), 1).value()), test::bytes({1, 2}));
  EXPECT_EQ(test::to_vec(decode_stream(test::bytes({1, 2, 3, 4, 5}), 2).value()), test::bytes({1, 2, 3, 4, 5}));
  // A 72-byte stream declaring 2^28 pairs stays instant whatever is asked.
  auto s = test::bytes({0, 8, 0x80, 0x80, 0x80, 0x80, 0x01, 0x20});
  s.resize(72, 0x11);
  EXPECT_FALSE(decode_stream(s));
  EXPECT_EQ(decode_stream(s, 3).value().size(), 6u);
}

}  // namespace
}  // namespace tolvarine

namespace tolvarine {
namespace {

TEST(Decompress, IntoCallerBuffers) {
  for (std::size_t n : {1u, 3u, 1001u, 70000u}) {
    const auto x = trace(n, 5.0, 2.0, static_cast<std::uint32_t>(n));
    for (auto method : {CompressionMethod::Cdf97, CompressionMethod::Sym4}) {
      const auto s = compress(x, {method, 11, CutoffLevel::Low, EntropyCoder::Arans}).value();
      const auto expected = decompress(s).value();
      std::vector<float> f(n, -1.0f);
      std::vector<double> d(n, -1.0);
      ASSERT_TRUE(decompress_into(s, std::span<float>(f), 2));
      ASSERT_TRUE(decompress_into(s, std::span<double>(d)));
      EXPECT_EQ(f, expected);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(d[i], double(expected[i]));
      std::vector<float> wrong(n + 1);
      EXPECT_EQ(decompress_into(s, std::span<float>(wrong)).error().to_string(),
                "Can't decompress data, reason: Output holds " + std::to_string(n + 1) +
                    " samples, but the stream has " + std::to_string(n));
    }
  }
}

}  // namespace
}  // namespace tolvarine
