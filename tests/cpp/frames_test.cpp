// Framed version-2 streams: windows at frame edges, channels, the index and
// checksums, and the same bytes and samples on any number of threads.
#include <gtest/gtest.h>

#include <bit>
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

// The bytes a window needs, exactly: from the lowest chosen channel's block
// of its first frame to the highest one's of its last, at frame edges, and
// those bytes alone decode it.
TEST(Frames, AWindowsByteRangeIsExactlyItsBlocks) {
  const std::size_t n = 5000, frame = 1024, channels = 3;  // five frames, the last short
  std::vector<double> x(channels * n);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.01 * double(i)) + double(i / n);
  FrameOptions o;
  o.frame_size = frame;
  const auto stream = compress_frames(std::span<const double>(x), channels, bounded({1e-3}), o).value();
  const std::span<const std::uint8_t> s(stream);
  const std::uint64_t index = index_offset(s.last(kFooterSize), s.size()).value();
  const auto layout = frame_layout(s.first(kFramedHeaderSize), s.subspan(index), s.size()).value();
  struct Case {
    std::size_t start, stop;
    std::vector<std::size_t> channels;
    std::size_t first_block, end_block;  // [first, end) of blocks k * channels + c
  };
  for (const Case& c : {Case{0, 1, {}, 0, 3}, Case{1023, 1024, {1}, 1, 2}, Case{1024, 1025, {2}, 5, 6},
                        Case{1023, 1025, {0, 2}, 0, 6}, Case{2048, 4096, {1}, 7, 11},
                        Case{4096, 5000, {2, 0}, 12, 15}, Case{4999, 5000, {1, 1}, 13, 14},
                        Case{0, n, {}, 0, 15}}) {
    const auto r = window_range(layout, c.start, c.stop, c.channels).value();
    EXPECT_EQ(r.first, layout.offsets[c.first_block]) << c.start << ".." << c.stop;
    EXPECT_EQ(r.last, layout.offsets[c.end_block]) << c.start << ".." << c.stop;
    const std::size_t count = (c.channels.empty() ? channels : c.channels.size()) * (c.stop - c.start);
    std::vector<double> whole(count), part(count);
    ASSERT_TRUE(decompress_window(s, c.start, c.stop, c.channels, std::span<double>(whole), 1));
    ASSERT_TRUE(decompress_window(layout, s.subspan(r.first, r.last - r.first), r.first, c.start, c.stop,
                                  c.channels, std::span<double>(part), 1));
    EXPECT_EQ(part, whole) << c.start << ".." << c.stop;
  }
  EXPECT_EQ(window_range(layout, 7, 7, {}).value().last, 0u);  // an empty window needs nothing
  EXPECT_FALSE(window_range(layout, 0, n + 1, {}));
  EXPECT_FALSE(window_range(layout, 0, 1, std::vector<std::size_t>{3}));
}

// Recovery walks a stream cut anywhere: reads from a byte vector, counting
// the largest read it is asked for.
struct Cut {
  std::vector<std::uint8_t> bytes;
  std::size_t largest = 0;
  Result<Recovered> recover() {
    return recover_frames([this](std::uint64_t at, std::span<std::uint8_t> into) -> Result<std::size_t> {
      largest = std::max(largest, into.size());
      if (at >= bytes.size()) return std::size_t{0};
      const std::size_t n = std::min<std::size_t>(into.size(), bytes.size() - at);
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, into.begin());
      return n;
    });
  }
};

