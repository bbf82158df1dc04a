/*
 * Tests one-level and multi-level wavelet transforms for two lifting methods (Cdf53, Cdf97) and
 * two eight-tap filter banks (Db4, Sym4). The early cases pin band sizes, constants, taps and
 * small worked signals. Later ones chain decompose into reconstruct and check the error text for
 * sizes that do not fit. The kernel tests at the end run portable and vectorised kernels on the
 * same input and demand identical bits, not merely close values. Signals come from fixed seeds,
 * usually tied to the length, so a failure message that names the length is enough to rebuild its
 * input.
 */
#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include <cmath>
#include <random>

#include "wavelet/filter_bank.hpp"
#include "tests/cpp/test_util.hpp"
#include "wavelet/kernels.hpp"
#include "wavelet/lifting.hpp"
#include "wavelet/wavelet.hpp"

namespace tolvarine {
namespace {

using K = WaveletError::Kind;
using test::kMethods;

// The seed alone decides the sequence for a given standard library, so two calls with the same n
// and seed return the same signal. Values lie between -1 and 1, which is what gives the absolute
// tolerances in the round-trip tests their meaning.
std::vector<float> random_signal(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (auto& v : x) v = u(rng);
  return x;
}

// Comparing bit patterns is stricter than comparing floats: +0 and -0 differ here although they
// compare equal as floats, and a NaN matches a NaN with the same bits although NaN never equals
// itself.
std::vector<std::uint32_t> bits(const std::vector<float>& v) {
  std::vector<std::uint32_t> out;
  for (float f : v) out.push_back(std::bit_cast<std::uint32_t>(f));
  return out;
}

TEST(Wavelet, LevelSizes) {
  // Index m is the input length and each pair is approximation, then details. Below the shortest
  // lifting level the sizes stop shrinking: Cdf53 reports {2, 1} for 0 to 3, and Cdf97 reports {2,
  // 2} for 0 to 4. The filter banks have no such floor and follow (m + 7) / 2 rounded down, so m =
  // 0 gives 3 and m = 5 gives 6.
  const std::vector<std::pair<std::size_t, std::size_t>> cdf53 = {{2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 2}, {3, 2}};
  const std::vector<std::pair<std::size_t, std::size_t>> cdf97 = {{2, 2}, {2, 2}, {2, 2}, {2, 2}, {2, 2}, {3, 2}};
  const std::vector<std::pair<std::size_t, std::size_t>> fb = {{3, 3}, {4, 4}, {4, 4}, {5, 5}, {5, 5}, {6, 6}};
  for (std::size_t m = 0; m <= 5; ++m) {
    EXPECT_EQ(make_wavelet(CompressionMethod::Cdf53)->level_sizes(m), (LevelSizes{cdf53[m].first, cdf53[m].second}));
    EXPECT_EQ(make_wavelet(CompressionMethod::Cdf97)->level_sizes(m), (LevelSizes{cdf97[m].first, cdf97[m].second}));
    EXPECT_EQ(make_wavelet(CompressionMethod::Db4)->level_sizes(m), (LevelSizes{fb[m].first, fb[m].second}));
    EXPECT_EQ(make_wavelet(CompressionMethod::Sym4)->level_sizes(m), (LevelSizes{fb[m].first, fb[m].second}));
  }
  const auto signal = random_signal(1024, 1);
  // Lifting halves the length at each level, while a filter bank adds its overlap every time: 1024
  // gives (1024 + 7) / 2 = 515, then (515 + 7) / 2 = 261, and so on down to 10. That is why the
  // Db4 bands stay longer than the Cdf97 ones.
  const std::pair<CompressionMethod, std::vector<std::size_t>> expected[] = {
      {CompressionMethod::Cdf97, {512, 256, 128, 64, 32, 16, 8, 4}},
      {CompressionMethod::Db4, {515, 261, 134, 70, 38, 22, 14, 10}},
  };
  for (const auto& [method, sizes] : expected) {
    auto d = make_wavelet(method)->decompose(signal, 8);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
      EXPECT_EQ((*d)[i].approximation.size(), sizes[i]);
      EXPECT_EQ((*d)[i].details.size(), sizes[i]);
    }
  }
}

// For the lifting methods this limit is higher than what a single level accepts: Cdf53 reports 6
// but transforms 3 samples, and Cdf97 reports 10 but transforms 4. For the filter banks both
// limits are 8.
TEST(Wavelet, MinLengths) {
  EXPECT_EQ(make_wavelet(CompressionMethod::Cdf53)->min_length(), 6u);
  EXPECT_EQ(make_wavelet(CompressionMethod::Cdf97)->min_length(), 10u);
  EXPECT_EQ(make_wavelet(CompressionMethod::Db4)->min_length(), 8u);
  EXPECT_EQ(make_wavelet(CompressionMethod::Sym4)->min_length(), 8u);
}

TEST(Cdf53, WorkedExamples) {
  Cdf53Wavelet w;
  std::vector<float> a(2), d(2);
  // Each detail is an odd sample minus the mean of its even neighbours: 2 - (1 + 3) / 2 = 0. The
  // last one has no right neighbour and uses 3 twice: 4 - 3 = 1. Each approximation then adds a
  // quarter of the two details beside it: 3 + (0 + 1) / 4 = 3.25. The first counts its only detail
  // twice, so it stays 1.
  ASSERT_TRUE(w.forward_level(std::vector<float>{1, 2, 3, 4}, a, d));
  EXPECT_EQ(d, (std::vector<float>{0, 1}));
  EXPECT_EQ(a, (std::vector<float>{1, 3.25f}));
  std::vector<float> d1(1);
  // With an odd length it is the last even sample that lacks a right neighbour. It counts the
  // detail 0 twice and stays 3. All these values are exact in binary, so plain equality is valid.
  ASSERT_TRUE(w.forward_level(std::vector<float>{1, 2, 3}, a, d1));
  EXPECT_EQ(d1, (std::vector<float>{0}));
  EXPECT_EQ(a, (std::vector<float>{1, 3}));
  std::vector<float> y(3);
  ASSERT_TRUE(w.inverse_level(a, d1, y));
  EXPECT_EQ(y, (std::vector<float>{1, 2, 3}));
}

TEST(Lifting, ConstantAndZeroSignals) {
  Cdf53Wavelet w53;
  // The odd length 37 splits into 19 approximations and 18 details. The mean of two equal
  // neighbours is exact, so each detail is exactly 0 and the update then leaves the approximations
  // at 2.75 without rounding.
  const std::vector<float> c(37, 2.75f);
  std::vector<float> a(19), d(18);
  ASSERT_TRUE(w53.forward_level(c, a, d));
  for (float v : d) EXPECT_EQ(v, 0.0f);
  for (float v : a) EXPECT_EQ(v, 2.75f);
  for (auto method : kMethods) {
    const std::vector<float> zero(100, 0.0f);
    auto dec = make_wavelet(method)->decompose(zero, 3);
    ASSERT_TRUE(dec);
    for (const auto& level : *dec) {
      for (float v : level.approximation) EXPECT_EQ(v, 0.0f);
      for (float v : level.details) EXPECT_EQ(v, 0.0f);
    }
  }
}

TEST(Cdf97, Constants) {
  using C = Cdf97Constants;
  // Each is the binary32 nearest to the exact constant. delta sits close to
  // a rounding boundary: its 8-digit form rounds to the other neighbour.
  EXPECT_EQ(C::delta, static_cast<float>(0.4435068520439711));
  // Guards against shortening the literal: the 8-digit decimal would still look right, but it
  // yields a different float and so different output bits.
  EXPECT_NE(C::delta, static_cast<float>(0.44350685));
  EXPECT_NEAR(C::alpha, -1.5861343f, 1e-7);
  EXPECT_NEAR(C::beta, -0.0529801f, 1e-7);
  EXPECT_NEAR(C::gamma, 0.8829111f, 1e-7);
  EXPECT_NEAR(C::k, 1.1496044f, 1e-7);
  // K' is the float nearest to the exact 1/K.
  const double exact_inv = 1.0 / 1.149604398860241;
  EXPECT_EQ(C::k_inv, static_cast<float>(exact_inv));
  // The neighbouring floats on both sides must be farther from the exact value. The differences
  // are taken in double because exact_inv is a double; in float, the gaps being compared would be
  // lost to rounding.
  const float below = std::nextafter(C::k_inv, 0.0f), above = std::nextafter(C::k_inv, 2.0f);
  EXPECT_LT(std::abs(C::k_inv - exact_inv), std::abs(below - exact_inv));
  EXPECT_LT(std::abs(C::k_inv - exact_inv), std::abs(above - exact_inv));
}

TEST(Cdf97, SkippedRunOfUpdateSteps) {
  // a = 0, d = 1, c = 1: an updated position becomes 2, a skipped one stays 0.
  const std::pair<std::size_t, std::pair<std::size_t, std::size_t>> cases[] = {
      {31, {0, 0}}, {32, {1, 14}}, {33, {1, 15}}, {34, {1, 15}}, {35, {0, 0}}, {64, {17, 30}},
      {1024, {497, 510}}, {1025, {497, 511}}, {1026, {497, 511}}, {1027, {0, 0}}, {4, {0, 0}}};
  for (const auto& [m, run] : cases) {
    const std::size_t na = (m + 1) / 2, nd = m / 2;
    std::vector<float> a(na, 0.0f), d(nd, 1.0f);
    scalar::update_step(a.data(), na, d.data(), nd, 1.0f);
    for (std::size_t i = 0; i < na; ++i) {
      // An updated position gets 0 + 1 * (1 + 1) = 2, including at the edges, where one detail is
      // counted twice. Testing run.second against 0 keeps a {0, 0} entry from marking index 0 as
      // skipped.
      const bool skipped = run.second != 0 && i >= run.first && i <= run.second;
      EXPECT_EQ(a[i], skipped ? 0.0f : 2.0f) << "m=" << m << " i=" << i;
    }
  }
}

TEST(Lifting, ForwardInverseRoundTripOneLevel) {
  for (auto method : {CompressionMethod::Cdf53, CompressionMethod::Cdf97}) {
    auto w = make_wavelet(method);
    // The shortest length that one level accepts, so the loop covers the edge handling at its
    // tightest as well as odd and even lengths up to 200.
    const std::size_t s = method == CompressionMethod::Cdf53 ? 3 : 4;
    for (std::size_t m = s; m <= 200; ++m) {
      const auto x = random_signal(m, static_cast<std::uint32_t>(m));
      std::vector<float> a((m + 1) / 2), d(m / 2), y(m);
      ASSERT_TRUE(w->forward_level(x, a, d));
      ASSERT_TRUE(w->inverse_level(a, d, y));
      for (std::size_t i = 0; i < m; ++i) EXPECT_NEAR(y[i], x[i], 2e-6) << m << " " << i;
    }
  }
}

TEST(Lifting, Cdf97ShortestLevel) {
  // m = 4: na = nd = 2, the last detail uses a[1] twice.
  Cdf97Wavelet w;
  std::vector<float> a(2), d(2), y(4);
  const std::vector<float> x = {0.5f, -0.25f, 1.0f, 0.125f};
  ASSERT_TRUE(w.forward_level(x, a, d));
  using C = Cdf97Constants;
  // Repeats the lifting steps that lead to d[1] in their order: predict both details with alpha,
  // update a[1] with beta, then correct the detail with gamma. std::fma rounds once per step. A
  // separate multiply and add could round differently and break the exact comparison below.
  const float d1 = std::fma(x[2] + x[2], C::alpha, x[3]);
  const float d0 = std::fma(x[0] + x[2], C::alpha, x[1]);
  const float a1 = std::fma(d0 + d1, C::beta, x[2]);
  const float d1b = std::fma(a1 + a1, C::gamma, d1);
  EXPECT_EQ(d[1], d1b * C::k_inv - 0.0f);  // no further update touches d
  ASSERT_TRUE(w.inverse_level(a, d, y));
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(y[i], x[i], 1e-6);
}

// The taps as published (FORMAT.md), each rounded once to binary32.
constexpr double kDb4Taps[8] = {0.23037781330885523, 0.7148465705525415, 0.6308807679295904,
                                -0.02798376941698385, -0.18703481171888114, 0.030841381835986965,
                                0.032883011666982945, -0.010597401784997278};
constexpr double kSym4Taps[8] = {0.0322231006040427, -0.012603967262037833, -0.09921954357684722,
                                 0.29785779560527736, 0.8037387518059161, 0.49761866763201545,
                                 -0.02963552764599851, -0.07576571478927333};

float low_tap(const double (&taps)[8], int k) { return static_cast<float>(taps[k]); }
// The high-pass filter is the low-pass one reversed with alternating signs: index 0 is +taps[7],
// index 1 is -taps[6], and index 7 is -taps[0]. Rounding happens in low_tap before the sign is
// applied, so both filters hold the same magnitudes bit for bit.
float high_tap(const double (&taps)[8], int k) { return (k % 2 ? -1.0f : 1.0f) * low_tap(taps, 7 - k); }

TEST(FilterBank, Taps) {
  const auto db = FilterBankWavelet::daubechies4();
  const auto sym = FilterBankWavelet::symlet4();
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(db.low_pass()[k], low_tap(kDb4Taps, k)) << k;
    EXPECT_EQ(db.high_pass()[k], high_tap(kDb4Taps, k)) << k;
    EXPECT_EQ(sym.low_pass()[k], low_tap(kSym4Taps, k)) << k;
    EXPECT_EQ(sym.high_pass()[k], high_tap(kSym4Taps, k)) << k;
  }
  // The published taps are an orthonormal filter: sum sqrt(2), energy 1.
  for (const auto* taps : {&kDb4Taps, &kSym4Taps}) {
    // The sum is what scales a constant signal by sqrt(2) in the approximations; unit energy is
    // one of the conditions for the inverse to use the same taps. Both sums are taken over the
    // double literals, hence the tight tolerance.
    double sum = 0, squares = 0;
    for (double t : *taps) sum += t, squares += t * t;
    EXPECT_NEAR(sum, std::sqrt(2.0), 1e-9);
    EXPECT_NEAR(squares, 1.0, 1e-9);
  }
}

