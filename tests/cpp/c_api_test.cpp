// The C API: round trips within bounds in both types and versions, the
// bound on the compressed size, and bad arguments and hostile streams
// answered with error codes, never a crash.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "include/tolvarine/tolvarine.h"
#include "include/tolvarine/tolvarine.hpp"

namespace {

// A slow sine of height 1, with a period of about 251 samples, under a ripple of 0.05 that turns
// over in under three samples. Values stay within 1.05 of zero and are the same on each run, so a
// broken bound can be reproduced.
std::vector<double> wave(std::size_t n) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(double(i) / 40.0) + 0.05 * std::cos(double(i) * 2.3);
  return x;
}

TEST(CApi, RoundTripsWithinTheBoundInBothTypesAndVersions) {
  const auto wide = wave(20000);
  const std::vector<float> narrow(wide.begin(), wide.end());
  struct Case {
    const char* name;
    double tolerance, rms;
    int mode, version;
  };
  // A negative tolerance or rms means that bound is not asked for, and its check below is skipped.
  // The rows "plain" and "version 1" ask for neither, so only their counts and the absence of
  // errors are checked. For version 2, 20000 samples at 4096 a frame make four full frames and one
  // of 3616.
  for (const Case c : {Case{"max small", 1e-3, -1, TOLV_MODE_SMALL, 2}, Case{"max fast", 1e-4, -1, TOLV_MODE_FAST, 2},
                       Case{"rms", -1, 1e-3, TOLV_MODE_SMALL, 2}, Case{"plain", -1, -1, TOLV_MODE_SMALL, 2},
                       Case{"version 1", -1, -1, TOLV_MODE_SMALL, 1}}) {
    tolv_options o;
    tolv_options_init(&o);
    o.tolerance = c.tolerance;
    o.rms_tolerance = c.rms;
    o.mode = c.mode;
    o.version = c.version;
    o.frame_size = 4096;  // several frames
    std::vector<unsigned char> stream(tolv_compress_bound(narrow.size()));
    const std::size_t size = tolv_compress(stream.data(), stream.size(), narrow.data(), narrow.size(), &o);
    ASSERT_FALSE(tolv_is_error(size)) << c.name << ": " << tolv_error_name(size);
    EXPECT_EQ(tolv_decompressed_size(stream.data(), size), narrow.size()) << c.name;
    std::vector<float> y(narrow.size());
    ASSERT_EQ(tolv_decompress(y.data(), y.size(), stream.data(), size), narrow.size()) << c.name;
    double worst = 0, sum = 0;
    for (std::size_t i = 0; i < y.size(); ++i) {
      // The error is taken against the float32 input, not the float64 wave it came from, and in
      // double so that the subtraction adds no float32 rounding of its own.
      const double e = std::abs(double(y[i]) - double(narrow[i]));
      worst = std::max(worst, e), sum += e * e;
    }
    if (c.tolerance >= 0) {
      EXPECT_LE(worst, c.tolerance) << c.name;
    }
    if (c.rms >= 0) {
      EXPECT_LE(std::sqrt(sum / double(y.size())), c.rms) << c.name;
    }
    // This part sets its own bound of 1e-9 and does not use o, so it is the same check for each
    // version-2 row.
    if (c.version == 2) {
      // float64 in, float64 out, through the C++ header.
      const auto s = tolv::compress(wide, tolv::Options().tolerance(1e-9));
      ASSERT_TRUE(s) << s.error();
      const auto back = tolv::decompress_f64(s.value());
      ASSERT_TRUE(back) << back.error();
      for (std::size_t i = 0; i < wide.size(); ++i) ASSERT_LE(std::abs(back.value()[i] - wide[i]), 1e-9);
    }
  }
}

TEST(CApi, TheBoundHoldsForSamplesThatDoNotCompress) {
  std::mt19937_64 rng(5);
  // One sample, a single partial frame, and 18 frames (17 of 4096 and one of 368), so both the
  // fixed cost and the cost per frame count against the bound.
  for (const std::size_t n : {1u, 100u, 70000u}) {
    std::vector<double> x(n);
    // The shift leaves 52 random bits, which fill the mantissa under the exponent of 1.0. Each
    // value lies in [1, 2) and has no pattern to compress.
    for (double& v : x) v = std::bit_cast<double>(0x3FF0000000000000ull | (rng() >> 12));
    tolv_options o;
    tolv_options_init(&o);
    o.tolerance = 1.2e-16;  // below float64's spacing in [1, 2): nothing but the samples themselves
    o.frame_size = 4096;
    // The bound is given only the sample count, not the options, so it has to cover the extra
    // frames that a small frame size makes.
    std::vector<unsigned char> stream(tolv_compress_bound(n));
    const std::size_t size = tolv_compress_f64(stream.data(), stream.size(), x.data(), n, &o);
    ASSERT_FALSE(tolv_is_error(size)) << tolv_error_name(size);
    std::vector<double> y(n);
    ASSERT_EQ(tolv_decompress_f64(y.data(), n, stream.data(), size), n);
    // Two different doubles in [1, 2) are at least 2^-52 apart, about 2.2e-16, so a bound of
    // 1.2e-16 leaves no neighbour to land on and equality is the right check.
    EXPECT_EQ(y, x);
  }
}

