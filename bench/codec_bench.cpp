/*
 * Times whole-signal compress and decompress on a synthetic float signal, over sizes, methods,
 * entropy coders and thread counts. Both benchmarks build their configuration from the same
 * argument tuple, with the scale fixed at 11 and the cutoff at Low, so a row of one matches a row
 * of the other. Throughput counts the float samples, not the compressed bytes.
 */
#include <benchmark/benchmark.h>

#include "bench/inputs.hpp"
#include "src/v1/compressor.hpp"
#include "src/v1/decompressor.hpp"

namespace tolvarine {
namespace {

// Arguments: samples, method (0..3), coder (0 deflate, 1 arans), threads.
void BM_Compress(benchmark::State& state) {
  const auto x = bench::signal(static_cast<std::size_t>(state.range(0)));
  const CompressionConfig config{static_cast<CompressionMethod>(state.range(1)), 11, CutoffLevel::Low,
                                 static_cast<EntropyCoder>(state.range(2))};
  std::size_t size = 0;
  for (auto _ : state) {
    auto s = compress(x, config, static_cast<unsigned>(state.range(3)));
    size = s->size();
    benchmark::DoNotOptimize(s->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 4);
  // Four bytes per float32 sample over the stream size: a ratio of 8 means half a byte per sample.
  state.counters["ratio"] = 4.0 * double(x.size()) / double(size);
}

void BM_Decompress(benchmark::State& state) {
  const auto x = bench::signal(static_cast<std::size_t>(state.range(0)));
  const CompressionConfig config{static_cast<CompressionMethod>(state.range(1)), 11, CutoffLevel::Low,
                                 static_cast<EntropyCoder>(state.range(2))};
  // The thread argument is not passed here; it varies only the timed decompress.
  const auto s = compress(x, config).value();
  for (auto _ : state) {
    auto y = decompress(s, static_cast<unsigned>(state.range(3)));
    benchmark::DoNotOptimize(y->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 4);
}

void codec_args(benchmark::internal::Benchmark* b) {
  for (int threads : {1, 2})
    for (int n : {1 << 20, 4 << 20, 16 << 20}) b->Args({n, 1, 1, threads});  // the default: cdf97 + rANS
  // Methods and coders are compared at one size on one thread, which adds 8 runs to the 6 above.
  for (int method = 0; method < 4; ++method)
    for (int coder : {0, 1}) b->Args({4 << 20, method, coder, 1});
}

BENCHMARK(BM_Compress)->Apply(codec_args)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decompress)->Apply(codec_args)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tolvarine
