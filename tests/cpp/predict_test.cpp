// Predicted streams: every sample type kept exactly at a bound of 0, integer
// bounds in counts, the exact bits of any float, windows of integer
// channels, and a reader that refuses damaged or hostile prediction sections
// in its own words.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "src/common/samples.hpp"
#include "src/v2/codec.hpp"
#include "src/v2/encode.hpp"
#include "src/v2/frames.hpp"
#include "src/v2/grid.hpp"
#include "src/v2/stream_header.hpp"

namespace tolvarine {
namespace {

// Signals for one integer type: a single sample, both ends of the range, a constant, the largest
// jump there can be between neighbours, noise over the full range, and last a smooth wave with
// noise. Other tests take that last one with back(), so a signal appended after it would change
// what they measure.
template <typename T>
std::vector<std::vector<T>> integer_signals() {
  using L = std::numeric_limits<T>;
  std::mt19937_64 rng(7);
  std::vector<std::vector<T>> out;
  out.push_back({L::min()});
  out.push_back({L::max(), L::min()});
  out.push_back(std::vector<T>(1000, L::max()));  // constant at an end
  std::vector<T> alternating(999);
  for (std::size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? L::min() : L::max();
  out.push_back(alternating);
  std::vector<T> uniform(5000);
  for (T& v : uniform) v = static_cast<T>(rng());
  out.push_back(uniform);
  // A smooth signal with noise, centred in the type's range.
  std::vector<T> smooth(20000);
  // Worked out in double because max - min overflows the signed types. For int16 mid is -0.5 and
  // amp 16383.75, a quarter of the range, so the peaks stay another quarter away from the ends and
  // the noise, with a deviation of amp / 200, cannot realistically push the cast out of range. For
  // 32 and 64 bits amp stops at 1e6.
  const double mid = (static_cast<double>(L::max()) + static_cast<double>(L::min())) / 2;
  const double amp = std::min(1e6, (static_cast<double>(L::max()) - static_cast<double>(L::min())) / 4);
  std::normal_distribution<double> noise(0.0, amp / 200);
  for (std::size_t i = 0; i < smooth.size(); ++i)
    smooth[i] = static_cast<T>(std::llround(mid + amp * std::sin(0.01 * static_cast<double>(i)) + noise(rng)));
  out.push_back(smooth);
  return out;
}

// Here n has to be the stream's sample count, as the output is sized before decoding. The check is
// EXPECT because ASSERT returns without a value, which only a void function can do; the caller
// goes on with the vector as it stands.
template <typename T>
std::vector<T> decode_as(const ByteBuffer& stream, std::size_t n) {
  std::vector<T> out(n);
  const auto r = decompress2_into(stream, std::span<T>(out));
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return out;
}

// The exact stream of the samples in a mode.
template <typename T>
Result<WithinResult> exact(std::span<const T> x, BoundMode mode) {
  WithinOptions o;
  o.tolerance = 0;
  o.mode = mode;
  return compress_within(x, o);
}

template <typename T>
void integers_round_trip() {
  for (const auto& x : integer_signals<T>())
    for (const BoundMode mode : {BoundMode::Fast, BoundMode::Small}) {
      const auto r = exact(std::span<const T>(x), mode);
      ASSERT_TRUE(r) << r.error().to_string();
      // Byte 5 of the stream holds the sample type.
      EXPECT_EQ(r->stream[5], kSourceOf<T>);
      EXPECT_EQ(r->max_error, 0.0);
      EXPECT_EQ(decode_as<T>(r->stream, x.size()), x) << sizeof(T) << " " << x.size();
      // Never larger than the samples themselves by more than a little.
      EXPECT_LE(r->stream.size(), x.size() * (sizeof(T) + 1) + 128);
      // Any stream also decodes to float64, converted.
      const auto wide = decode_as<double>(r->stream, x.size());
      // Int64 values past 2^53 do not all fit a double, so the decoder has to round them just as
      // this cast does.
      for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(wide[i], static_cast<double>(x[i]));
    }
}

TEST(Predicted, EveryIntegerTypeRoundTripsExactly) {
  integers_round_trip<std::int8_t>();
  integers_round_trip<std::uint8_t>();
  integers_round_trip<std::int16_t>();
  integers_round_trip<std::uint16_t>();
  integers_round_trip<std::int32_t>();
  integers_round_trip<std::uint32_t>();
  integers_round_trip<std::int64_t>();
}

TEST(Predicted, IntegerBoundsAreInCountsAndSmallerBoundsCostMore) {
  const auto x = integer_signals<std::int16_t>().back();
  std::size_t previous = 0;
  for (const double bound : {0.0, 0.99, 1.0, 2.5, 7.0}) {
    WithinOptions o;
    o.tolerance = bound;
    const auto r = compress_within(std::span<const std::int16_t>(x), o);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto y = decode_as<std::int16_t>(r->stream, x.size());
    double worst = 0;
    for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::abs(double(y[i]) - double(x[i])));
    EXPECT_LE(worst, bound);
    // The error the encoder reports must be the one measured on the decoded samples, not merely an
    // upper limit.
    EXPECT_EQ(worst, r->max_error);
    // Integers differ by whole counts, so under a bound of 0.99 the sample itself is the only
    // value allowed.
    if (bound < 1) {
      EXPECT_EQ(y, x);
    }
    // Bounds 0 and 0.99 both ask for the exact samples, so their sizes are not compared. The first
    // comparison is 1.0 against 0.99, and from there on each larger bound must give a smaller
    // stream.
    if (previous && bound >= 1) {
      EXPECT_LT(r->stream.size(), previous) << bound;
    }
    previous = r->stream.size();
  }
  // An RMS bound in counts holds too.
  WithinOptions o;
  o.rms_tolerance = 3.0;
  const auto r = compress_within(std::span<const std::int16_t>(x), o);
  ASSERT_TRUE(r);
  EXPECT_LE(r->rms_error, 3.0);
  // An error above 0 shows that the encoder used the room the bound gives, where an exact stream
  // would pass the check before this one as well.
  EXPECT_GT(r->rms_error, 0.0);
}

// Bits must be the unsigned integer as wide as T, or bit_cast does not compile. Casting random
// integers brings in NaNs with arbitrary payloads and values of any exponent, which ordinary
// arithmetic would hardly produce.
template <typename T, typename Bits>
void every_bit_pattern_kept() {
  std::mt19937_64 rng(3);
  std::vector<T> x(4096);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::bit_cast<T>(static_cast<Bits>(rng()));
  // The special values, side by side.
  const Bits sign = Bits{1} << (8 * sizeof(T) - 1);
  // Besides the named values, sign | 1 is the negative number closest to zero (0x80000001 for
  // float) and ~0 is a negative NaN with its whole payload set. The nine of them overwrite samples
  // 100 to 108.
  const T specials[] = {T(0), -T(0), std::numeric_limits<T>::infinity(), -std::numeric_limits<T>::infinity(),
                        std::numeric_limits<T>::denorm_min(), std::bit_cast<T>(static_cast<Bits>(sign | 1)),
                        std::numeric_limits<T>::quiet_NaN(), std::numeric_limits<T>::signaling_NaN(),
                        std::bit_cast<T>(static_cast<Bits>(~Bits{0}))};
  std::copy(std::begin(specials), std::end(specials), x.begin() + 100);
  for (const BoundMode mode : {BoundMode::Fast, BoundMode::Small}) {
    const auto r = exact(std::span<const T>(x), mode);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto y = decode_as<T>(r->stream, x.size());
    // Compared as bytes because == would fail on a NaN that came back right and would miss a -0
    // that came back as +0.
    ASSERT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(T)), 0);
    EXPECT_LE(r->stream.size(), x.size() * (sizeof(T) + 1) + 128);
  }
}

