#include <gtest/gtest.h>

#include "src/v1/arans.hpp"
#include "tests/cpp/test_util.hpp"

namespace tolvarine {
namespace {

using test::bytes;
using test::to_vec;

TEST(AransPlane, ExactEncodings) {
  EXPECT_TRUE(encode_plane({}, 3).value().empty());
  EXPECT_EQ(to_vec(encode_plane(bytes({0x00}), 3).value()), bytes({0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(to_vec(encode_plane(bytes({0xFF}), 3).value()), bytes({0x00, 0xF8, 0x07, 0x01}));
  EXPECT_EQ(to_vec(encode_plane(bytes({1, 2, 3}), 3).value()), bytes({0xA9, 0x05, 0x64, 0x00, 0xC0, 0x6A}));
}

TEST(AransPlane, DecodeEdges) {
  // Zero bytes need no input at all.
  auto empty = decode_plane({}, 0, 3);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Shorter than the state.
  EXPECT_EQ(decode_plane(bytes({1, 2, 3}), 1, 3).error(), AransError::Truncated);
  // One byte more than was encoded: the final state is exactly 2^16, so the
  // next decision needs a word that is not there.
  const auto plane = bytes({1, 2, 3});
  const auto enc = to_vec(encode_plane(plane, 3).value());
  EXPECT_EQ(decode_plane(enc, 4, 3).error(), AransError::Truncated);
  // Surplus input is ignored.
  auto padded = enc;
  padded.insert(padded.end(), {9, 9, 9});
  EXPECT_EQ(to_vec(decode_plane(padded, 3, 3).value()), plane);
}

TEST(AransPlane, RoundTripsEveryContextWidth) {
  for (unsigned c = 0; c <= 8; ++c) {
    for (std::size_t n : {1u, 2u, 17u, 400u, 5000u}) {
      std::vector<std::vector<std::uint8_t>> planes = {
          test::random_bytes(n, 7 * c + static_cast<std::uint32_t>(n)),
          std::vector<std::uint8_t>(n, 0x5A),
          std::vector<std::uint8_t>(n, 0x00),
          std::vector<std::uint8_t>(n, 0xFF),
          test::laplacian_coefficients((n + 1) / 2, 3.0, c),
      };
      for (const auto& plane : planes) {
        const auto enc = encode_plane(plane, c).value();
        EXPECT_EQ(enc.size() % 2, 0u);
        auto dec = decode_plane(to_vec(enc), plane.size(), c);
        ASSERT_TRUE(dec) << "c=" << c << " n=" << n;
        EXPECT_EQ(to_vec(*dec), plane) << "c=" << c << " n=" << n;
      }
    }
  }
}

TEST(AransStream, ExactEncodings) {
  EXPECT_EQ(to_vec(test::encoded(bytes({1, 2, 3, 4, 5}))), bytes({1, 2, 3, 4, 5}));
  EXPECT_TRUE(test::encoded({}).empty());
  EXPECT_EQ(to_vec(test::encoded(std::vector<std::uint8_t>(6, 0))),
            bytes({0x00, 0x03, 0x03, 0x06, 0xF4, 0x07, 0x3C, 0x00, 0x70, 0xA0, 0xF4, 0x07, 0x3C,
                   0x00, 0x70, 0xA0}));
  EXPECT_EQ(to_vec(test::encoded(bytes({1, 0, 2, 0, 3, 0}))),
            bytes({0x00, 0x03, 0x03, 0x06, 0xA9, 0x05, 0x64, 0x00, 0xC0, 0x6A, 0xF4, 0x07, 0x3C,
                   0x00, 0x70, 0xA0}));
  EXPECT_EQ(to_vec(test::encoded(std::vector<std::uint8_t>(7, 0))),
            bytes({0x01, 0x03, 0x03, 0x06, 0xF4, 0x07, 0x3C, 0x00, 0x70, 0xA0, 0xF4, 0x07, 0x3C,
                   0x00, 0x70, 0xA0, 0x00}));
}

TEST(AransStream, ContextWidthFollowsInputSize) {
  EXPECT_EQ(test::encoded(std::vector<std::uint8_t>(16383, 1))[1], 3);
  EXPECT_EQ(test::encoded(std::vector<std::uint8_t>(16384, 1))[1], 8);
  // A half length of 3 + 64 * 128 is written as 83 40.
  const auto s = test::encoded(std::vector<std::uint8_t>(2 * (3 + 64 * 128), 0));
  EXPECT_EQ(s[2], 0x83);
  EXPECT_EQ(s[3], 0x40);
}

TEST(AransStream, ShortStreamsAreRaw) {
  for (std::size_t n = 0; n <= 5; ++n) {
    const auto raw = test::random_bytes(n, static_cast<std::uint32_t>(n));
    EXPECT_EQ(to_vec(decode_stream(raw).value()), raw);
  }
}

TEST(AransStream, RoundTripsBothParities) {
  for (std::size_t n : {6u, 7u, 8u, 99u, 1000u, 16383u, 16384u, 16385u, 20000u, 70001u}) {
    for (const auto& input : {test::random_bytes(n, static_cast<std::uint32_t>(n)),
                              std::vector<std::uint8_t>(n, 0),
                              test::laplacian_coefficients(n / 2, 2.0, 5)}) {
      const auto enc = test::encoded(input);
      auto dec = decode_stream(to_vec(enc));
      ASSERT_TRUE(dec) << n;
      EXPECT_EQ(to_vec(*dec), input) << n;
      if (input.size() % 2 == 0) {
        auto extended = to_vec(enc);
        extended.insert(extended.end(), {1, 2, 3, 4});
        EXPECT_EQ(to_vec(decode_stream(extended).value()), input) << "extra bytes, n=" << n;
      }
    }
  }
}

TEST(AransStream, RefusalsInOrder) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> stream;
    AransError error;
  };
  const std::vector<Case> cases = {
      {"context width 9", bytes({0, 9, 3, 6, 0, 0, 0, 0}), AransError::InvalidLength},
      {"half length 2^28 + 1", bytes({0, 3, 0x81, 0x80, 0x80, 0x80, 0x01, 0x00}),
       AransError::InvalidLength},
      {"half length 2^28, data missing", bytes({0, 3, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00}),
       AransError::Truncated},
      {"varint runs into the end", bytes({0, 3, 0x80, 0x80, 0x80, 0x80}), AransError::Truncated},
      {"10th varint byte continues",
       bytes({0, 3, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
       AransError::InvalidLength},
      {"plane 0 past the end", bytes({0, 3, 3, 0x20, 0, 0, 0, 1}), AransError::Truncated},
      {"plane 0 end overflows",
       bytes({0, 3, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       AransError::InvalidLength},
  };
  for (const auto& c : cases) {
    auto r = decode_stream(c.stream);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  EXPECT_EQ(to_string(AransError::Truncated), "Stream truncated");
  EXPECT_EQ(to_string(AransError::InvalidLength), "Inconsistent or oversized length in stream");
}

TEST(AransStream, OddStreamWithEmptyPlanesIsItsTailByte) {
  EXPECT_EQ(to_vec(decode_stream(bytes({1, 3, 0, 0, 0x55, 0x66, 0x77})).value()), bytes({0x77}));
  // Width 8 is accepted; a flags byte of 0xFE reads as even.
  EXPECT_EQ(decode_stream(bytes({0xFE, 8, 0, 0, 1, 2})).value().size(), 0u);
}

TEST(AransVarint, Reads) {
  std::uint64_t cursor = 0;
  EXPECT_EQ(rv(bytes({0x83, 0x40}), cursor).value(), 3u + 64 * 128);
  EXPECT_EQ(cursor, 2u);
  // A 10th byte of 0x02 contributes nothing; 0x01 sets bit 63.
  const auto ten = bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02});
  cursor = 0;
  EXPECT_EQ(rv(ten, cursor).value(), 0u);
  EXPECT_EQ(cursor, 10u);
  auto top = ten;
  top[9] = 0x01;
  cursor = 0;
  EXPECT_EQ(rv(top, cursor).value(), 1ull << 63);
  cursor = 5;
  EXPECT_EQ(rv(bytes({1}), cursor).error(), AransError::Truncated);
}

// Bytes from outside: every truncation of a valid stream, flipped bits and
// garbage give an error or some output, never a crash (run under the
// sanitizers too).
TEST(AransHostile, TruncationsFlipsAndGarbage) {
  const auto input = test::laplacian_coefficients(3000, 4.0, 11);
  const auto enc = to_vec(test::encoded(input));
  for (std::size_t len = 0; len < enc.size(); ++len) {
    std::vector<std::uint8_t> cut(enc.begin(), enc.begin() + static_cast<std::ptrdiff_t>(len));
    auto r = decode_stream(cut);
    if (len > 5 && len < enc.size() - 4) {
      ASSERT_FALSE(r) << len;
    }
  }
  std::mt19937 rng(3);
  for (int trial = 0; trial < 300; ++trial) {
    auto flipped = enc;
    flipped[rng() % flipped.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    // A flip either fails or decodes to as many bytes as the prefix declares.
    auto r = decode_stream(flipped);
    std::uint64_t cursor = 2;
    const auto h = rv(flipped, cursor);
    if (r) {
      ASSERT_TRUE(h);
      EXPECT_EQ(r->size(), 2 * *h + (flipped[0] & 1));
    }
  }
  // Garbage either fails or gives exactly what its prefix declares: 2h bytes
  // and the tail byte (h read here from the prefix by hand), or `count` bytes.
  int decoded = 0;
  for (int trial = 0; trial < 300; ++trial) {
    auto garbage = test::random_bytes(6 + rng() % 200, static_cast<std::uint32_t>(trial));
    garbage[1] = static_cast<std::uint8_t>(garbage[1] % 9);
    garbage[2] = static_cast<std::uint8_t>(garbage[2] % 40);  // a small h, so that some decode
    const std::size_t declared = 2 * garbage[2] + (garbage[0] & 1);
    if (auto r = decode_stream(garbage)) {
      EXPECT_EQ(r->size(), declared) << trial;
      if (garbage[0] & 1) {
        EXPECT_EQ(r->back(), garbage.back()) << trial;
      }
      ++decoded;
    }
    const std::uint64_t count = rng() % 1000;
    if (auto p = decode_plane(garbage, count, rng() % 9)) {
      EXPECT_EQ(p->size(), count) << trial;
    }
  }
  EXPECT_GT(decoded, 0);
  // A corrupted initial state far below 2^16 needs several words for one decision.
  // State 0, then words 0, 1, 0 before the state is back at 2^16.
  auto low = bytes({0, 0, 0, 0, 0, 0, 1, 0, 0, 0});
  low.insert(low.end(), 64, 0x55);
  EXPECT_TRUE(decode_plane(low, 3, 3));
  EXPECT_EQ(decode_plane(bytes({0, 0, 0, 0, 0, 0, 1, 0}), 1, 3).error(), AransError::Truncated);
}

TEST(AransHostile, PlanesAreMeasuredBeforeMemoryIsReserved) {
  // The most compressible planes there are (one byte value throughout, every
  // context width) still decode: a plane's capacity check never refuses a
  // stream the encoder can write.
  for (unsigned c : {0u, 3u, 8u}) {
    for (int value : {0x00, 0xFF}) {
      const std::vector<std::uint8_t> plane(1 << 21, static_cast<std::uint8_t>(value));
      const auto enc = to_vec(encode_plane(plane, c).value());
      EXPECT_EQ(to_vec(decode_plane(enc, plane.size(), c).value()), plane) << c << " " << value;
      EXPECT_EQ(decode_plane(enc, 400 * enc.size(), c).error(), AransError::Truncated);
    }
  }
  // A short stream declaring 2^28 values is refused as cut short at once, for
  // any limit that asks for more than its planes can hold.
  auto s = bytes({0, 8, 0x80, 0x80, 0x80, 0x80, 0x01, 0x20});
  s.resize(72, 0x11);
  for (std::uint64_t limit : {100000ull, ~0ull}) {
    auto r = decode_stream_values(s, limit, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AransError::Truncated);
  }
}

TEST(AransHostile, HugeClaimedLengthFailsFast) {
  // 2^28 pairs claimed, a handful of bytes given.
  auto s = bytes({0, 8, 0x80, 0x80, 0x80, 0x80, 0x01, 0x06, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0});
  auto r = decode_stream(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AransError::Truncated);
}

}  // namespace
}  // namespace tolvarine
