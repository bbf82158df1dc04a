#include <benchmark/benchmark.h>

#include "bench/inputs.hpp"
#include "src/arans.hpp"

namespace tolvarine {
namespace {

void BM_EncodeStream(benchmark::State& state) {
  const auto input = bench::coefficient_bytes(static_cast<std::size_t>(state.range(0)));
  std::size_t out = 0;
  for (auto _ : state) {
    auto s = encode_stream(input);
    out = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.counters["ratio"] = double(input.size()) / double(out);
}

void BM_DecodeStream(benchmark::State& state) {
  const auto input = bench::coefficient_bytes(static_cast<std::size_t>(state.range(0)));
  const auto stream = encode_stream(input);
  for (auto _ : state) {
    auto r = decode_stream(stream);
    benchmark::DoNotOptimize(r->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_EncodeStream)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeStream)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tolvarine