TEST(Predicted, AnyFloatKeepsEveryBit) {
  every_bit_pattern_kept<float, std::uint32_t>();
  every_bit_pattern_kept<double, std::uint64_t>();
}

TEST(Predicted, BitsEveryViewHasZeroCostNothing) {
  // 24-bit samples in 32-bit words (as audio libraries read them), and
  // float32 values widened to float64.
  const auto narrow = integer_signals<std::int16_t>().back();
  std::vector<std::int32_t> wide(narrow.size());
  // Times 256 leaves the low 8 bits of each word zero, and 32767 * 256 = 8388352 still fits 24
  // signed bits. The stream may therefore cost fewer than 64 bytes more than that of the int16
  // samples.
  for (std::size_t i = 0; i < narrow.size(); ++i) wide[i] = static_cast<std::int32_t>(narrow[i]) * 256;
  WithinOptions o;
  o.tolerance = 0;
  const auto a = compress_within(std::span<const std::int16_t>(narrow), o).value().stream;
  const auto b = compress_within(std::span<const std::int32_t>(wide), o).value().stream;
  EXPECT_LT(b.size(), a.size() + 64);
  EXPECT_EQ(decode_as<std::int32_t>(b, wide.size()), wide);
  std::vector<double> widened(narrow.size());
  // The division is done in float and only its result is widened. A double has 52 fraction bits
  // and a float 23, so the low 29 bits of each widened value are zero.
  for (std::size_t i = 0; i < narrow.size(); ++i) widened[i] = static_cast<float>(narrow[i]) / 7.0f;
  const auto c = compress_within(std::span<const double>(widened), o).value().stream;
  EXPECT_LT(c.size(), widened.size() * 4);  // at most the float32 bits, not float64's
  EXPECT_EQ(decode_as<double>(c, widened.size()), widened);
}

