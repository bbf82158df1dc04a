// Framed version-2 streams: windows at frame edges, channels, the index and
// checksums, and the same bytes and samples on any number of threads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "src/v2/frames.hpp"
#include "src/v2/stream_header.hpp"
#include "src/common/measure.hpp"
#include "tests/cpp/test_util.hpp"

namespace tolvarine {
namespace {

// Two channels, one after the other: a tone near 0 and a slow wave on 1e4.
std::vector<double> two_channels(std::size_t n) {
  std::mt19937 rng(4);
  std::normal_distribution<double> noise(0.0, 0.01);
  std::vector<double> x(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = std::sin(0.01 * double(i)) + noise(rng);
    x[n + i] = 1e4 + 30.0 * std::cos(0.003 * double(i)) + noise(rng);
  }
  return x;
}

BlockCoding bounded(std::vector<double> tolerance) {
  BlockCoding c;
  c.tolerance = std::move(tolerance);
  c.mode = BoundMode::Fast;
  return c;
}

TEST(Frames, WindowsAcrossFrameEdgesAndChannelsMatchTheWholeDecode) {
  const std::size_t n = 10000, frame = 1024;
  const auto x = two_channels(n);
  FrameOptions o;
  o.frame_size = frame;
  o.sample_rate = 250.0;
  const auto stream = compress_frames(std::span<const double>(x), 2, bounded({1e-3, 0.05}), o).value();
  const auto info = stream_info(stream).value();
  EXPECT_TRUE(info.framed);
  EXPECT_EQ(info.channels, 2u);
  EXPECT_EQ(info.samples, n);
  EXPECT_EQ(info.frames, 10u);
  EXPECT_EQ(info.sample_rate, 250.0);

  std::vector<double> all(2 * n);
  ASSERT_TRUE(decompress_window(stream, 0, n, {}, std::span<double>(all), 1));
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_LE(std::abs(all[i] - x[i]), 1e-3);
    ASSERT_LE(std::abs(all[n + i] - x[n + i]), 0.05);
  }
  // Windows starting and ending on, before and after frame edges, the last
  // (short) frame, empty windows, one channel or both in either order.
  const std::vector<std::pair<std::size_t, std::size_t>> windows = {
      {0, 1}, {1023, 1025}, {1024, 2048}, {1000, 5000}, {9215, 10000}, {9999, 10000}, {5000, 5000}, {0, n}};
  const std::vector<std::vector<std::size_t>> picks = {{0}, {1}, {1, 0}};
  for (const auto& [a, b] : windows) {
    for (const auto& channels : picks) {
      std::vector<double> w(channels.size() * (b - a));
      ASSERT_TRUE(decompress_window(stream, a, b, channels, std::span<double>(w), 2)) << a << ".." << b;
      for (std::size_t ci = 0; ci < channels.size(); ++ci)
        for (std::size_t i = a; i < b; ++i) ASSERT_EQ(w[ci * (b - a) + i - a], all[channels[ci] * n + i]);
    }
  }
  std::vector<double> bad(10);
  EXPECT_FALSE(decompress_window(stream, 9995, 10005, std::vector<std::size_t>{0}, std::span<double>(bad), 1));
  EXPECT_FALSE(decompress_window(stream, 0, 10, std::vector<std::size_t>{2}, std::span<double>(bad), 1));
}

TEST(Frames, ThreadsChangeNeitherBytesNorSamples) {
  const std::size_t n = 50000;
  const auto x = two_channels(n);
  FrameOptions o;
  o.frame_size = 4096;
  ByteBuffer first;
  for (const unsigned threads : {1u, 2u, 5u}) {
    o.threads = threads;
    const auto s = compress_frames(std::span<const double>(x), 2, bounded({0.01}), o).value();
    if (threads == 1) first = s;
    EXPECT_EQ(test::to_vec(s), test::to_vec(first)) << threads;
    std::vector<float> one(2 * n), many(2 * n);
    ASSERT_TRUE(decompress_window(s, 0, n, {}, std::span<float>(one), 1));
    ASSERT_TRUE(decompress_window(s, 0, n, {}, std::span<float>(many), threads));
    EXPECT_EQ(one, many);
  }
}

TEST(Frames, AShortSingleChannelIsASingleFrameStreamWithNothingAdded) {
  const auto x = two_channels(3000);
  const std::span<const double> one(x.data(), 3000);
  WithinOptions w;
  w.tolerance = 1e-3;
  w.mode = BoundMode::Fast;
  const auto plain = compress_within(one, w).value().stream;
  const auto framed = compress_frames(one, 1, bounded({1e-3}), FrameOptions{}).value();
  EXPECT_EQ(test::to_vec(framed), test::to_vec(plain));
  EXPECT_FALSE(stream_info(framed).value().framed);
}

TEST(Frames, EveryDamageIsFoundAndNamed) {
  const std::size_t n = 6000;
  const auto x = two_channels(n);
  FrameOptions o;
  o.frame_size = 2000;
  const auto good = compress_frames(std::span<const double>(x), 2, bounded({1e-3}), o).value();
  std::vector<double> out(2 * n);
  std::mt19937 rng(11);
  for (int trial = 0; trial < 300; ++trial) {
    ByteBuffer bad = good;
    const std::size_t at = rng() % bad.size();
    if (at == 7 || (at >= bad.size() - 8 && at < bad.size() - 4)) continue;  // reserved bytes, ignored
    bad[at] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    EXPECT_FALSE(decompress_window(bad, 0, n, {}, std::span<double>(out), 2)) << at;
  }
  // A damaged block is named by its frame and channel.
  const auto info = stream_info(good).value();
  ByteBuffer bad = good;
  bad[bad.size() / 2] ^= 0x10;
  const auto r = decompress_window(bad, 0, n, {}, std::span<double>(out), 1);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("Frame "), std::string::npos) << r.error().to_string();
  EXPECT_EQ(info.frames, 3u);
  // Cut short: the footer is gone.
  EXPECT_FALSE(stream_info(std::span<const std::uint8_t>(good.data(), good.size() - 1)));
}