TEST(FilterBank, ImpulseAndConstant) {
  const auto db = FilterBankWavelet::daubechies4();
  std::vector<float> x(16, 0.0f);
  x[0] = 1.0f;
  std::vector<float> a(11), d(11);
  ASSERT_TRUE(db.forward_level(x, a, d));
  // An impulse at 0 gives back the taps that meet it, in the published order.
  for (std::size_t o = 0; o < 11; ++o) {
    float ea = 0, ed = 0;
    // Picks the tap that lands on the impulse, or -1 if none does. Outputs 0 to 3 meet taps 6, 4,
    // 2 and 0, outputs 4 to 7 meet nothing, and outputs 8 to 10 meet taps 6, 4 and 2 again. With
    // 16 samples, output o + 8 repeats output o, as if the signal wrapped around.
    const int k = o <= 3 ? 6 - 2 * static_cast<int>(o) : o >= 8 ? 22 - 2 * static_cast<int>(o) : -1;
    if (k >= 0) ea = low_tap(kDb4Taps, k), ed = high_tap(kDb4Taps, k);
    EXPECT_EQ(a[o], ea) << o;
    EXPECT_EQ(d[o], ed) << o;
  }
  // 20 samples give (20 + 7) / 2 = 13 outputs. The low-pass taps sum to sqrt(2), so each
  // approximation is near 4.2426, and the high-pass taps sum to about 0. Rounding in the taps and
  // sums calls for a tolerance here, unlike the impulse, which meets one tap at a time.
  std::vector<float> c(20, 3.0f), ca(13), cd(13);
  ASSERT_TRUE(db.forward_level(c, ca, cd));
  for (std::size_t o = 0; o < 13; ++o) {
    EXPECT_NEAR(ca[o], 1.4142135f * 3.0f, 1e-5);
    EXPECT_NEAR(cd[o], 0.0f, 1e-6);
  }
}