TEST(Predicted, ASmoothFloatSignalCodesBelowItsSize) {
  std::vector<float> x(50000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.001f * static_cast<float>(i)) * 100.0f;
  WithinOptions o;
  o.tolerance = 0;
  const auto r = compress_within(std::span<const float>(x), o);
  ASSERT_TRUE(r);
  // The limit is 150000 bytes for 200000 bytes of samples.
  EXPECT_LT(r->stream.size(), x.size() * sizeof(float) * 3 / 4);
  EXPECT_EQ(decode_as<float>(r->stream, x.size()), x);
}

TEST(Predicted, IntegerChannelsInFramesAndWindows) {
  const auto one = integer_signals<std::int16_t>().back();
  std::vector<std::int16_t> three(3 * one.size());
  // Samples lie channel after channel: sample i of channel c is at c * one.size() + i. Channel c
  // walks the signal in strides of c + 1, wrapping at its end, so the three differ and a swapped
  // channel would show.
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < one.size(); ++i)
      three[c * one.size() + i] = static_cast<std::int16_t>(one[(i * (c + 1)) % one.size()] / (c + 1));
  BlockCoding coding;  // no bound: integers are kept exactly
  FrameOptions f;
  f.frame_size = 4096;
  f.sample_rate = 250;
  const auto stream = compress_frames(std::span<const std::int16_t>(three), 3, coding, f);
  ASSERT_TRUE(stream) << stream.error().to_string();
  const auto info = stream_info(*stream);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->source, kSourceInt16);
  std::vector<std::int16_t> all(three.size());
  // An empty channel list asks for all channels, in their stored order.
  ASSERT_TRUE(decompress_window(*stream, 0, one.size(), {}, std::span<std::int16_t>(all), 2));
  EXPECT_EQ(all, three);
  // The output follows the order of this list, so channel 2 comes first, then channel 0, and
  // channel 1 is left out.
  const std::size_t pick[] = {2, 0};
  std::vector<std::int16_t> window(2 * (8191 - 4097));
  // The end is not included: samples 4097 to 8190, 4094 for each channel. With frames of 4096 the
  // window starts one sample into the second frame and stops one short of its end, so the decoded
  // frame has to be cut on both sides.
  ASSERT_TRUE(decompress_window(*stream, 4097, 8191, pick, std::span<std::int16_t>(window), 2));
  for (std::size_t i = 0; i < 8191 - 4097; ++i) {
    EXPECT_EQ(window[i], three[2 * one.size() + 4097 + i]);
    EXPECT_EQ(window[(8191 - 4097) + i], three[4097 + i]);
  }
  // An integer stream decodes to its own type or to floats, never to another integer type.
  std::vector<std::int32_t> wrong(three.size());
  EXPECT_FALSE(decompress_window(*stream, 0, one.size(), {}, std::span<std::int32_t>(wrong), 1));
  std::vector<float> as_float(three.size());
  ASSERT_TRUE(decompress_window(*stream, 0, one.size(), {}, std::span<float>(as_float), 1));
  EXPECT_EQ(as_float[12345], static_cast<float>(three[12345]));
}

