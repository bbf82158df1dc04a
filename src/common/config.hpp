// The four compression choices a caller makes, shared by every stage.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "wavelet/method.hpp"

namespace tolvarine {

enum class CutoffLevel : std::uint8_t { Low = 0, Medium = 1, High = 2 };
enum class EntropyCoder : std::uint8_t { Deflate = 0, Arans = 1, Auto = 2 };

struct CompressionConfig {
  CompressionMethod method = CompressionMethod::Cdf97;
  std::uint8_t scale = 11;
  CutoffLevel cutoff = CutoffLevel::Low;
  EntropyCoder coder = EntropyCoder::Auto;

  friend bool operator==(const CompressionConfig&, const CompressionConfig&) = default;
};

using MethodCode = std::array<std::uint8_t, 4>;

// The four bytes that name a method in the stream header ("cf53", "cf97", "db04", "sym4").
MethodCode method_code(CompressionMethod method);
// The method a header code names, or nothing for an unknown code (compared byte for byte).
std::optional<CompressionMethod> method_from_code(const MethodCode& code);

}  // namespace tolvarine
