// The C API's readers on arbitrary bytes: tolv_decompressed_size, then
// tolv_decompress into float32 or float64 (chosen by the first byte) with a
// buffer of the size it asks for, or one sample short. Every answer must be
// a sample count or an error code; nothing may read or write out of bounds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "include/tolvarine/tolvarine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t how = data[0];
  const std::uint8_t* stream = data + 1;
  const std::size_t len = size - 1;
  const std::size_t count = tolv_decompressed_size(stream, len);
  if (tolv_is_error(count)) {
    (void)tolv_error_name(count);
    return 0;
  }
  if (count > (std::size_t{1} << 22)) return 0;  // the reader's memory follows the declared signal
  const std::size_t cap = (how & 2) && count > 0 ? count - 1 : count;
  std::size_t got;
  if (how & 1) {
    std::vector<double> out(cap);
    got = tolv_decompress_f64(out.data(), out.size(), stream, len);
  } else {
    std::vector<float> out(cap);
    got = tolv_decompress(out.data(), out.size(), stream, len);
  }
  if (!tolv_is_error(got) && got != count) __builtin_trap();
  if (!tolv_is_error(got) && cap < count) __builtin_trap();
  return 0;
}
