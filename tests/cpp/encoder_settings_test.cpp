// The encoder's free choices: the standard settings are the standard
// encoder, every other choice still gives a stream the decoder reads, and the
// error feedback meets a max-error bound the plain quantiser misses.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "src/v1/bounded.hpp"
#include "src/v1/compressor.hpp"
#include "src/v1/decompressor.hpp"
#include "src/v1/header.hpp"
#include "tests/cpp/test_util.hpp"

namespace tolvarine {
namespace {

using test::kMethods;

std::vector<float> signal(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = 4.0f * std::sin(0.003f * i) + std::sin(0.2f * i) + noise(rng) + 50.0f;
  return x;
}

using test::max_error;

TEST(EncoderSettings, StandardSettingsAreTheStandardEncoder) {
  const auto x = signal(5000, 1);
  for (auto method : kMethods) {
    for (auto cutoff : {CutoffLevel::Low, CutoffLevel::High}) {
      const CompressionConfig config{method, 10, cutoff, EntropyCoder::Arans};
      const auto standard = compress(x, config).value();
      EXPECT_EQ(compress_with(x, config, EncoderSettings{}).value(), standard);
      // Truncation is rounding offset 0, and the cut-off is a zeroing threshold in steps.
      EncoderSettings same;
      same.rounding = 0.0f;
      same.zero_below = cutoff == CutoffLevel::Low ? 2.0f : 14.0f;
      EXPECT_EQ(compress_with(x, config, same).value(), standard);
    }
  }
}

TEST(EncoderSettings, EveryChoiceDecodesAndSynthesisIsTheDecoder) {
  const auto x = signal(3001, 2);
  struct Case {
    float rounding, zero_below;
    std::size_t levels;
    int context_width;
  };
  const Case cases[] = {{0.5f, 0.75f, 0, -1}, {0.45f, 1.25f, 3, 0}, {0.3f, 0.0f, 1, 8}, {0.5f, 4.0f, 8, 5}};
  for (auto method : kMethods) {
    for (const auto& c : cases) {
      EncoderSettings settings{c.rounding, c.zero_below, c.levels, c.context_width};
      const CompressionConfig config{method, 9, CutoffLevel::Low, EntropyCoder::Auto};
      auto q = quantise_signal(x, config, settings).value();
      const auto stream = assemble_stream(q, c.context_width).value();
      const auto h = TolvarineHeader::from_bytes(stream).value();
      if (c.levels) {
        EXPECT_EQ(h.levels, c.levels);
      }
      if (c.context_width >= 0) {
        EXPECT_EQ(stream[kHeaderSize + 1], c.context_width);
      }
      const auto y = decompress(stream).value();
      EXPECT_EQ(synthesise(method, q.levels, 9, x.size(), q.min, q.max, q.mean, q.coefficients).value(), y);
      EXPECT_LT(max_error(x, y), 0.2) << int(method);
    }
  }
  // Rounding to nearest halves the truncation error of the coarse scale.
  const CompressionConfig coarse{CompressionMethod::Cdf97, 7, CutoffLevel::Low, EntropyCoder::Arans};
  const double truncated = max_error(x, decompress(compress(x, coarse).value()).value());
  const double rounded =
      max_error(x, decompress(compress_with(x, coarse, {0.5f, 0.0f, 0, -1}).value()).value());
  EXPECT_LT(rounded, 0.8 * truncated);
}

TEST(EncoderSettings, BadChoicesAreRefused) {
  const auto x = signal(100, 3);
  const EncoderSettings bad[] = {{1.0f, -1.0f, 0, -1}, {-0.1f, -1.0f, 0, -1}, {0.5f, NAN, 0, -1},
                                 {0.5f, -1.0f, 9, -1}, {0.5f, -1.0f, 0, 9},   {0.5f, -1.0f, 7, -1}};
  for (const auto& s : bad) {
    auto r = compress_with(x, {}, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TolvarineError::Kind::UnsupportedConfiguration) << r.error().to_string();
  }
}

TEST(Feedback, LowersTheMaxErrorAndReportsTheDecodersFigure) {
  const auto x = signal(20000, 4);
  int met = 0;
  for (auto method : kMethods) {
    const CompressionConfig config{method, 9, CutoffLevel::Low, EntropyCoder::Arans};
    const EncoderSettings settings{0.5f, 0.75f, 0, -1};
    const double plain = max_error(x, decompress(compress_with(x, config, settings).value()).value());
    for (double fraction : {0.95, 0.5}) {
      const double bound = fraction * plain;
      const auto r = compress_bounded(x, config, settings, bound, 8).value();
      const auto y = decompress(r.stream).value();
      EXPECT_EQ(max_error(x, y), r.max_error) << int(method);
      EXPECT_LE(r.max_error, plain) << int(method);  // the best pass is kept: never worse
      EXPECT_GE(r.passes, 1u);
      met += r.max_error <= bound;
      // The cheap trial reports the same errors without coding a payload.
      const auto trial = compress_bounded(x, config, settings, bound, 8, false).value();
      EXPECT_TRUE(trial.stream.empty());
      EXPECT_EQ(trial.max_error, r.max_error);
      EXPECT_EQ(trial.rms_error, r.rms_error);
    }
  }
  // A bound 5 % under the plain error is met for most wavelets (half of it
  // rarely is; either way the best pass is kept, checked above).
  EXPECT_GE(met, 3);
}

}  // namespace
}  // namespace tolvarine
