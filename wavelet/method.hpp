// The wavelets this library implements, by the names the rest of the codec
// uses for them. The transforms depend on nothing else in the codec.
#pragma once

#include <cstdint>

namespace tolvarine {

enum class CompressionMethod : std::uint8_t { Cdf53 = 0, Cdf97 = 1, Db4 = 2, Sym4 = 3 };

}  // namespace tolvarine