TEST(FilterBank, SizesAndPerfectReconstruction) {
  for (const auto& w : {FilterBankWavelet::daubechies4(), FilterBankWavelet::symlet4()}) {
    for (std::size_t n : {8u, 9u, 31u}) {
      // n samples give floor((n + 7) / 2) of each; those give 2 * that - 6
      // samples back, the input (an odd one is followed by one more value).
      const auto x = random_signal(n, static_cast<std::uint32_t>(n));
      const std::size_t half = (n + 7) / 2;
      // For n = 9, half is 8 and the inverse writes 10 samples. Only the first 9 are compared
      // below, because the tenth is not part of the input.
      std::vector<float> a(half), d(half), y(2 * half - 6);
      ASSERT_TRUE(w.forward_level(x, a, d)) << n;
      ASSERT_TRUE(w.inverse_level(a, d, y)) << n;
      ASSERT_EQ(y.size(), n + n % 2);
      for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(y[i], x[i], 1e-5) << n << " " << i;
    }
  }
}

TEST(Wavelet, Errors) {
  // Reads the error without checking that there is one, so it is meant for results that are
  // expected to have failed.
  auto text = [](const auto& r) { return r.error().to_string(); };
  Cdf97Wavelet w97;
  Cdf53Wavelet w53;
  const auto db = FilterBankWavelet::daubechies4();
  // Each buffer is named after its role and length, so the size that breaks a rule can be read off
  // the call.
  std::vector<float> a2(2), d1(1), d2(2), a3(3), y3(3), y4(4), y5(5);
  EXPECT_EQ(text(w97.forward_level(random_signal(3, 1), a2, d1)), "Input size 3 can't be less than 4");
  EXPECT_EQ(text(w53.forward_level(random_signal(2, 1), a2, d1)), "Input size 2 can't be less than 3");
  EXPECT_EQ(text(w97.forward_level(random_signal(4, 1), a3, d2)), "Approximate size 3 does not match required size 2");
  EXPECT_EQ(text(w97.forward_level(random_signal(4, 1), a2, d1)), "Details size 1 does not match required size 2");
  EXPECT_EQ(text(w97.inverse_level(a2, d2, y5)), "Output size should be 4, but it was 5");
  // Both bands have the wrong size here, and the expected text shows that the approximation is
  // reported first. The output length 4 equals 3 + 1, so it is not what fails.
  EXPECT_EQ(text(w97.inverse_level(a3, d1, y4)), "Approximate size 3 does not match required size 2");
  EXPECT_EQ(text(w97.inverse_level(a2, d1, y3)), "Details size 1 does not match required size 2");
  EXPECT_TRUE(w53.inverse_level(a2, d1, y3));
  std::vector<float> a7(7), d7(7), a6(6), a5(5), d4(4), y8(8), y9(9);
  EXPECT_EQ(text(db.forward_level(random_signal(7, 1), a7, d7)), "Input size 7 can't be less than 8");
  EXPECT_EQ(text(db.forward_level(random_signal(8, 1), a6, d7)),
            "Approximation and details expected to be half of original signal length but it was 6");
  EXPECT_EQ(text(db.forward_level(random_signal(8, 1), a7, d4)),
            "Approximation and details expected to be half of original signal length but it was 4");
  EXPECT_EQ(text(db.inverse_level(a5, d4, y8)), "Approx and details must match, but they don't 5x4");
  EXPECT_EQ(text(db.inverse_level(a7, d7, y9)), "Output size should be 8, but it was 9");

  // Multi-level failures.
  EXPECT_EQ(text(w53.decompose(random_signal(2, 1), 1)), "Buffer was too small for provided level");
  EXPECT_EQ(text(w97.decompose(random_signal(3, 1), 1)), "Buffer was too small for provided level");
  // One level on 7 samples gives the single-level message, whereas the lifting methods report a
  // too-short input with the multi-level one.
  EXPECT_EQ(text(db.decompose(random_signal(7, 1), 1)), "Input size 7 can't be less than 8");
  EXPECT_EQ(text(db.decompose(random_signal(7, 1), 2)), "Buffer was too small for provided level");
  // 9 samples shrink to 8 and then to 7, so a third level would start below the 8 samples it
  // needs. Two levels still fit, as the next line checks.
  EXPECT_EQ(text(db.decompose(random_signal(9, 1), 3)), "Buffer was too small for provided level");
  EXPECT_TRUE(db.decompose(random_signal(9, 1), 2));
  EXPECT_EQ(text(w97.reconstruct(a2, {})), "Zero sized input is not supported");
  EXPECT_EQ((WaveletError{K::AllocationFailed, 400}).to_string(), "Cannot allocate 400 bytes to vector");

  // Sizes from a header whose counts do not fit together.
  auto mismatch = [](CompressionMethod method, std::size_t m, std::size_t levels) {
    auto w = make_wavelet(method);
    std::vector<std::vector<float>> details;
    std::size_t len = m, approx = 0;
    // Walks down the levels as decompose would, but without its length check, so it can produce a
    // set of band sizes that no valid signal has. Only the sizes matter, so the bands hold zeros.
    for (std::size_t i = 0; i < levels; ++i) {
      const auto s = w->level_sizes(len);
      details.emplace_back(s.details, 0.0f);
      approx = s.approximation;
      len = s.approximation;
    }
    std::vector<std::span<const float>> views(details.begin(), details.end());
    return w->reconstruct(std::vector<float>(approx, 0.0f), views);
  };
  // Starting at 10, the levels give details of 5, 2 and 2 and a last approximation of 2, because
  // Cdf97 does not go below {2, 2}. Going back, 2 + 2 = 4 samples meet 2 details. That makes a
  // level of 6, which needs 3 approximations, not 4.
  EXPECT_EQ(text(mismatch(CompressionMethod::Cdf97, 10, 3)), "Approximate size 4 does not match required size 3");
  EXPECT_EQ(text(mismatch(CompressionMethod::Cdf53, 6, 3)), "Approximate size 3 does not match required size 2");
  // Here the sizes also disagree, yet reconstruction has to succeed: 7 and 7 give back 8 samples
  // while the next detail band has 7. A filter-bank level can return one surplus sample, and the
  // multi-level path has to cope with it.
  EXPECT_TRUE(mismatch(CompressionMethod::Db4, 9, 5));
}