TEST(Frames, RecoveryKeepsTheCompleteFramesBeforeWhateverFollows) {
  const std::size_t n = 1024 * 4 + 100, frame = 1024;  // four whole frames and a short one
  std::vector<std::int16_t> x(2 * n);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<std::int16_t>(1000 * std::sin(0.02 * double(i)));
  FrameOptions o;
  o.frame_size = frame;
  const auto stream = compress_frames(std::span<const std::int16_t>(x), 2, BlockCoding{}, o).value();
  const auto layout = stream_info(stream).value();
  ASSERT_EQ(layout.frames, 5u);
  const std::span<const std::uint8_t> s(stream);
  const std::uint64_t index = index_offset(s.last(kFooterSize), s.size()).value();
  const auto offsets = frame_layout(s.first(kFramedHeaderSize), s.subspan(index), s.size()).value().offsets;
  const std::size_t end_of_two = offsets[2 * 2];  // where frame 2's blocks start

  auto two_frames_then = [&](std::vector<std::uint8_t> after) {
    Cut c;
    c.bytes.assign(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(end_of_two));
    c.bytes.insert(c.bytes.end(), after.begin(), after.end());
    return c;
  };
  // A block header that parses, declaring a section far beyond the bytes.
  std::vector<std::uint8_t> huge_section(stream.begin() + static_cast<std::ptrdiff_t>(end_of_two),
                                         stream.begin() + static_cast<std::ptrdiff_t>(end_of_two + kHeaderSize2));
  for (const std::uint8_t b : {4, 0x80, 0x80, 0x80, 0x80, 0x04}) huge_section.push_back(b);  // 2^30 bytes
  std::vector<std::uint8_t> bad_magic(stream.begin() + static_cast<std::ptrdiff_t>(end_of_two),
                                      stream.begin() + static_cast<std::ptrdiff_t>(offsets[2 * 2 + 1]));
  bad_magic[0] ^= 1;
  std::vector<std::uint8_t> bad_checksum = bad_magic;
  bad_checksum[0] ^= 1;
  bad_checksum[bad_checksum.size() / 2] ^= 0x10;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> after;
    const char* stopped;
  };
  for (const Case& c : {Case{"nothing", {}, "the end of the bytes"},
                        Case{"56 zero bytes", std::vector<std::uint8_t>(56, 0), "a damaged block"},
                        Case{"4 KiB of zeros", std::vector<std::uint8_t>(4096, 0), "a damaged block"},
                        Case{"junk shorter than a block header", std::vector<std::uint8_t>(55, 0xA5),
                             "a block cut short"},
                        Case{"a block whose magic is wrong", bad_magic, "a damaged block"},
                        Case{"a block whose checksum fails", bad_checksum, "a damaged block"},
                        Case{"a block declaring 2^30 bytes", huge_section, "a block cut short"}}) {
    Cut cut = two_frames_then(c.after);
    const auto r = cut.recover();
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->layout.info.frames, 2u) << c.name;
    EXPECT_EQ(r->layout.info.samples, 2 * frame) << c.name;
    EXPECT_EQ(r->end, end_of_two) << c.name;
    EXPECT_EQ(r->stopped, c.stopped) << c.name;
    EXPECT_LE(cut.largest, cut.bytes.size()) << c.name << ": a read beyond the bytes present";
  }

  // Cut right after the last block (no index): every frame, the short one
  // included; and a whole stream walks to its index.
  Cut no_index;
  no_index.bytes.assign(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(index));
  Cut whole;
  whole.bytes.assign(stream.begin(), stream.end());
  for (Cut* c : {&no_index, &whole}) {
    const auto r = c->recover();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->layout.info.frames, 5u);
    EXPECT_EQ(r->layout.info.samples, n);
    EXPECT_EQ(r->end, index);
    EXPECT_EQ(r->stopped, "the stream's last frame");
    std::vector<std::int16_t> back(2 * n);
    ASSERT_TRUE(decompress_window(r->layout, s.first(index), 0, 0, n, {}, std::span<std::int16_t>(back), 1));
    EXPECT_EQ(back, x);
  }
  // A frame with only one of its two blocks is dropped.
  Cut half;
  half.bytes.assign(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(offsets[2 * 2 + 1]));
  const auto r = half.recover();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->layout.info.frames, 2u);

  // Frames of 10^8 samples, a block declaring a 10^9-byte section (and the
  // two empty sections after it) in a file of a hundred bytes: refused
  // having read no more than the bytes present.
  {
    Cut c;
    const ByteBuffer head = framed_header(kSourceInt16, 1, 100'000'000, 0).value();
    c.bytes.assign(head.begin(), head.end());
    c.bytes.insert(c.bytes.end(), stream.begin() + kFramedHeaderSize,
                   stream.begin() + kFramedHeaderSize + kHeaderSize2);
    for (const std::uint8_t b : {4, 0x80, 0x94, 0xEB, 0xDC, 0x03, 0, 0, 0, 0}) c.bytes.push_back(b);
    const auto refused = c.recover();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("a block cut short"), std::string::npos)
        << refused.error().to_string();
    EXPECT_LE(c.largest, c.bytes.size());
  }

  // Nothing to keep: refused, saying why.
  for (const auto& [bytes, says] :
       {std::pair<std::vector<std::uint8_t>, const char*>{{}, "nothing to recover"},
        {std::vector<std::uint8_t>(stream.begin(), stream.begin() + kFramedHeaderSize), "No complete frame"},
        {std::vector<std::uint8_t>(stream.begin(), stream.begin() + kFramedHeaderSize + 100), "No complete frame"}}) {
    Cut c;
    c.bytes = bytes;
    const auto refused = c.recover();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find(says), std::string::npos) << refused.error().to_string();
  }
}

// Non-finite samples side by side, NaN of different payloads among them,
// come back bit for bit: a run of exceptions never takes its neighbour's bits.
template <typename T, typename Bits>
void neighbouring_payloads_come_back() {
  std::vector<T> x(3000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<T>(std::sin(0.01 * double(i)));
  const Bits quiet = std::bit_cast<Bits>(std::numeric_limits<T>::quiet_NaN());
  const std::vector<Bits> odd = {quiet | 1, quiet | 2, quiet | 2, quiet | 3, static_cast<Bits>(~Bits{0}),
                                 std::bit_cast<Bits>(std::numeric_limits<T>::infinity()),
                                 std::bit_cast<Bits>(-std::numeric_limits<T>::infinity()), quiet | 1};
  for (std::size_t k = 0; k < odd.size(); ++k) x[100 + k] = std::bit_cast<T>(odd[k]);
  x[2999] = std::bit_cast<T>(quiet | 5);  // at the very end, after a finite run
  x[0] = std::bit_cast<T>(quiet | 7);     // and at the start
  for (const double tolerance : {0.0, 1e-3}) {
    const auto stream = compress_frames(std::span<const T>(x), 1, bounded({tolerance}), FrameOptions{}).value();
    std::vector<T> y(x.size());
    ASSERT_TRUE(decompress_window(stream, 0, x.size(), {}, std::span<T>(y), 1));
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (std::isfinite(x[i]) && tolerance > 0) {
        ASSERT_LE(std::abs(double(y[i]) - double(x[i])), tolerance) << i;
      } else {
        ASSERT_EQ(std::bit_cast<Bits>(y[i]), std::bit_cast<Bits>(x[i])) << i << " at tolerance " << tolerance;
      }
    }
  }
}

TEST(Frames, NeighbouringNonFiniteSamplesKeepTheirOwnBits) {
  neighbouring_payloads_come_back<float, std::uint32_t>();
  neighbouring_payloads_come_back<double, std::uint64_t>();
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
