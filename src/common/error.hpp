// The codec's one error type. Every fallible operation of the core returns
// Result<T>: the value or a TolvarineError. Nothing in the core throws.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tolvarine {

class TolvarineError {
 public:
  enum class Kind : std::uint8_t {
    InvalidMethod,
    InvalidMagic,
    InvalidFormatTag,
    InvalidVersion,
    Transform,
    Io,
    OutOfMemory,
    InvalidHeader,
    UnsupportedConfiguration,
    DecompressionFailed,
    UnsupportedScale,
    UnknownCoder,
  };

  static TolvarineError invalid_method(std::span<const std::uint8_t, 4> code);
  static TolvarineError invalid_magic(std::span<const std::uint8_t, 4> magic);
  static TolvarineError invalid_format_tag(std::span<const std::uint8_t, 2> tag);
  static TolvarineError invalid_version(std::span<const std::uint8_t, 2> version);
  static TolvarineError transform(std::string text);
  static TolvarineError io(std::string text);
  static TolvarineError out_of_memory(std::uint64_t count);
  static TolvarineError invalid_header();
  static TolvarineError unsupported_configuration(std::string text);
  static TolvarineError decompression_failed(std::string text);
  static TolvarineError unsupported_scale(std::uint8_t scale);
  static TolvarineError unknown_coder(std::uint8_t coder);

  Kind kind() const { return kind_; }
  // The payload: raw bytes for the first four kinds, text for the text kinds.
  const std::vector<std::uint8_t>& raw_bytes() const { return bytes_; }
  const std::string& text() const { return text_; }
  std::uint64_t number() const { return number_; }

  // Writes the display text to a sink; a failing sink keeps its own state.
  void render(std::ostream& sink) const;
  std::string to_string() const;

  friend bool operator==(const TolvarineError&, const TolvarineError&) = default;

 private:
  explicit TolvarineError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::vector<std::uint8_t> bytes_;
  std::string text_;
  std::uint64_t number_ = 0;
};

std::ostream& operator<<(std::ostream& sink, const TolvarineError& error);

template <typename T>
using Result = std::expected<T, TolvarineError>;

// Runs `call` (which returns a Result), turning anything thrown inside it
// (only the standard library's allocations can throw) into OutOfMemory for
// `count` values: the core's one guard, so that nothing escapes a public call.
template <typename Call>
auto guarded(std::uint64_t count, Call&& call) noexcept -> decltype(call()) {
  try {
    return call();
  } catch (...) {
    return std::unexpected(TolvarineError::out_of_memory(count));
  }
}

// A reader's refusal of a stream, in its own words (every decoder's one path).
inline TolvarineError failed(std::string text) { return TolvarineError::decompression_failed(std::move(text)); }

// True when the bytes form valid UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace tolvarine