TEST(CApi, BadArgumentsAndHostileStreamsAreErrors) {
  const auto wide = wave(5000);
  const std::vector<float> x(wide.begin(), wide.end());
  std::vector<unsigned char> buf(tolv_compress_bound(x.size()));
  tolv_options o;
  tolv_options_init(&o);
  o.tolerance = 1e-3;
  // A refusal must test as an error and also have a text other than "No error".
  auto refused = [&](std::size_t code, const char* what) {
    EXPECT_TRUE(tolv_is_error(code)) << what;
    EXPECT_STRNE(tolv_error_name(code), "No error") << what;
  };
  refused(tolv_compress(buf.data(), buf.size(), nullptr, x.size(), &o), "no samples");
  refused(tolv_compress(buf.data(), buf.size(), x.data(), 0, &o), "zero samples");
  refused(tolv_compress(nullptr, 10, x.data(), x.size(), &o), "no destination");
  refused(tolv_compress(buf.data(), 20, x.data(), x.size(), &o), "destination too small");
  EXPECT_STREQ(tolv_error_name(tolv_compress(buf.data(), 20, x.data(), x.size(), &o)), "Destination buffer too small");
  // The unary plus turns each lambda into a plain function pointer. Without it every lambda has
  // its own type and the braced list has no common one. Version 1 is valid by itself, as the round
  // trip above shows; here it is refused together with the tolerance of 1e-3 that o carries.
  for (auto change : {+[](tolv_options& p) { p.mode = 7; }, +[](tolv_options& p) { p.method = -1; },
                      +[](tolv_options& p) { p.version = 3; }, +[](tolv_options& p) { p.frame_size = 100; },
                      +[](tolv_options& p) { p.tolerance = NAN; }, +[](tolv_options& p) { p.tolerance = INFINITY; },
                      +[](tolv_options& p) { p.scale = 99; }, +[](tolv_options& p) { p.version = 1; }}) {
    // A fresh copy for each change, so that one bad option cannot hide behind an earlier one.
    tolv_options bad = o;
    change(bad);
    refused(tolv_compress(buf.data(), buf.size(), x.data(), x.size(), &bad), "bad option");
  }
  EXPECT_FALSE(tolv_is_error(tolv_compress(buf.data(), buf.size(), x.data(), x.size(), nullptr)));  // defaults
  {
    // The defaults keep every sample; a scale asks for loss.
    tolv_options plain;
    tolv_options_init(&plain);
    // Here -1 selects null options in the call below, and is not passed on as a scale.
    for (const int scale : {-1, 11}) {
      plain.scale = scale;
      std::vector<unsigned char> s(tolv_compress_bound(x.size()));
      const std::size_t size = tolv_compress(s.data(), s.size(), x.data(), x.size(), scale < 0 ? nullptr : &plain);
      ASSERT_FALSE(tolv_is_error(size));
      tolv_info facts;
      ASSERT_EQ(tolv_get_info(&facts, s.data(), size), 0u);
      EXPECT_EQ(facts.lossless, scale < 0 ? 1 : 0) << scale;
    }
  }
  // Nothing to assert: a null pointer only has to be survived.
  tolv_options_init(nullptr);
  // A bound finer than float32 resolves: the exact stream.
  tolv_options fine = o;
  fine.tolerance = 1e-12;
  const std::size_t exact = tolv_compress(buf.data(), buf.size(), x.data(), x.size(), &fine);
  ASSERT_FALSE(tolv_is_error(exact));
  std::vector<float> same(x.size());
  ASSERT_FALSE(tolv_is_error(tolv_decompress(same.data(), same.size(), buf.data(), exact)));
  // Comparing bytes is stricter than comparing floats, which would take -0.0 for 0.0.
  EXPECT_EQ(std::memcmp(same.data(), x.data(), x.size() * sizeof(float)), 0);

  // This overwrites the exact stream in buf. The calls below read the new one, so its length is
  // size and no longer exact.
  const std::size_t size = tolv_compress(buf.data(), buf.size(), x.data(), x.size(), &o);
  ASSERT_FALSE(tolv_is_error(size));
  std::vector<float> y(x.size());
  refused(tolv_decompress(y.data(), y.size() - 1, buf.data(), size), "output too small");
  refused(tolv_decompress(nullptr, 5, buf.data(), size), "no output");
  refused(tolv_decompress(y.data(), y.size(), nullptr, size), "no stream");
  refused(tolv_decompressed_size(nullptr, 4), "no stream");
  // A cut at 3 ends inside the four magic letters, and one at size - 1 loses a single byte.
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{40}, size / 2, size - 1})
    refused(tolv_decompress(y.data(), y.size(), buf.data(), cut), "truncated");
  std::mt19937 rng(1);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<unsigned char> bad(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(size));
    // The mask runs from 1 to 255 and is never 0, so the chosen byte really changes.
    bad[rng() % bad.size()] ^= static_cast<unsigned char>(1 + rng() % 255);
    const std::size_t r = tolv_decompress(y.data(), y.size(), bad.data(), bad.size());
    // A changed byte may still decode, but then the count must be the original one.
    if (!tolv_is_error(r)) {
      EXPECT_EQ(r, x.size());
    }
  }
  std::vector<unsigned char> noise(3000);
  for (auto& b : noise) b = static_cast<unsigned char>(rng());
  // Five bytes copy the letters and the 0x02 but leave out the literal's closing zero.
  std::memcpy(noise.data(), "TOLV\x02", 5);
  refused(tolv_decompress(y.data(), y.size(), noise.data(), noise.size()), "noise behind a magic");
  EXPECT_FALSE(tolv_is_error(0));
  // The answer is 0 and not a product that has wrapped around to a small size, so a caller must
  // check for 0 before allocating.
  EXPECT_EQ(tolv_compress_bound(SIZE_MAX / 8), 0u);  // too many samples for any buffer
  EXPECT_EQ(tolv_version_number(), unsigned{TOLV_VERSION_NUMBER});
}

}  // namespace

