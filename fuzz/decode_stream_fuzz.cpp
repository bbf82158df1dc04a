// The rANS stream decoder on arbitrary bytes, whole and with a limit on the
// values decoded; the two-thread decoder must agree with the serial one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "src/v1/arans.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks a limit on the values decoded (255: none).
  const std::uint64_t limit = data[0] == 255 ? ~0ull : std::uint64_t{data[0]} * 97;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  auto serial = tolvarine::decode_stream_values(stream, limit, 1);
  auto parallel = tolvarine::decode_stream_values(stream, limit, 2);
  if (bool(serial) != bool(parallel)) __builtin_trap();
  if (!serial) {
    if (serial.error() != parallel.error()) __builtin_trap();
    return 0;
  }
  if (serial->values != parallel->values || serial->values > limit) __builtin_trap();
  for (std::size_t i = 0; i < serial->values; ++i) {
    if (serial->bytes[i * serial->stride] != parallel->bytes[i * parallel->stride] ||
        serial->bytes[serial->plane1 + i * serial->stride] !=
            parallel->bytes[parallel->plane1 + i * parallel->stride])
      __builtin_trap();
  }
  return 0;
}