// A small predicted stream to damage, and its prediction section's offset.
ByteBuffer sample_predicted() {
  const auto x = integer_signals<std::int16_t>().back();
  return exact(std::span<const std::int16_t>(x).first(3000), BoundMode::Fast).value().stream;
}

// Flips the lowest and then the highest bit of each byte, from the first to the last, and wants a
// refusal each time. That takes two decodes for each byte, which is why the sample stream is kept
// short. The output can be reused, since nothing reads it.
TEST(PredictedReader, EveryChangedByteIsCaught) {
  const ByteBuffer good = sample_predicted();
  std::vector<std::int16_t> out(3000);
  for (std::size_t at = 0; at < good.size(); ++at)
    for (const std::uint8_t flip : {0x01, 0x80}) {
      ByteBuffer bad = good;
      bad[at] ^= flip;
      ASSERT_FALSE(decompress2_into(bad, std::span<std::int16_t>(out))) << at;
    }
}

TEST(PredictedReader, RefusesBadPredictionSectionsInTheirOwnWords) {
  // Rebuilds a stream of n int16 samples around a prediction section.
  auto stream_with = [](std::vector<std::uint8_t> section, std::uint64_t n, std::uint8_t source = kSourceInt16) {
    Header2 h;
    h.source = source;
    h.predicted = true;
    h.sample_count = n;
    // With range and correction_step both 0 the stream has no grid, so a float32 case is read as
    // plain predicted samples.
    h.offset = 0, h.range = 0, h.mean = 0, h.step = 1, h.correction_step = 0;
    ByteBuffer s(kHeaderSize2);
    h.write_to(std::span<std::uint8_t, kHeaderSize2>(s.data(), kHeaderSize2));
    append_section(s, kSectionPredict, section);
    append_section(s, kSectionAbsent, {});
    append_section(s, kSectionAbsent, {});
    // Sealed once all three sections are in, so that the reader gets as far as the prediction
    // section and answers in that section's words.
    seal_stream2(s);
    return s;
  };
  // Segments of 4096, quantum 1, no zero bits, the value coder; one segment
  // of order 0, shift 0, no raw bits; a value stream of 4 zero bytes: 4 zeros.
  const std::vector<std::uint8_t> zeros = {0x80, 0x20, 1, 0, kSectionValues, 0, 0, 0, 4, 0, 0, 0, 0};
  // Filled with 7 so that the zeros compared below can only have come from the decoder.
  std::vector<std::int16_t> out(4, 7);
  ASSERT_TRUE(decompress2_into(stream_with(zeros, 4), std::span<std::int16_t>(out)));
  EXPECT_EQ(out, std::vector<std::int16_t>(4, 0));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> section;
    std::uint64_t n;
    std::uint8_t source;
    const char* message;
  };
  // Changes one byte of the good section. Places 0 and 1 hold the segment length, 2 the quantum, 3
  // the count of zero bits, 4 the coder, and 5, 6 and 7 the segment's order, shift and raw bits;
  // the cases rely on these places.
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto s = zeros;
    s[at] = v;
    return s;
  };
  // Some limits depend on other fields. An int16 with 4 zero bits has 12 left, so 13 raw bits are
  // refused; one raw bit for 4 samples is 4 bits, so 1 byte is needed where 0 are given. Order 255
  // means the previous segment's predictor, which the first segment lacks. 2^30 samples in
  // segments of 4096 would need 262144 segments.
  const std::vector<Case> cases = {
      {"segment length", {0, 1, 0, kSectionValues, 0, 0, 0, 4, 0, 0, 0, 0}, 4, kSourceInt16,
       "Invalid segment length 0"},
      {"order", with(5, 33), 4, kSourceInt16, "Invalid predictor: order 33"},
      {"shift", with(6, 31), 4, kSourceInt16, "Invalid predictor: order 0, shift 31"},
      {"no previous predictor", with(5, 255), 4, kSourceInt16, "The first segment has no previous predictor"},
      {"quantum 0", with(2, 0), 4, kSourceInt16, "Invalid quantum 0"},
      {"quantum on floats", with(2, 3), 4, kSourceFloat32, "Invalid quantum 3"},
      {"quantum on int64", with(2, 3), 4, kSourceInt64, "Invalid quantum 3"},
      {"zero bits past the width", with(3, 16), 4, kSourceInt16, "Invalid count of zero bits 16"},
      {"zero bits with a quantum", [&] { auto s = with(2, 3); s[3] = 1; return s; }(), 4, kSourceInt16,
       "Invalid count of zero bits 1"},
      {"raw bits past the width", with(7, 17), 4, kSourceInt16, "Invalid count of raw bits 17"},
      {"raw bits past the width less the zero bits", [&] { auto s = with(3, 4); s[7] = 13; return s; }(), 4,
       kSourceInt16, "Invalid count of raw bits 13"},
      {"raw bits with a quantum", [&] { auto s = with(2, 3); s[7] = 1; return s; }(), 4, kSourceInt16,
       "Invalid count of raw bits 1"},
      {"coder", with(4, 2), 4, kSourceInt16, "Unknown coder for the residuals"},
      {"low bits missing", with(7, 1), 4, kSourceInt16, "0 bytes of low bits, but 1 are needed"},
      {"truncated", {0x80}, 4, kSourceInt16, "Prediction section truncated"},
      {"a huge count behind a tiny section", zeros, 1u << 30, kSourceInt16, "too short for 262144 segments"},
      {"a huge count behind a tiny part",
       [&] {
         // The length is stored 7 bits to a byte, low bits first: 0x80 0x20 is 32 * 128 = 4096,
         // and the five bytes put in its place are 4 * 2^28 = 2^30. One segment now covers the
         // whole count, so the check on the number of segments passes and the one on the residuals
         // has to refuse.
         auto s = zeros;  // one segment of 2^30 samples
         s.erase(s.begin(), s.begin() + 2);
         s.insert(s.begin(), {0x80, 0x80, 0x80, 0x80, 0x04});
         return s;
       }(),
       1u << 30, kSourceInt16, "Residuals too short for"},
  };
  for (const auto& c : cases) {
    const ByteBuffer s = stream_with(c.section, c.n, c.source);
    Result<void> r;
    if (c.n > 16) {
      // Refused before anything is set aside: the output is never touched.
      r = decompress2_into(s, std::span<std::int16_t>(static_cast<std::int16_t*>(nullptr), c.n));
    } else if (c.source == kSourceFloat32) {
      // The output has the stream's own sample type, here and in the next branch, so that the
      // refusal is about the section and not about a mismatched type.
      std::vector<float> o(c.n);
      r = decompress2_into(s, std::span<float>(o));
    } else if (c.source == kSourceInt64) {
      std::vector<std::int64_t> o(c.n);
      r = decompress2_into(s, std::span<std::int64_t>(o));
    } else {
      std::vector<std::int16_t> o(c.n);
      r = decompress2_into(s, std::span<std::int16_t>(o));
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << c.name << ": " << r.error().to_string();
  }
}