namespace {

TEST(CApi, IntegerSamplesExactlyOrWithinCounts) {
  std::vector<std::int16_t> x(20000);
  std::mt19937 rng(3);
  std::int32_t walk = 0;
  // Steps run from -10 to 10. The cast comes before the subtraction because rng() is unsigned and
  // 0 - 10 would wrap. The 21 possible steps need about 4.4 bits each, which is why a stream under
  // a byte a sample can be expected even when exact.
  for (auto& v : x) v = static_cast<std::int16_t>(walk += static_cast<std::int32_t>(rng() % 21) - 10);
  std::vector<std::uint8_t> buf(tolv_compress_bound(x.size()));
  tolv_options o;
  tolv_options_init(&o);
  for (const double bound : {-1.0, 0.0, 3.0}) {  // none, exact, within 3 counts
    o.tolerance = bound;
    const std::size_t size = tolv_compress_typed(buf.data(), buf.size(), x.data(), x.size(), TOLV_INT16, &o);
    ASSERT_FALSE(tolv_is_error(size)) << tolv_error_name(size);
    EXPECT_LT(size, x.size());  // under a byte a sample
    EXPECT_EQ(tolv_stream_type(buf.data(), size), std::size_t{TOLV_INT16});
    std::vector<std::int16_t> y(x.size());
    ASSERT_EQ(tolv_decompress_typed(y.data(), y.size(), TOLV_INT16, buf.data(), size), x.size());
    // No bound and a bound of 0 both come out as a limit of 0 here, so integers must then match
    // exactly. The subtraction is done in int and cannot overflow 16 bits.
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_LE(std::abs(y[i] - x[i]), std::max(bound, 0.0)) << i;
    std::vector<float> f(x.size());
    ASSERT_EQ(tolv_decompress(f.data(), f.size(), buf.data(), size), x.size());
    // float32 holds each 16-bit integer exactly, so the converted sample must equal the integer
    // one.
    EXPECT_EQ(f[123], static_cast<float>(y[123]));
    // Another integer type, or an unknown one, is refused.
    std::vector<std::int32_t> wrong(x.size());
    EXPECT_TRUE(tolv_is_error(tolv_decompress_typed(wrong.data(), wrong.size(), TOLV_INT32, buf.data(), size)));
    EXPECT_TRUE(tolv_is_error(tolv_decompress_typed(wrong.data(), wrong.size(), 42, buf.data(), size)));
  }
  EXPECT_TRUE(tolv_is_error(tolv_compress_typed(buf.data(), buf.size(), x.data(), x.size(), 0, &o)));
  o.version = 1;
  // The loop left a bound of 3 in o. Clearing it leaves version 1 with integer samples as what is
  // refused.
  o.tolerance = -1;
  EXPECT_TRUE(tolv_is_error(tolv_compress_typed(buf.data(), buf.size(), x.data(), x.size(), TOLV_INT16, &o)));
}

}  // namespace