// Two channels as the command line streams them: frames read a few at a
// time, each run of frames channel after channel.
TEST(Frames, WrittenPieceByPieceAndReadFromPartsAsWhole) {
  const std::size_t n = 10000, frame = 1024, run = 3 * frame;
  const auto x = two_channels(n);
  FrameOptions o;
  o.frame_size = frame;
  o.sample_rate = 250.0;
  const auto coding = bounded({1e-3, 0.05});
  const auto whole = compress_frames(std::span<const double>(x), 2, coding, o).value();

  ByteBuffer pieces = framed_header(kSourceFloat64, 2, frame, 250.0).value();
  std::vector<std::uint64_t> offsets;
  for (std::size_t at = 0; at < n; at += run) {
    const std::size_t m = std::min(run, n - at);
    std::vector<double> part(2 * m);
    for (std::size_t c = 0; c < 2; ++c) std::copy_n(x.begin() + c * n + at, m, part.begin() + c * m);
    const auto blocks = encode_blocks(std::span<const double>(part), 2, frame, coding, 2).value();
    for (const ByteBuffer& b : blocks) {
      offsets.push_back(pieces.size());
      pieces.insert(pieces.end(), b.begin(), b.end());
    }
  }
  offsets.push_back(pieces.size());
  const ByteBuffer tail = framed_trailer(n, offsets).value();
  pieces.insert(pieces.end(), tail.begin(), tail.end());
  EXPECT_EQ(test::to_vec(pieces), test::to_vec(whole));

  // The layout from the header and the tail alone, then a window from only
  // the bytes of the frames it covers.
  const std::span<const std::uint8_t> s(whole);
  const std::uint64_t index = index_offset(s.last(kFooterSize), s.size()).value();
  const auto layout = frame_layout(s.first(kFramedHeaderSize), s.subspan(index), s.size()).value();
  EXPECT_EQ(layout.info.frames, 10u);
  EXPECT_EQ(layout.offsets.back(), index);
  const std::size_t a = 2000, b = 4100;  // frames 1..4
  const std::uint64_t from = layout.offsets[1 * 2], to = layout.offsets[5 * 2];
  const auto part = s.subspan(from, to - from);
  std::vector<double> expected(2 * (b - a)), got(2 * (b - a));
  ASSERT_TRUE(decompress_window(s, a, b, {}, std::span<double>(expected), 1));
  ASSERT_TRUE(decompress_window(layout, part, from, a, b, {}, std::span<double>(got), 2));
  EXPECT_EQ(got, expected);
  // Bytes that miss a block the window needs are refused, not read past.
  EXPECT_FALSE(decompress_window(layout, part.first(part.size() - 1), from, a, b, {}, std::span<double>(got), 1));
  EXPECT_FALSE(decompress_window(layout, part, from + 1, a, b, {}, std::span<double>(got), 1));
  // A tail or header that is not this stream's.
  EXPECT_FALSE(frame_layout(s.first(kFramedHeaderSize), s.subspan(index + 1), s.size()));
  EXPECT_FALSE(frame_layout(s.first(kFramedHeaderSize), s.subspan(index), s.size() + 1));
  EXPECT_FALSE(index_offset(s.last(kFooterSize), 40));
  EXPECT_FALSE(framed_trailer(n, std::vector<std::uint64_t>{kFramedHeaderSize, kFramedHeaderSize + 1}));
}

TEST(Frames, BadOptionsAreRefused) {
  const auto x = two_channels(100);
  FrameOptions o;
  EXPECT_FALSE(compress_frames(std::span<const double>(x.data(), 199), 2, bounded({1.0}), o));  // not a multiple
  EXPECT_FALSE(compress_frames(std::span<const double>(x), 2, bounded({1.0, 2.0, 3.0}), o));    // bounds per channel
  o.sample_rate = -1;
  EXPECT_FALSE(compress_frames(std::span<const double>(x), 2, bounded({1.0}), o));
}

TEST(Measure, ChannelErrorsSkipNonFiniteOriginalsAndNeverOverflow) {
  // Two channels of 200,000 samples (several chunks): known errors, NaN
  // originals left out, and errors near the top of float64.
  const std::size_t n = 200000;
  std::vector<double> x(2 * n), y(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = double(i);
    y[i] = x[i] + (i % 2 ? 0.5 : -0.5);
    x[n + i] = i % 3 ? 1e300 : std::numeric_limits<double>::quiet_NaN();
    y[n + i] = i % 3 ? -1e300 : 7.0;
  }
  for (const unsigned threads : {1u, 3u}) {
    const auto e = channel_errors(std::span<const double>(x), std::span<const double>(y), 2, threads);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].max, 0.5);
    EXPECT_DOUBLE_EQ(e[0].rms, 0.5);
    EXPECT_EQ(e[1].max, 2e300);
    EXPECT_DOUBLE_EQ(e[1].rms, 2e300);
  }
  EXPECT_TRUE(channel_errors(std::span<const double>(x), std::span<const double>(y), 3, 1).empty());
}

}  // namespace
}  // namespace tolvarine
