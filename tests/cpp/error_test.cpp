/*
 * Pins the exact message text of errors built by the TolvarineError factories. One test runs a
 * table of errors through both to_string and stream insertion, so the two outputs must agree; the
 * other feeds raw bytes to the factories that quote them in their message.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "src/common/error.hpp"
#include "tests/cpp/test_util.hpp"

namespace tolvarine {
namespace {

using E = TolvarineError;

// Reads exactly four bytes and drops the terminator, so the literal needs at least four. The casts
// are needed because narrowing a char inside braces does not compile.
std::array<std::uint8_t, 4> four(const char* s) { return {std::uint8_t(s[0]), std::uint8_t(s[1]), std::uint8_t(s[2]), std::uint8_t(s[3])}; }

TEST(TolvarineError, DisplayTexts) {
  const std::array<std::uint8_t, 2> f4 = {'f', '4'};
  const std::array<std::uint8_t, 2> v20 = {2, 0};
  const struct {
    TolvarineError error;
    // A std::string, not a C string, since the version case holds a zero byte: 24 characters of
    // prefix, bytes 2 and 0, and the closing quote make the 27 given there.
    std::string text;
  } cases[] = {
      {E::invalid_method(four("cf98")), "Invalid compression method 'cf98'"},
      {E::invalid_magic(four("TOLX")), "Magic should be 'TOLV' but it was 'TOLX'"},
      {E::invalid_format_tag(f4), "Invalid compression method 'f4'"},
      {E::invalid_version(v20), std::string("Invalid header version '\x02\0'", 27)},
      {E::transform("Buffer was too small for provided level"), "Buffer was too small for provided level"},
      {E::io("write failed"), "write failed"},
      {E::out_of_memory(18446744073709551615ull), "Out of memory, can't allocate additional 18446744073709551615"},
      {E::invalid_header(), "Header is invalid"},
      {E::unsupported_configuration("Can't compress empty data"),
       "Unsupported compression configuration 'Can't compress empty data'"},
      {E::decompression_failed("Stream truncated"), "Can't decompress data, reason: Stream truncated"},
      {E::unsupported_scale(13), "Only scaled 6..12 is supported, but it was 13"},
      {E::unknown_coder(2), "Unknown entropy coder 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    // A new stream for each case, so earlier texts don't pile up in the comparison.
    std::ostringstream sink;
    sink << c.error;
    EXPECT_EQ(sink.str(), c.text);
  }
}

TEST(TolvarineError, RawBytesUtf8OrPlaceholders) {
  // Valid UTF-8 goes in unchanged, control bytes and all; anything else is
  // one '?' per byte for the whole value.
  EXPECT_EQ(E::invalid_magic(four("\x01\x1b\x7f\x0a")).to_string(),
            "Magic should be 'TOLV' but it was '\x01\x1b\x7f\x0a'");
  EXPECT_EQ(E::invalid_magic(four("TO\xFFV")).to_string(), "Magic should be 'TOLV' but it was '" "????" "'");
  EXPECT_EQ(E::invalid_method(four("\xC3\xA9\xC3\xA9")).to_string(), "Invalid compression method '\xC3\xA9\xC3\xA9'");
  // Overlong form, surrogate, truncated sequence.
  EXPECT_EQ(E::invalid_method(four("\xC0\xAF" "ab")).to_string(), "Invalid compression method '" "????" "'");
  // ED A0 80 would decode to the surrogate U+D800. The split ends the hex escape, which would
  // otherwise take the 'a' as another digit.
  EXPECT_EQ(E::invalid_method(four("\xED\xA0\x80" "a")).to_string(), "Invalid compression method '" "????" "'");
  // E2 opens a three-byte sequence, but the array ends there, so the valid 'a' is replaced too.
  const std::array<std::uint8_t, 2> cut = {'a', 0xE2};
  EXPECT_EQ(E::invalid_version(cut).to_string(), "Invalid header version '" "??" "'");
  EXPECT_EQ(E::invalid_method(four("\xF0\x9F\x98\x80")).to_string(), "Invalid compression method '\xF0\x9F\x98\x80'");
}

}  // namespace
}  // namespace tolvarine