// Signals on grids as recordings make them: counts divided by a gain in
// binary64 (then rounded to float32), decimals read from text, counts times
// a step, counts stored as floats, 16-bit audio scaled to +-1; with NaN
// runs, infinities, -0 and a value off the grid among them.
template <typename T>
std::vector<T> on_grid(GridRule rule, double constant, std::int64_t offset) {
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int> step(-40, 40);
  std::vector<T> x(30000);
  std::int64_t v = 3000;
  for (std::size_t i = 0; i < x.size(); ++i) {
    v += step(rng);
    // The index is the count less the offset: a count of 3000 with offset 1024 and a gain of 200
    // gives 1976 / 200 = 9.88. It is worked out in double and only the result is rounded to T, as
    // the rounding is part of what the grid has to reproduce.
    const auto k = static_cast<double>(v - offset);
    x[i] = static_cast<T>(rule == GridRule::Quotient ? k / constant : k * constant);
  }
  std::fill(x.begin() + 100, x.begin() + 140, std::numeric_limits<T>::quiet_NaN());
  x[500] = std::numeric_limits<T>::infinity();
  // Index 0 gives +0, so a -0 cannot be kept as an index and its bits have to be stored apart.
  x[501] = static_cast<T>(-0.0);
  x[9000] = static_cast<T>(3.14159);
  return x;
}

