// decompress on arbitrary bytes: it must return samples or an error, never
// crash, read out of bounds or spend more than the declared signal allows.
#include <cstddef>
#include <cstdint>
#include <span>

#include "src/v1/decompressor.hpp"
#include "src/v1/header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> stream(data, size);
  // Keep a run's memory to what a fuzzing process can hold: a header may
  // honestly declare two billion samples.
  if (auto h = tolvarine::TolvarineHeader::from_bytes(stream); h && h->sample_count > (1u << 22)) return 0;
  for (unsigned threads : {1u, 2u}) {
    auto r = tolvarine::decompress(stream, threads);
    if (r && r->size() != tolvarine::TolvarineHeader::from_bytes(stream)->sample_count) __builtin_trap();
  }
  return 0;
}
