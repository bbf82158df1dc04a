/*
 * Times encode_stream and decode_stream_values on synthetic coefficient bytes, 1 MiB and 64 MiB,
 * with one and two threads. The input, and for decoding its encoded stream, is built before the
 * timed loop and stays out of the measurement. Both directions report throughput in uncompressed
 * bytes, so their figures compare directly.
 */
#include <benchmark/benchmark.h>

#include "bench/inputs.hpp"
#include "src/v1/arans.hpp"

namespace tolvarine {
namespace {

void BM_EncodeStream(benchmark::State& state) {
  const auto input = bench::coefficient_bytes(static_cast<std::size_t>(state.range(0)));
  std::size_t out = 0;
  for (auto _ : state) {
    auto s = encode_stream(input, static_cast<unsigned>(state.range(1))).value();
    out = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.counters["ratio"] = double(input.size()) / double(out);
}

void BM_DecodeStream(benchmark::State& state) {
  const auto input = bench::coefficient_bytes(static_cast<std::size_t>(state.range(0)));
  const auto stream = encode_stream(input).value();
  for (auto _ : state) {
    // The limit ~0ull is the largest 64-bit value, so no values are cut off and the whole stream
    // is decoded.
    auto r = decode_stream_values(stream, ~0ull, static_cast<unsigned>(state.range(1)));
    benchmark::DoNotOptimize(r->bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Arguments: input bytes, threads (1: both planes interleaved on one core, 2: a plane per thread).
void stream_args(benchmark::internal::Benchmark* b) {
  for (int threads : {1, 2})
    for (int n : {1 << 20, 64 << 20}) b->Args({n, threads});
}

// Wall-clock time, because the main thread's CPU time would miss work done on a second thread.
BENCHMARK(BM_EncodeStream)->Apply(stream_args)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeStream)->Apply(stream_args)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tolvarine