// Encodes one such signal in both modes and looks inside the stream: a grid was found, its step is
// right, the odd samples went into the exceptions, and the bits come back the same. The size limit
// is 45000 bytes for 30000 samples, which take 120000 as float32 and 240000 as float64.
template <typename T>
void grid_case(GridRule rule, double constant, std::int64_t offset) {
  const auto x = on_grid<T>(rule, constant, offset);
  SCOPED_TRACE(std::string(sizeof(T) == 4 ? "float32 " : "float64 ") +
               (rule == GridRule::Quotient ? "k / " : "k * ") + std::to_string(constant));
  for (const BoundMode mode : {BoundMode::Fast, BoundMode::Small}) {
    const auto r = exact(std::span<const T>(x), mode);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto parsed = parse_stream2(r->stream).value();
    // The grid found, or one that gives the same samples (float32's k * 0.1 is k / 10).
    const Grid g = parsed.header.grid();
    ASSERT_TRUE(g.any());
    // Steps are compared, not rules or constants, because k / 10 and k * 0.1 both have step 0.1
    // and either may be found.
    const double expected = Grid{rule, constant}.step();
    EXPECT_NEAR(g.step(), expected, 1e-12 * expected);
    // The NaNs, the infinity, the -0 and the stray value make this section necessary, so it must
    // be present here.
    EXPECT_EQ(parsed.exceptions.coder, kSectionStored);
    const auto y = decode_as<T>(r->stream, x.size());
    ASSERT_EQ(std::memcmp(y.data(), x.data(), x.size() * sizeof(T)), 0);
    // The indices are an int16-sized random walk: about a byte a sample, not the float's bits.
    EXPECT_LT(r->stream.size(), x.size() * 3 / 2);
  }
}

TEST(Grid, FloatsOnAGridKeepEveryBitAsTheirIndices) {
  grid_case<float>(GridRule::Quotient, 200, 1024);
  grid_case<double>(GridRule::Quotient, 200, 1024);
  grid_case<double>(GridRule::Quotient, 100, 0);
  // Offset 3000 is where the walk starts, so the samples lie around 0 as audio does. The next case
  // goes the other way: offset -70000 puts the indices near 73000, past what an int16 holds.
  grid_case<float>(GridRule::Quotient, 32768, 3000);
  grid_case<double>(GridRule::Quotient, 1, -70000);
  grid_case<double>(GridRule::Product, 0.005, 0);
  grid_case<float>(GridRule::Product, 0.1, 0);
  // A gain that is no round number: found to the last bit from the samples.
  grid_case<double>(GridRule::Product, 0.0011920928955078125 * 1.37, 0);
}

TEST(Grid, SignalsOffAGridHaveNone) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> x(20000);
  for (double& v : x) v = noise(rng);
  EXPECT_FALSE(find_grid(std::span<const double>(x)).any());
  // Mostly on a grid, with one sample in five off it, it is still found;
  // with three in five off, it is not.
  auto y = on_grid<double>(GridRule::Quotient, 100, 0);
  auto off = [&](double v) { return v + 1e-3 * noise(rng); };  // off any grid
  for (std::size_t i = 0; i < y.size(); i += 5) y[i] = off(y[i]);
  double share = 0;
  EXPECT_EQ(find_grid(std::span<const double>(y), &share).constant, 100.0);
  // 6000 of the 30000 samples were moved, which leaves 0.8. The 0.02 leaves room for the few NaNs
  // and other odd values that on_grid puts in.
  EXPECT_NEAR(share, 0.8, 0.02);
  // Kept before y is changed further, as the round trip at the end needs the signal with one
  // sample in five off the grid.
  const auto one_in_five = y;
  // Moves two more of each five samples, leaving two on the grid. The length is a multiple of 5,
  // so i + 1 stays inside the vector.
  for (std::size_t i = 1; i < y.size(); i += 5) y[i] = off(y[i]), y[i + 1] = off(y[i + 1]);
  EXPECT_FALSE(find_grid(std::span<const double>(y)).any());
  // Off the grid in one sample of five, the stream is still exact.
  y = one_in_five;
  WithinOptions o;
  o.tolerance = 0;
  const auto r = compress_within(std::span<const double>(y), o).value();
  const auto back = decode_as<double>(r.stream, y.size());
  EXPECT_EQ(std::memcmp(back.data(), y.data(), y.size() * sizeof(double)), 0);
}

