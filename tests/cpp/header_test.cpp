/*
 * Checks the v1 stream header in both directions: a header built from known values is written to
 * bytes, looked at by offset, parsed and written again. The other tests start from that same good
 * image, edit a copy and look at what the parser answers, so each outcome comes from the edit
 * alone. Together they fix the order of the parser's checks, the exact error texts, and which
 * fields pass through unchecked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "src/v1/header.hpp"

namespace tolvarine {
namespace {

using Kind = TolvarineError::Kind;

std::array<std::uint8_t, kHeaderSize> valid_image() {
  return TolvarineHeader::for_stream(CompressionMethod::Cdf97, 6, 11, 1, 1000, -2.5f, 7.25f,
                                     0.125f, 123)
      .to_bytes();
}

// Stores the float's bits low byte first whatever the machine's own order, as the header does:
// infinity, 0x7F800000, becomes 00 00 80 7F. Offsets 20, 24 and 28 are min, max and mean.
void put_f32(std::array<std::uint8_t, kHeaderSize>& img, std::size_t at, float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  for (int k = 0; k < 4; ++k) img[at + k] = static_cast<std::uint8_t>(bits >> (8 * k));
}

TEST(Header, WriteThenParse) {
  const auto img = valid_image();
  // Little-endian fields at fixed offsets.
  EXPECT_EQ(std::string(img.begin(), img.begin() + 12), "TOLV\x01\x01" "f3cf97");
  EXPECT_EQ(img[12], 6);
  // 1000 is 0x3E8, so byte 16 is 0xE8 and byte 17 is 3; a count under 256 would not show a swapped
  // byte order as clearly.
  EXPECT_EQ(img[16], 1000 & 0xFF);
  EXPECT_EQ(img[17], 1000 >> 8);
  EXPECT_EQ(img[32], 123);
  auto h = TolvarineHeader::from_bytes(img);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->levels, 6);
  EXPECT_EQ(h->scale, 11);
  EXPECT_EQ(h->coder, 1);
  EXPECT_EQ(h->sample_count, 1000u);
  EXPECT_EQ(h->min, -2.5f);
  EXPECT_EQ(h->max, 7.25f);
  EXPECT_EQ(h->mean, 0.125f);
  EXPECT_EQ(h->payload_len, 123u);
  EXPECT_EQ(h->to_bytes(), img);
}

// Rows that break two fields expect the message of the check that runs first: magic, version and
// method come before scale, scale before coder, coder before the floats. Moving a check in the
// parser changes these answers.
TEST(Header, ChecksInOrder) {
  struct Case {
    const char* what;
    std::function<void(std::array<std::uint8_t, kHeaderSize>&)> edit;
    std::string error;  // empty: accepted
  };
  // The length 27 is 24 characters of text, the two raw version bytes and the closing quote.
  // Without it, the string for version 0,1 would end at its zero byte.
  const std::vector<Case> cases = {
      {"magic and scale wrong", [](auto& b) { b[3] = 'X'; b[13] = 99; }, "Magic should be 'TOLV' but it was 'TOLX'"},
      {"version 2 and method wrong", [](auto& b) { b[4] = 2; b[8] = 'x'; },
       std::string("Invalid header version '\x02\x01'", 27)},
      {"version 0,1", [](auto& b) { b[4] = 0; b[5] = 1; }, std::string("Invalid header version '\0\x01'", 27)},
      {"version 1,0", [](auto& b) { b[5] = 0; }, ""},
      {"version 1,7", [](auto& b) { b[5] = 7; }, ""},
      {"format tag f4 and scale", [](auto& b) { b[7] = '4'; b[13] = 1; }, "Invalid compression method 'f4'"},
      {"method cf98", [](auto& b) { b[11] = '8'; }, "Invalid compression method 'cf98'"},
      {"method in capitals", [](auto& b) { b[8] = 'C'; b[9] = 'F'; }, "Invalid compression method 'CF97'"},
      {"method with trailing space", [](auto& b) { b[11] = ' '; }, "Invalid compression method 'cf9 '"},
      {"scale 5", [](auto& b) { b[13] = 5; }, "Only scaled 6..12 is supported, but it was 5"},
      {"scale 13 and coder 2", [](auto& b) { b[13] = 13; b[14] = 2; }, "Only scaled 6..12 is supported, but it was 13"},
      {"scale 6", [](auto& b) { b[13] = 6; }, ""},
      {"scale 12", [](auto& b) { b[13] = 12; }, ""},
      {"coder 0", [](auto& b) { b[14] = 0; }, ""},
      {"coder 2 and NaN min", [](auto& b) { b[14] = 2; put_f32(b, 20, NAN); }, "Unknown entropy coder 2"},
      {"NaN min", [](auto& b) { put_f32(b, 20, NAN); }, "Header is invalid"},
      {"infinite max", [](auto& b) { put_f32(b, 24, INFINITY); }, "Header is invalid"},
      {"-infinite mean", [](auto& b) { put_f32(b, 28, -INFINITY); }, "Header is invalid"},
      {"largest finite values", [](auto& b) {
         // Max minus min overflows a float here, yet the header is accepted: each value has to be
         // finite, not their difference.
         put_f32(b, 20, -std::numeric_limits<float>::max());
         put_f32(b, 24, std::numeric_limits<float>::max());
         put_f32(b, 28, std::numeric_limits<float>::max());
       }, ""},
  };
  // Each case edits a fresh image, so no edit carries over into the next.
  for (const auto& c : cases) {
    auto img = valid_image();
    c.edit(img);
    auto h = TolvarineHeader::from_bytes(img);
    if (c.error.empty()) {
      EXPECT_TRUE(h) << c.what;
    } else {
      ASSERT_FALSE(h) << c.what;
      EXPECT_EQ(h.error().to_string(), c.error) << c.what;
    }
  }
}

TEST(Header, ShortInputAndUncheckedFields) {
  const auto img = valid_image();
  // The 16 reserved bytes run from offset 36 to 51, so 51 bytes are one too few.
  EXPECT_EQ(TolvarineHeader::from_bytes(std::span(img.data(), 51)).error().kind(), Kind::InvalidHeader);
  EXPECT_EQ(TolvarineHeader::from_bytes({}).error().kind(), Kind::InvalidHeader);
  // Fields the parser never refuses are carried as read.
  for (std::uint8_t levels : {0, 255}) {
    auto b = img;
    b[12] = levels;
    b[15] = 0xAB;
    b[16] = 0xFF; b[17] = 0xFF; b[18] = 0xFF; b[19] = 0xFF;
    b[32] = 0xFF; b[33] = 0xFF; b[34] = 0xFF; b[35] = 0xFF;
    // Each reserved byte gets its own offset as its value, so a field read one place off would
    // show.
    for (std::size_t i = 36; i < 52; ++i) b[i] = static_cast<std::uint8_t>(i);
    auto h = TolvarineHeader::from_bytes(b);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->levels, levels);
    EXPECT_EQ(h->reserved_byte, 0xAB);
    EXPECT_EQ(h->sample_count, 0xFFFFFFFFu);
    EXPECT_EQ(h->payload_len, 0xFFFFFFFFu);
    EXPECT_EQ(h->reserved[0], 36);
    EXPECT_EQ(h->reserved[15], 51);
    EXPECT_EQ(h->to_bytes(), b);
  }
  // Bytes after the header are left alone.
  std::vector<std::uint8_t> longer(img.begin(), img.end());
  longer.resize(500, 0xEE);
  EXPECT_TRUE(TolvarineHeader::from_bytes(longer));
}

}  // namespace
}  // namespace tolvarine
