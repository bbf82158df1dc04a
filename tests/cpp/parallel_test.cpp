// Two threads, one per rANS plane, must give exactly what one thread gives.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

#include "src/common/bytes.hpp"
#include "src/common/parallel.hpp"
#include "src/v1/arans.hpp"
#include "src/v1/compressor.hpp"
#include "src/v1/decompressor.hpp"
#include "src/v1/header.hpp"
#include "tests/cpp/test_util.hpp"

namespace tolvarine {
namespace {

// The values of a decoded stream, whichever way its planes were laid out.
std::vector<std::uint8_t> interleaved(const DecodedStream& d) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < d.values; ++i) {
    out.push_back(d.bytes[i * d.stride]);
    out.push_back(d.bytes[d.plane1 + i * d.stride]);
  }
  return out;
}

// A worker takes back the large buffers its jobs free, of exactly the size
// asked for (huge ones too), as they were left (fresh pages would be
// zero), and nothing is kept outside a worker's run.
TEST(Parallel, AWorkerTakesBackTheBuffersItsJobsFree) {
  const std::size_t sizes[] = {kKeptBuffer, kHugeBuffer};
  std::vector<const void*> seen[2];
  std::vector<int> found[2];
  run_each_worker(6, 1, [&](std::size_t i, std::size_t) {
    for (std::size_t k = 0; k < 2; ++k) {
      ByteBuffer b(sizes[k] + (i == 5 ? 1 : 0));  // the last job asks for one byte more
      found[k].push_back(b[b.size() / 2]);
      b[b.size() / 2] = static_cast<std::uint8_t>(i + 1);
      seen[k].push_back(b.data());
    }
  });
  for (std::size_t k = 0; k < 2; ++k) {
    for (std::size_t i = 1; i < 5; ++i) {
      EXPECT_EQ(seen[k][i], seen[k][0]) << k << " " << i;
      EXPECT_EQ(found[k][i], static_cast<int>(i)) << k << " " << i;
    }
    EXPECT_NE(seen[k][5], seen[k][0]) << k;
  }
  EXPECT_EQ(take_kept(kKeptBuffer), nullptr);  // the run's end freed them
  {
    ByteBuffer b(kKeptBuffer);
  }
  EXPECT_EQ(take_kept(kKeptBuffer), nullptr);  // no run: freed at once
}

// A kept buffer goes only to a request of exactly its size: one byte more or
// less takes none, and the buffer stays for the request that fits it.
TEST(Parallel, AKeptBufferGoesOnlyToARequestOfItsSize) {
  for (const std::size_t size : {kKeptBuffer, kKeptBuffer + 4096, kHugeBuffer}) {
    KeptBuffers scope;
    const void* freed = nullptr;
    {
      ByteBuffer b(size);
      freed = b.data();
    }
    EXPECT_EQ(take_kept(size + 1), nullptr) << size;
    EXPECT_EQ(take_kept(size - 1), nullptr) << size;
    void* back = take_kept(size);
    EXPECT_EQ(back, freed) << size;
    if (back) free_buffer(back, size);
  }
}

TEST(Parallel, StreamBytesAndValuesMatchTheSerialCoder) {
  for (std::size_t pairs : {kMinParallelHalf - 1, kMinParallelHalf, std::size_t{70001}, std::size_t{300000}}) {
    for (bool odd : {false, true}) {
      auto input = test::laplacian_coefficients(pairs, 5.0, static_cast<std::uint32_t>(pairs));
      if (odd) input.push_back(0x7F);
      const auto serial = test::encoded(input, 1);
      EXPECT_EQ(test::to_vec(test::encoded(input, 2)), test::to_vec(serial)) << pairs;
      const auto one = decode_stream_values(serial, ~0ull, 1).value();
      const auto two = decode_stream_values(serial, ~0ull, 2).value();
      EXPECT_EQ(interleaved(two), interleaved(one)) << pairs;
      EXPECT_EQ(two.values, pairs);
      // Asking for fewer values than the stream holds works the same on two threads.
      const auto part = decode_stream_values(serial, pairs / 2 + 1, 2).value();
      EXPECT_EQ(part.values, pairs / 2 + 1);
      auto head = interleaved(one);
      head.resize(2 * part.values);
      EXPECT_EQ(interleaved(part), head);
    }
  }
}

TEST(Parallel, DamagedStreamsFailAsTheSerialDecoderFails) {
  const auto input = test::laplacian_coefficients(20000, 4.0, 3);
  const auto enc = test::to_vec(test::encoded(input));
  std::mt19937 rng(9);
  for (int trial = 0; trial < 200; ++trial) {
    auto s = enc;
    if (trial % 2) {
      s.resize(rng() % s.size());
    } else {
      for (int k = 0; k < 3; ++k) s[rng() % s.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    }
    const auto one = decode_stream_values(s, ~0ull, 1);
    const auto two = decode_stream_values(s, ~0ull, 2);
    ASSERT_EQ(bool(one), bool(two)) << trial;
    if (one) {
      EXPECT_EQ(interleaved(*two), interleaved(*one)) << trial;
    } else {
      EXPECT_EQ(one.error(), two.error()) << trial;
    }
  }
}

TEST(Parallel, CodecGivesTheSameStreamsAndSamples) {
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> x(200000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.002f * i) + noise(rng);
  for (auto method : {CompressionMethod::Cdf97, CompressionMethod::Db4}) {
    for (auto coder : {EntropyCoder::Arans, EntropyCoder::Deflate}) {
      const CompressionConfig config{method, 11, CutoffLevel::Low, coder};
      const auto serial = compress(x, config, 1).value();
      EXPECT_EQ(test::to_vec(compress(x, config, 2).value()), test::to_vec(serial));
      EXPECT_EQ(decompress(serial, 2).value(), decompress(serial, 1).value());
    }
  }
}

TEST(Parallel, ConcurrentCallsGetTheSerialResults) {
  std::vector<float> x(50000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.01f * i) * (1.0f + 0.001f * i);
  const auto stream = compress(x, {}).value();
  const auto samples = decompress(stream).value();
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      bool same = true;
      for (int k = 0; k < 5; ++k) {
        same = same && compress(x, {}, 1 + t % 2).value() == stream;
        same = same && decompress(stream, 1 + t % 2).value() == samples;
      }
      ok[t] = same;
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(ok[t]) << t;
}

}  // namespace
}  // namespace tolvarine
