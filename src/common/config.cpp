/*
 * Translates between a compression method and its four header bytes through one table that the
 * enum's numeric value indexes, so the rows must stay in the enumerators' order.
 */
#include "src/common/config.hpp"

namespace tolvarine {
namespace {
constexpr std::array<MethodCode, 4> kCodes = {{
    {'c', 'f', '5', '3'},
    {'c', 'f', '9', '7'},
    {'d', 'b', '0', '4'},
    {'s', 'y', 'm', '4'},
}};
}  // namespace

MethodCode method_code(CompressionMethod method) {
  return kCodes[static_cast<std::size_t>(method)];
}

std::optional<CompressionMethod> method_from_code(const MethodCode& code) {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i] == code) return static_cast<CompressionMethod>(i);
  }
  return std::nullopt;
}

}  // namespace tolvarine