TEST(Wavelet, DecomposeLevelCounts) {
  auto w = make_wavelet(CompressionMethod::Cdf97);
  // Asking for 0 levels still yields one level rather than an empty result or an error.
  auto one = w->decompose(random_signal(50, 2), 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  auto four = w->decompose(random_signal(60, 2), 4);
  ASSERT_TRUE(four);
  const std::size_t approx[] = {30, 15, 8, 4};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*four)[i].approximation.size(), approx[i]);
}

TEST(Wavelet, DecomposeReconstructRoundTripsAndPacksTheSameBits) {
  std::vector<std::size_t> lengths;
  for (std::size_t m = 1; m <= 300; ++m) lengths.push_back(m);
  for (std::size_t m : {1023u, 1024u, 1025u, 4097u, 65536u + 33u}) lengths.push_back(m);
  for (auto method : kMethods) {
    auto w = make_wavelet(method);
    const bool fb = method == CompressionMethod::Db4 || method == CompressionMethod::Sym4;
    for (std::size_t m : lengths) {
      // Besides skipping inputs that are too short, this keeps the ratio below at 1 or more, so
      // the logarithm is not negative when it is cast to an unsigned type.
      if (m < w->min_length()) continue;
      // The number of halvings that keeps m at or above the minimum length, held between 1 and 8.
      // For Cdf97, m = 300 gives log2(30) = 4.9, cut to 4; m = 10 gives 0, raised to 1; m = 65569
      // gives 12, lowered to 8.
      const std::size_t levels = std::min<std::size_t>(8, std::max<std::size_t>(1, static_cast<std::size_t>(std::log2(double(m) / w->min_length()))));
      const auto x = random_signal(m, static_cast<std::uint32_t>(m * 7));
      auto dec = w->decompose(x, levels);
      ASSERT_TRUE(dec) << m;
      // Packed: the coarsest approximation, then the details finest first,
      // the very bits of the levels one by one.
      std::vector<float> expected(dec->back().approximation);
      for (const auto& level : *dec) expected.insert(expected.end(), level.details.begin(), level.details.end());
      std::vector<float> packed(expected.size());
      ASSERT_TRUE(w->decompose_packed(x, levels, packed)) << m;
      EXPECT_EQ(bits(packed), bits(expected)) << "method " << int(method) << " m=" << m;
      // One element too many must be refused: the packed buffer has to match the total exactly,
      // not merely be large enough.
      std::vector<float> longer(expected.size() + 1);
      const auto wrong = w->decompose_packed(x, levels, longer);
      ASSERT_FALSE(wrong);
      EXPECT_EQ(wrong.error().kind, K::OutputSizeMismatch);
      std::vector<std::span<const float>> details;
      for (const auto& level : *dec) details.emplace_back(level.details);
      auto y = w->reconstruct(dec->back().approximation, details);
      ASSERT_TRUE(y) << m;
      // An odd length comes back one sample longer from a filter bank, because its inverse always
      // writes an even count, 2 * n - 6. The error loop below therefore stops at m.
      EXPECT_EQ(y->size(), fb && m % 2 ? m + 1 : m);
      double worst = 0;
      for (std::size_t i = 0; i < m; ++i) worst = std::max(worst, double(std::abs((*y)[i] - x[i])));
      EXPECT_LT(worst, 1e-5) << "method " << int(method) << " m=" << m;
    }
  }
}