TEST(Grid, ABoundUnderHalfTheStepIsTheExactStream) {
  const auto x = on_grid<double>(GridRule::Quotient, 100, 0);
  // The step is 1 / 100 = 0.01 and half of it 0.005, so 0.0049 is just under the limit. Such a
  // bound must still give the predicted stream with an error of 0.
  for (const double bound : {0.0, 1e-9, 0.0049})
    for (const BoundMode mode : {BoundMode::Fast, BoundMode::Small}) {
      WithinOptions o;
      o.tolerance = bound;
      o.mode = mode;
      const auto r = compress_within(std::span<const double>(x), o).value();
      // Byte 7 of the stream holds the method.
      EXPECT_EQ(r.stream[7], kMethodPredict) << bound;
      EXPECT_EQ(r.max_error, 0.0);
    }
  WithinOptions coarse;
  // A bound of 0.5 is 50 steps wide, so keeping each index exactly would be a waste and another
  // method has to be chosen.
  coarse.tolerance = 0.5;
  EXPECT_NE(compress_within(std::span<const double>(x), coarse).value().stream[7], kMethodPredict);
}

TEST(GridReader, RefusesGridsWhereNoneCanBe) {
  // A float32 grid stream of 4 samples, all index 0, built by hand.
  const std::vector<std::uint8_t> zeros = {0x80, 0x20, 1, 0, kSectionValues, 0, 0, 0, 4, 0, 0, 0, 0};
  auto build = [&](std::uint8_t source, double range, double correction_step, bool exceptions) {
    Header2 h;
    h.source = source;
    h.predicted = true;
    h.sample_count = 4;
    // The grid's constant travels in one of these two header fields while the other stays 0; both
    // 0 means no grid.
    h.range = range, h.correction_step = correction_step;
    ByteBuffer s(kHeaderSize2);
    h.write_to(std::span<std::uint8_t, kHeaderSize2>(s.data(), kHeaderSize2));
    append_section(s, kSectionPredict, zeros);
    append_section(s, kSectionAbsent, {});
    // One run: sample 2, its float32 bits 1.5.
    const std::vector<std::uint8_t> run = {1, 2, 0, 0x00, 0x00, 0xC0, 0x3F};
    append_section(s, exceptions ? kSectionStored : kSectionAbsent, exceptions ? run : std::vector<std::uint8_t>{});
    seal_stream2(s);
    return s;
  };
  std::vector<float> out(4);
  // The good stream is decoded first, which shows that the hand-built bytes are right and that
  // each case below fails for its own change. The indices give zeros, and the exception run then
  // puts 1.5 in sample 2.
  ASSERT_TRUE(decompress2_into(build(kSourceFloat32, 100, 0, true), std::span<float>(out)));
  EXPECT_EQ(out, (std::vector<float>{0, 0, 1.5f, 0}));
  struct Case {
    const char* name;
    ByteBuffer stream;
    const char* message;
  };
  // A constant of -0.0 compares equal to 0 and could pass for no grid at all, so it has to be
  // refused by its sign.
  const Case cases[] = {
      {"both constants", build(kSourceFloat32, 100, 0.5, false), "one constant above 0"},
      {"a negative zero constant", build(kSourceFloat32, -0.0, 0, false), "one constant above 0"},
      {"an integer source", build(kSourceInt16, 100, 0, false), "needs a float source"},
      {"exceptions without a grid", build(kSourceFloat32, 0, 0, true), "exceptions only on a grid"},
  };
  // Floats are a valid output for an int16 stream too, so that case is refused for its grid and
  // not for the output type.
  for (const auto& c : cases) {
    const auto r = decompress2_into(c.stream, std::span<float>(out));
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << c.name << ": " << r.error().to_string();
  }
}

}  // namespace
}  // namespace tolvarine
