// The 52-byte little-endian header at the front of every stream.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "src/common/config.hpp"
#include "src/common/error.hpp"
#include "src/common/format.hpp"

namespace tolvarine {

struct TolvarineHeader {
  std::array<std::uint8_t, 4> magic{};
  std::array<std::uint8_t, 2> version{};
  std::array<std::uint8_t, 2> format_tag{};
  MethodCode method_code{};
  std::uint8_t levels = 0;
  std::uint8_t scale = 0;
  std::uint8_t coder = 0;
  std::uint8_t reserved_byte = 0;
  std::uint32_t sample_count = 0;
  float min = 0;
  float max = 0;
  float mean = 0;
  std::uint32_t payload_len = 0;
  std::array<std::uint8_t, 16> reserved{};

  // The header the compressor writes: magic "TOLV", version 1.1, tag "f3",
  // zero reserved fields.
  static TolvarineHeader for_stream(CompressionMethod method, std::uint8_t levels,
                                    std::uint8_t scale, std::uint8_t coder,
                                    std::uint32_t sample_count, float min, float max,
                                    float mean, std::uint32_t payload_len);

  // Parses and checks bytes 0..51 of a stream; the checks run in a fixed
  // order and the first failure decides the error.
  static Result<TolvarineHeader> from_bytes(std::span<const std::uint8_t> stream);

  // Writes the 52-byte image of every field as held.
  void write_to(std::span<std::uint8_t, kHeaderSize> out) const;
  std::array<std::uint8_t, kHeaderSize> to_bytes() const;
};

}  // namespace tolvarine