// The vectorised kernels must give the scalar bits exactly.
// The test command runs the whole suite a second time with the switch set;
// this proves that run really went through the portable kernels.
TEST(Kernels, SwitchForcesThePortableKernels) {
  // Compares addresses, not results: the active table must be the very object that the choice
  // names. A null vector_kernels() also has to lead to the portable table.
  if (scalar_kernels_forced() || !vector_kernels()) {
    EXPECT_EQ(&active_kernels(), &scalar_kernels());
  } else {
    EXPECT_EQ(&active_kernels(), vector_kernels());
  }
}

TEST(Kernels, FmaClampMatchesScalarBits) {
  const LevelKernels* vec = vector_kernels();
  if (!vec) GTEST_SKIP() << "no vectorised kernels on this machine";
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const float big = std::numeric_limits<float>::max();
  // Lengths 7, 8 and 9 sit around a block of eight, 0 and 1 test inputs with no full block, and
  // the larger ones mix many blocks with a remainder.
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 31u, 1000u, 4099u}) {
    std::vector<float> x(n);
    for (auto& v : x) v = u(rng);
    // A NaN and an exact 1.0, which the half-open random range normally leaves out, are placed by
    // hand so that special and boundary values are compared too. The guard makes sure index 5
    // exists.
    if (n > 5) x[3] = std::numeric_limits<float>::quiet_NaN(), x[5] = 1.0f;
    struct P {
      float add, mul, offset;
    };
    for (const P p : {P{0.25f, 3.7f, -1.5f}, P{0.5f, big, -big / 2}, P{-0.5f, big, big / 4}, P{1e-3f, 1e-7f, 101325.0f}}) {
      for (bool clamp : {false, true}) {
        std::vector<float> a(n), b(n);
        scalar_kernels().fma_clamp(x.data(), n, p.add, p.mul, p.offset, clamp, a.data());
        vec->fma_clamp(x.data(), n, p.add, p.mul, p.offset, clamp, b.data());
        for (std::size_t i = 0; i < n; ++i)
          ASSERT_EQ(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(b[i])) << n << " " << i;
      }
    }
  }
}

