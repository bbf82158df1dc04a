// Table parts against both of their decoders. Byte 0: bit 0 picks four or
// sixteen states, the rest where the part's one band splits in two (so that
// the second band starts off the states' rhythm), byte 1 the values asked
// for (in units of 512); the rest is the part. The vector decoder and the
// portable one must both refuse it, or both give the same values; the
// encoder's vector and portable passes must write the same part from those
// values, and it must give them back.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "src/v2/table_coder.hpp"

using namespace tolvarine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned states = data[0] & 1 ? kWideTableStates : kTableStates;
  const std::size_t count = 512 * std::size_t{data[1]} + 1;
  const std::size_t split = count * (data[0] >> 1) / 128;
  const Band bands[2] = {{split, 0}, {count - split, 1}};
  const std::span<const std::uint8_t> part(data + 2, size - 2);
  std::vector<std::int32_t> vector(count), portable(count);
  const bool a = decode_table_part(part, bands, vector, states, true).has_value();
  const bool b = decode_table_part(part, bands, portable, states, false).has_value();
  if (a != b || (a && vector != portable)) std::abort();
  if (!a) return 0;
  ByteBuffer again, slow;
  if (!encode_table_part(portable, bands, again, states, true) || !encode_table_part(portable, bands, slow, states, false))
    return 0;
  if (again != slow) std::abort();
  std::vector<std::int32_t> back(count);
  if (!decode_table_part(again, bands, back, states) || back != portable) std::abort();
  return 0;
}
