/*
 * Builds the codec's errors and turns them into display text. The factories set the kind and at
 * most one payload (bytes, text or number), and render() reads back the payload that belongs to
 * the kind, so a factory and its case must agree. Both to_string() and the stream operator go
 * through render(). Raw bytes from a stream are checked as UTF-8 before they reach the text.
 */
#include "src/common/error.hpp"

#include <ostream>
#include <sstream>

#include "src/common/format.hpp"

namespace tolvarine {

// Decodes one sequence at a time and stops at the first bad one; empty input is valid.
bool is_valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b = s[i];
    std::size_t extra;
    std::uint32_t cp;
    // The smallest code point that needs this many bytes: C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    std::uint32_t min;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, cp = b & 0x07, min = 0x10000;
    } else {
      // A continuation byte (80 to BF) in the lead position, or F8 and above.
      return false;
    }
    // The loop keeps i below the size, so the subtraction can't wrap; a sequence cut short by the
    // end is refused before its bytes are read.
    if (s.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const std::uint8_t c = s[i + k];
      if ((c & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (c & 0x3F);
    }
    // Four bytes can reach past Unicode's end: F4 90 80 80 gives 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

namespace {

// One invalid byte replaces the whole payload with question marks, one for each byte, so the
// message still shows its length.
void write_raw(std::ostream& sink, const std::vector<std::uint8_t>& bytes) {
  if (is_valid_utf8(bytes)) {
    sink.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  } else {
    for (std::size_t i = 0; i < bytes.size(); ++i) sink.put('?');
  }
}

// The error owns a copy, so it may outlive the buffer the span points into.
template <std::size_t N>
std::vector<std::uint8_t> copy_bytes(std::span<const std::uint8_t, N> bytes) {
  return {bytes.begin(), bytes.end()};
}

}  // namespace

TolvarineError TolvarineError::invalid_method(std::span<const std::uint8_t, 4> code) {
  TolvarineError e(Kind::InvalidMethod);
  e.bytes_ = copy_bytes(code);
  return e;
}
TolvarineError TolvarineError::invalid_magic(std::span<const std::uint8_t, 4> magic) {
  TolvarineError e(Kind::InvalidMagic);
  e.bytes_ = copy_bytes(magic);
  return e;
}
TolvarineError TolvarineError::invalid_format_tag(std::span<const std::uint8_t, 2> tag) {
  TolvarineError e(Kind::InvalidFormatTag);
  e.bytes_ = copy_bytes(tag);
  return e;
}
TolvarineError TolvarineError::invalid_version(std::span<const std::uint8_t, 2> version) {
  TolvarineError e(Kind::InvalidVersion);
  e.bytes_ = copy_bytes(version);
  return e;
}
TolvarineError TolvarineError::transform(std::string text) {
  TolvarineError e(Kind::Transform);
  e.text_ = std::move(text);
  return e;
}
TolvarineError TolvarineError::io(std::string text) {
  TolvarineError e(Kind::Io);
  e.text_ = std::move(text);
  return e;
}
TolvarineError TolvarineError::out_of_memory(std::uint64_t count) {
  TolvarineError e(Kind::OutOfMemory);
  e.number_ = count;
  return e;
}
TolvarineError TolvarineError::invalid_header() { return TolvarineError(Kind::InvalidHeader); }
TolvarineError TolvarineError::unsupported_configuration(std::string text) {
  TolvarineError e(Kind::UnsupportedConfiguration);
  e.text_ = std::move(text);
  return e;
}
TolvarineError TolvarineError::decompression_failed(std::string text) {
  TolvarineError e(Kind::DecompressionFailed);
  e.text_ = std::move(text);
  return e;
}
TolvarineError TolvarineError::unsupported_scale(std::uint8_t scale) {
  TolvarineError e(Kind::UnsupportedScale);
  e.number_ = scale;
  return e;
}
TolvarineError TolvarineError::unknown_coder(std::uint8_t coder) {
  TolvarineError e(Kind::UnknownCoder);
  e.number_ = coder;
  return e;
}

// The switch has no default: a new kind without a case here would render as empty text.
void TolvarineError::render(std::ostream& sink) const {
  switch (kind_) {
    case Kind::InvalidMethod:
    // Both kinds share this wording; a caller tells them apart by kind(), not by the text.
    case Kind::InvalidFormatTag:
      sink << "Invalid compression method '";
      write_raw(sink, bytes_);
      sink << "'";
      break;
    case Kind::InvalidMagic:
      sink << "Magic should be 'TOLV' but it was '";
      write_raw(sink, bytes_);
      sink << "'";
      break;
    case Kind::InvalidVersion:
      sink << "Invalid header version '";
      write_raw(sink, bytes_);
      sink << "'";
      break;
    case Kind::Transform:
    case Kind::Io:
      sink << text_;
      break;
    case Kind::OutOfMemory:
      // Converted to a string first, so the digits stay decimal even on a sink set to hexadecimal.
      sink << "Out of memory, can't allocate additional " << std::to_string(number_);
      break;
    case Kind::InvalidHeader:
      sink << "Header is invalid";
      break;
    case Kind::UnsupportedConfiguration:
      sink << "Unsupported compression configuration '" << text_ << "'";
      break;
    case Kind::DecompressionFailed:
      sink << "Can't decompress data, reason: " << text_;
      break;
    case Kind::UnsupportedScale:
      sink << "Only scaled " << kMinScale << ".." << kMaxScale << " is supported, but it was "
           << std::to_string(number_);
      break;
    case Kind::UnknownCoder:
      sink << "Unknown entropy coder " << std::to_string(number_);
      break;
  }
}

std::string TolvarineError::to_string() const {
  std::ostringstream out;
  render(out);
  return std::move(out).str();
}

std::ostream& operator<<(std::ostream& sink, const TolvarineError& error) {
  error.render(sink);
  return sink;
}

}  // namespace tolvarine
