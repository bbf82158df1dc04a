/*
 * Times the wavelet transforms at two depths: single-level kernels called directly, scalar or
 * vectorised, and full 8-level transforms through the make_wavelet interface. The single-level
 * runs size and own every buffer themselves, so their length formulas must match what each kernel
 * writes. Throughput is in signal samples for both directions.
 */
#include <benchmark/benchmark.h>

#include "bench/inputs.hpp"
#include "wavelet/filter_bank.hpp"
#include "wavelet/kernels.hpp"
#include "wavelet/wavelet.hpp"

namespace tolvarine {
namespace {

// Falls back to the scalar kernels when vector_kernels() returns null, so on such a machine the
// rows with vectorised = 1 time scalar code too.
const LevelKernels& kernels_for(int vectorised) {
  if (vectorised && vector_kernels()) return *vector_kernels();
  return scalar_kernels();
}

// Arguments: samples, vectorised (0/1), wavelet (0 cdf53, 1 cdf97, 2 db4).
void BM_ForwardLevel(benchmark::State& state) {
  const std::size_t m = static_cast<std::size_t>(state.range(0));
  const LevelKernels& k = kernels_for(static_cast<int>(state.range(1)));
  const auto x = bench::signal(m);
  const auto db = FilterBankWavelet::daubechies4();
  const int which = static_cast<int>(state.range(2));
  // The filter bank yields longer bands than lifting: for m = 1048576, db4 needs 524291
  // coefficients per band and the cdf wavelets 524288. For odd m the rounding up gives the cdf
  // approximation the extra sample.
  const std::size_t n = which == 2 ? (m + 7) / 2 : (m + 1) / 2;
  std::vector<float> a(n), d(n);
  for (auto _ : state) {
    if (which == 0) k.cdf53_forward(x.data(), m, a.data(), d.data());
    if (which == 1) k.cdf97_forward(x.data(), m, a.data(), d.data());
    if (which == 2) k.filter_bank_forward(db.low_pass().data(), db.high_pass().data(), x.data(), m, a.data(), d.data());
    benchmark::DoNotOptimize(a.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_InverseLevel(benchmark::State& state) {
  const std::size_t m = static_cast<std::size_t>(state.range(0));
  const LevelKernels& k = kernels_for(static_cast<int>(state.range(1)));
  const auto db = FilterBankWavelet::daubechies4();
  const int which = static_cast<int>(state.range(2));
  const std::size_t n = which == 2 ? (m + 7) / 2 : (m + 1) / 2;
  // The bands are plain signals, not a real decomposition, since only time is measured. Lifting
  // details have m / 2 entries, one fewer than the approximation when m is odd.
  const auto a = bench::signal(n, 2), d = bench::signal(which == 2 ? n : m / 2, 3);
  // For db4, 2 * n - 6 undoes the band length: n = 524291 gives 1048576 again. The lifting kernels
  // get work as two scratch areas, n floats and then m / 2, which together fill exactly m.
  std::vector<float> y(which == 2 ? 2 * n - 6 : m), work(m);
  for (auto _ : state) {
    if (which == 0) k.cdf53_inverse(a.data(), n, d.data(), m / 2, work.data(), work.data() + n, y.data());
    if (which == 1) k.cdf97_inverse(a.data(), n, d.data(), m / 2, work.data(), work.data() + n, y.data());
    if (which == 2) k.filter_bank_inverse(db.low_pass().data(), db.high_pass().data(), a.data(), d.data(), n, y.data());
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The vectorised flag varies fastest, so the scalar and vector rows of the same wavelet and size
// are listed next to each other.
void level_args(benchmark::internal::Benchmark* b) {
  for (int which : {0, 1, 2})
    for (int size : {1 << 20, 16 << 20})
      for (int vec : {0, 1}) b->Args({size, vec, which});
}

BENCHMARK(BM_ForwardLevel)->Apply(level_args)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InverseLevel)->Apply(level_args)->Unit(benchmark::kMillisecond)->UseRealTime();

// Full 8-level decomposition and reconstruction (the active kernels).
void BM_Decompose8(benchmark::State& state) {
  const auto x = bench::signal(static_cast<std::size_t>(state.range(0)));
  auto w = make_wavelet(static_cast<CompressionMethod>(state.range(1)));
  for (auto _ : state) {
    auto d = w->decompose(x, 8);
    benchmark::DoNotOptimize(d->data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Reconstruct8(benchmark::State& state) {
  const auto x = bench::signal(static_cast<std::size_t>(state.range(0)));
  auto w = make_wavelet(static_cast<CompressionMethod>(state.range(1)));
  auto d = w->decompose(x, 8).value();
  // These spans only view the detail vectors inside d, so d must stay alive and unchanged while
  // the loop runs.
  std::vector<std::span<const float>> details;
  for (const auto& level : d) details.emplace_back(level.details);
  for (auto _ : state) {
    // Only the last level's approximation goes in; the earlier ones are rebuilt on the way from
    // the details.
    auto y = w->reconstruct(d.back().approximation, details);
    benchmark::DoNotOptimize(y->data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Decompose8)->ArgsProduct({{1 << 20, 16 << 20}, {0, 1, 2}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reconstruct8)->ArgsProduct({{1 << 20, 16 << 20}, {0, 1, 2}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tolvarine