TEST(Kernels, VectorMatchesScalarBits) {
  const LevelKernels* vec = vector_kernels();
  if (!vec) GTEST_SKIP() << "no vectorised kernels on this machine";
  const LevelKernels& sc = scalar_kernels();
  std::vector<std::size_t> lengths;
  for (std::size_t m = 3; m <= 400; ++m) lengths.push_back(m);
  for (std::size_t k = 1; k <= 40; ++k)
    for (std::size_t e : {31u, 32u, 33u, 34u, 35u}) lengths.push_back(32 * k + e - 32 + 32);
  for (std::size_t m : {4095u, 4096u, 4097u, 65536u, 65537u, 65538u, 100003u}) lengths.push_back(m);
  const auto db = FilterBankWavelet::daubechies4();
  const auto sym = FilterBankWavelet::symlet4();
  for (std::size_t m : lengths) {
    const auto x = random_signal(m, static_cast<std::uint32_t>(m));
    const std::size_t na = (m + 1) / 2, nd = m / 2;
    // Pointers to members let one loop call the same kernel from both tables. The kernels take raw
    // pointers and no buffer sizes, so the caller must size the bands itself and keep Cdf97 away
    // from lengths below 4.
    for (auto fwd : {&LevelKernels::cdf53_forward, &LevelKernels::cdf97_forward}) {
      if (fwd == &LevelKernels::cdf97_forward && m < 4) continue;
      std::vector<float> a1(na), d1(nd), a2(na), d2(nd);
      (sc.*fwd)(x.data(), m, a1.data(), d1.data());
      (vec->*fwd)(x.data(), m, a2.data(), d2.data());
      ASSERT_EQ(bits(a1), bits(a2)) << "forward m=" << m;
      ASSERT_EQ(bits(d1), bits(d2)) << "forward m=" << m;
    }
    for (auto inv : {&LevelKernels::cdf53_inverse, &LevelKernels::cdf97_inverse}) {
      if (inv == &LevelKernels::cdf97_inverse && m < 4) continue;
      const auto a = random_signal(na, 3), d = random_signal(nd, 4);
      // w1 and w2 are scratch space of na + nd = m floats, split at na into an approximation part
      // and a detail part. Each table gets its own, so neither run can see what the other left
      // behind.
      std::vector<float> w1(m), w2(m), y1(m), y2(m);
      (sc.*inv)(a.data(), na, d.data(), nd, w1.data(), w1.data() + na, y1.data());
      (vec->*inv)(a.data(), na, d.data(), nd, w2.data(), w2.data() + na, y2.data());
      ASSERT_EQ(bits(y1), bits(y2)) << "inverse m=" << m;
      // Working in place on the inputs gives the same bits.
      auto a3 = a, d3 = d;
      std::vector<float> y3(m);
      (vec->*inv)(a3.data(), na, d3.data(), nd, a3.data(), d3.data(), y3.data());
      ASSERT_EQ(bits(y1), bits(y3)) << "in-place inverse m=" << m;
    }
    if (m >= 8) {
      for (const auto* w : {&db, &sym}) {
        const std::size_t n = (m + 7) / 2;
        std::vector<float> a1(n), d1(n), a2(n), d2(n);
        sc.filter_bank_forward(w->low_pass().data(), w->high_pass().data(), x.data(), m, a1.data(), d1.data());
        vec->filter_bank_forward(w->low_pass().data(), w->high_pass().data(), x.data(), m, a2.data(), d2.data());
        ASSERT_EQ(bits(a1), bits(a2)) << "fb forward m=" << m;
        ASSERT_EQ(bits(d1), bits(d2)) << "fb forward m=" << m;
        std::vector<float> y1(2 * n - 6, 0.0f), y2(2 * n - 6, 0.0f);
        // Both inverses read the scalar a1 and d1, so a mismatch here comes from the inverse
        // kernels and not from the forward pass.
        sc.filter_bank_inverse(w->low_pass().data(), w->high_pass().data(), a1.data(), d1.data(), n, y1.data());
        vec->filter_bank_inverse(w->low_pass().data(), w->high_pass().data(), a1.data(), d1.data(), n, y2.data());
        ASSERT_EQ(bits(y1), bits(y2)) << "fb inverse m=" << m;
      }
    }
  }
}

}  // namespace
}  // namespace tolvarine
