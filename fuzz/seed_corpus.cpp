// Writes the seed corpora of the fuzz targets: valid streams of every
// method, coder and a few scales, rANS streams of both parities, and
// round-trip inputs, plus regression inputs for mended decoder faults.
//   seed_corpus DIR   (creates DIR/<target>/...)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "src/v1/arans.hpp"
#include "src/common/bytes.hpp"
#include "src/v1/compressor.hpp"
#include "src/v2/frames.hpp"
#include "src/v2/encode.hpp"
#include "src/v2/table_coder.hpp"

namespace fs = std::filesystem;
using namespace tolvarine;

namespace {

template <typename Bytes>
void write(const fs::path& dir, const std::string& name, const Bytes& bytes) {
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<float> signal(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(0.05f * float(i)) + noise(rng);
  return x;
}

std::vector<std::uint8_t> options_then_samples(std::uint8_t method, std::uint8_t scale, std::uint8_t cutoff,
                                               std::uint8_t coder, const std::vector<float>& x) {
  std::vector<std::uint8_t> out = {method, scale, cutoff, coder};
  const auto* p = reinterpret_cast<const std::uint8_t*>(x.data());
  out.insert(out.end(), p, p + 4 * x.size());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: seed_corpus DIR\n");
    return 2;
  }
  const fs::path root = argv[1];
  int k = 0;
  for (std::uint8_t method = 0; method < 4; ++method) {
    for (std::uint8_t coder : {0, 1}) {
      for (std::uint8_t scale : {6, 11, 12}) {
        for (std::size_t n : {3u, 50u, 300u}) {
          const auto x = signal(n, static_cast<std::uint32_t>(k));
          const CompressionConfig config{static_cast<CompressionMethod>(method), scale, CutoffLevel::Low,
                                         static_cast<EntropyCoder>(coder)};
          const auto s = compress(x, config).value();
          write(root / "decompress_fuzz", "stream_" + std::to_string(k), s);
          if (coder == 1 && s.size() > 52) {
            std::vector<std::uint8_t> framed = {255};
            framed.insert(framed.end(), s.begin() + 52, s.end());
            write(root / "decode_stream_fuzz", "payload_" + std::to_string(k), framed);
          }
          if (n < 100)
            write(root / "round_trip_fuzz", "signal_" + std::to_string(k),
                  options_then_samples(method, scale, static_cast<std::uint8_t>(k % 3), coder, x));
          ++k;
        }
      }
    }
  }
  // Non-finite samples and extreme values for the round trip.
  const float inf = INFINITY;
  write(root / "round_trip_fuzz", "non_finite",
        options_then_samples(1, 11, 0, 2, {1.0f, NAN, 3.0f, inf, -inf, 2.0f, 101325.0f}));
  write(root / "round_trip_fuzz", "tiny_range", options_then_samples(0, 12, 0, 1, {0.0f, 3e-6f, 1e-6f, 2e-6f}));

  // Regression: a long rANS payload behind a header declaring one sample
  // once made decoding cost the whole payload.
  {
    auto s = compress(signal(1 << 13, 99), {}).value();
    store_le32(&s[16], 1);
    s[12] = 1;
    write(root / "decompress_fuzz", "regression_one_sample_long_payload", s);
  }
  // Regression: min and max near the float32 limits decoded to -inf.
  {
    std::vector<float> x(32, 0.0f);
    for (std::size_t i = 0; i < x.size(); i += 3) x[i] = -3.4e38f;
    const auto s = compress(x, {CompressionMethod::Cdf53, 12, CutoffLevel::Low, EntropyCoder::Arans}).value();
    write(root / "decompress_fuzz", "regression_overflow_to_infinity", s);
    write(root / "round_trip_fuzz", "regression_overflow_to_infinity", options_then_samples(0, 12, 0, 1, x));
  }
  // Framed version-2 streams: two channels in frames of 512, both types.
  {
    auto x = signal(3000, 7);
    x[100] = NAN;
    x.insert(x.end(), x.begin(), x.end());
    const std::vector<double> wide(x.begin(), x.end());
    BlockCoding coding;
    coding.tolerance = {1e-3};
    FrameOptions o;
    o.frame_size = 1024;
    o.sample_rate = 100.0;
    for (const bool float64 : {false, true}) {
      auto r = float64 ? compress_frames(std::span<const double>(wide), 2, coding, o)
                       : compress_frames(std::span<const float>(x), 2, coding, o);
      if (!r) continue;
      std::vector<std::uint8_t> input = {static_cast<std::uint8_t>(float64 ? 2 : 0)};
      input.insert(input.end(), r->begin(), r->end());
      write(root / "version2_fuzz", "framed_" + std::to_string(k++), input);
    }
  }
  // Table-coded streams: one level, so both bands are big enough for tables.
  for (const bool float64 : {false, true}) {
    auto x = signal(9000, 21);
    x[10] = NAN;
    const std::vector<double> wide(x.begin(), x.end());
    WithinOptions o;
    o.tolerance = 1e-3;
    o.levels = 1;
    o.mode = BoundMode::Fast;
    o.coder = kSectionTable;
    auto r = float64 ? compress_within(std::span<const double>(wide), o) : compress_within(std::span<const float>(x), o);
    if (!r) continue;
    std::vector<std::uint8_t> input = {static_cast<std::uint8_t>(float64 ? 2 : 0)};
    input.insert(input.end(), r->stream.begin(), r->stream.end());
    write(root / "version2_fuzz", "table_" + std::to_string(k++), input);
  }
  // Table parts on four and sixteen states: small values (direct tokens
  // only), values with raw bits, and a few wide ones near the end.
  for (const unsigned states : {kTableStates, kWideTableStates}) {
    for (const int spread : {1, 300, 70000}) {
      std::mt19937 rng(spread + states);
      std::exponential_distribution<double> e(1.0 / spread);
      const std::size_t count = 512 * 20 + 1, split = count * 37 / 128;
      std::vector<std::int32_t> v(count);
      for (auto& z : v) z = static_cast<std::int32_t>((rng() & 1 ? 1 : -1) * std::min(e(rng), 4e9 / spread));
      if (spread == 1) v[count - 5] = -2147483647 - 1;
      const Band bands[2] = {{split, 0}, {count - split, 1}};
      ByteBuffer part;
      if (!encode_table_part(v, bands, part, states)) continue;
      std::vector<std::uint8_t> input = {static_cast<std::uint8_t>((states == kWideTableStates ? 1 : 0) | 37 << 1), 20};
      input.insert(input.end(), part.begin(), part.end());
      write(root / "table_part_fuzz", "states" + std::to_string(states) + "_spread" + std::to_string(spread), input);
    }
  }
  // Predicted streams: integers exact and within counts, floats exact
  // (prefix 16: read to the recorded type), and integer round trips
  // (prefix 17, then the type in the high bits of byte 1 and the bound).
  {
    const auto x = signal(5000, 31);
    std::vector<std::int16_t> counts(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) counts[i] = static_cast<std::int16_t>(std::lround(x[i] * 3000));
    counts[77] = 32767;  // a spike that escapes
    for (const double bound : {0.0, 2.0}) {
      WithinOptions o;
      o.tolerance = bound;
      auto r = compress_within(std::span<const std::int16_t>(counts), o);
      if (!r) continue;
      std::vector<std::uint8_t> input = {16};
      input.insert(input.end(), r->stream.begin(), r->stream.end());
      write(root / "version2_fuzz", "predicted_" + std::to_string(k++), input);
    }
    WithinOptions exact;
    exact.tolerance = 0;
    exact.mode = BoundMode::Fast;
    auto r = compress_within(std::span<const float>(x), exact);
    if (r) {
      std::vector<std::uint8_t> input = {16};
      input.insert(input.end(), r->stream.begin(), r->stream.end());
      write(root / "version2_fuzz", "predicted_" + std::to_string(k++), input);
    }
    // Floats on a grid: counts over a gain, a NaN run and a sample off the
    // grid among them (the indices predicted, the rest as exceptions).
    std::vector<float> grid(counts.size());
    for (std::size_t i = 0; i < grid.size(); ++i) grid[i] = static_cast<float>((counts[i] - 1024) / 200.0);
    std::fill(grid.begin() + 300, grid.begin() + 340, NAN);
    grid[900] = 0.1234567f;
    if (auto g = compress_within(std::span<const float>(grid), exact)) {
      std::vector<std::uint8_t> input = {16};
      input.insert(input.end(), g->stream.begin(), g->stream.end());
      write(root / "version2_fuzz", "grid_" + std::to_string(k++), input);
    }
    std::vector<std::uint8_t> trip = {17, 2 << 4, 3};
    const auto* p = reinterpret_cast<const std::uint8_t*>(counts.data());
    trip.insert(trip.end(), p, p + 2 * std::min<std::size_t>(counts.size(), 2000));
    write(root / "version2_fuzz", "integer_round_trip_" + std::to_string(k++), trip);
  }
  // The C API's readers: the streams above of both versions, behind a byte
  // choosing float32/float64 output and a full or short buffer.
  for (const char* from : {"version2_fuzz", "decompress_fuzz"}) {
    for (const auto& entry : fs::directory_iterator(root / from)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.empty()) continue;
      const bool prefixed = std::string(from) == "version2_fuzz";
      if (prefixed && (bytes[0] & 1)) continue;  // a round-trip input, not a stream
      if (prefixed) bytes.erase(bytes.begin());
      for (const std::uint8_t how : {0, 1, 2}) {
        std::vector<std::uint8_t> input = {how};
        input.insert(input.end(), bytes.begin(), bytes.end());
        write(root / "c_api_fuzz", entry.path().filename().string() + "_" + std::to_string(how), input);
      }
    }
  }
  std::printf("wrote %d streams under %s\n", k, root.c_str());
  // Version 2: streams of both source types with corrections and
  // exceptions for the reader (prefix byte 0 or 2), and bounded round trips
  // (prefix byte 1, then method/mode/type and the bound's decade).
  for (std::uint8_t method = 0; method < 4; ++method) {
    for (std::size_t n : {5u, 300u, 3000u}) {
      auto x = signal(n, 100u + method);
      x[n / 2] = NAN;
      for (const double bound : {1e-1, 1e-4}) {
        WithinOptions o;
        o.tolerance = bound;
        o.method = static_cast<CompressionMethod>(method);
        const std::vector<double> wide(x.begin(), x.end());
        for (const bool float64 : {false, true}) {
          auto r = float64 ? compress_within(std::span<const double>(wide), o) : compress_within(std::span<const float>(x), o);
          if (!r) continue;
          std::vector<std::uint8_t> input = {static_cast<std::uint8_t>(float64 ? 2 : 0)};
          input.insert(input.end(), r->stream.begin(), r->stream.end());
          write(root / "version2_fuzz", "stream_" + std::to_string(k++), input);
        }
      }
      std::vector<std::uint8_t> trip = {1, static_cast<std::uint8_t>(method << 2), 3};
      const auto* p = reinterpret_cast<const std::uint8_t*>(x.data());
      trip.insert(trip.end(), p, p + 4 * x.size());
      write(root / "version2_fuzz", "round_trip_" + std::to_string(k++), trip);
    }
  }
  return 0;
}
