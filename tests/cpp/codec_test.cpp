/*
 * Checks the codec from signal to stream and back, and pins both the bytes it writes and the
 * errors it reports. Most tests build a signal with wavy, compress it, then read the result
 * through header_of, coefficients_of or decompress. The golden tests compare streams and sample
 * digests with committed files, so encoder and decoder are each held to fixed data and not just to
 * each other. The decoder tests start from sample_stream, patch header bytes or swap the payload
 * with with_payload, and compare the exact error text. A patched payload needs its length field at
 * offset 32 kept in step, or the size check answers first.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "src/v1/arans.hpp"
#include "src/v1/compressor.hpp"
#include "src/v1/decompressor.hpp"
#include "src/v1/header.hpp"
#include "tests/cpp/sha256.hpp"
#include "tests/cpp/test_util.hpp"

namespace tolvarine {
namespace {

using test::kMethods;

// Two sines plus seeded noise, shifted down by 7 so that the values lie well away from zero and
// the stored min and mean matter to the result. The same n and seed repeat the same signal within
// one build.
std::vector<float> wavy(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = 3.0f * std::sin(0.013f * i) + std::sin(0.31f * i + 1.0f) + noise(rng) - 7.0f;
  return x;
}

TolvarineHeader header_of(const ByteBuffer& stream) { return TolvarineHeader::from_bytes(stream).value(); }

// Decodes the rANS payload directly, without the inverse transform, so tests can look at the
// quantised values. It takes everything after the header as payload, so the stream must have
// nothing behind it and must use coder 1. Values are signed 16-bit, low byte first.
std::vector<std::int16_t> coefficients_of(const ByteBuffer& stream) {
  const auto h = header_of(stream);
  EXPECT_EQ(h.coder, 1);
  auto bytes = decode_stream(std::span(stream).subspan(kHeaderSize)).value();
  std::vector<std::int16_t> q(bytes.size() / 2);
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = static_cast<std::int16_t>(load_le16(&bytes[2 * i]));
  return q;
}

// Success becomes the text "no error", so a damaged stream that unexpectedly decodes fails the
// caller's text comparison with a readable message.
std::string decode_error(const std::vector<std::uint8_t>& stream) {
  auto r = decompress(stream);
  return r ? std::string("no error") : r.error().to_string();
}

TEST(Codec, RoundTripsEveryMethodAndCoder) {
  std::vector<std::size_t> lengths;
  // Each length from 1 to 40 is covered, then every seventh up to 299: short signals are where
  // extension, odd sizes and the level count change from one length to the next.
  for (std::size_t n = 1; n <= 300; n += (n < 40 ? 1 : 7)) lengths.push_back(n);
  for (std::size_t n : {1000u, 4096u, 65537u}) lengths.push_back(n);
  for (auto method : kMethods) {
    for (auto coder : {EntropyCoder::Deflate, EntropyCoder::Arans}) {
      for (std::size_t n : lengths) {
        const auto x = wavy(n, static_cast<std::uint32_t>(n));
        const float range = *std::max_element(x.begin(), x.end()) - *std::min_element(x.begin(), x.end());
        // With n = 1 the range is 0 and so is the allowed error, which means a single sample has
        // to come back exactly.
        for (std::uint8_t scale : {6, 11, 12}) {
          auto s = compress(x, {method, scale, CutoffLevel::Low, coder});
          ASSERT_TRUE(s);
          EXPECT_EQ(s->size(), kHeaderSize + header_of(*s).payload_len);
          auto y = decompress(*s);
          ASSERT_TRUE(y) << y.error().to_string();
          ASSERT_EQ(y->size(), n);
          double worst = 0;
          for (std::size_t i = 0; i < n; ++i) worst = std::max(worst, double(std::abs((*y)[i] - x[i])));
          // A few quantisation steps (of range * 2^-scale): 4.5 at most measured here.
          EXPECT_LE(worst, range * 6.0 / (1 << scale)) << int(method) << " n=" << n << " scale=" << int(scale);
        }
      }
    }
  }
}

// The cutoffs run from the lowest threshold to the highest. Each step can zero more coefficients,
// so the stream must not grow; the starting value of previous lets the first comparison pass.
TEST(Codec, CutoffsKeepTheStreamDecodable) {
  const auto x = wavy(5000, 9);
  std::size_t previous = std::numeric_limits<std::size_t>::max();
  for (auto cutoff : {CutoffLevel::Low, CutoffLevel::Medium, CutoffLevel::High}) {
    auto s = compress(x, {CompressionMethod::Cdf97, 12, cutoff, EntropyCoder::Arans});
    ASSERT_TRUE(s);
    EXPECT_LE(s->size(), previous);
    previous = s->size();
    ASSERT_TRUE(decompress(*s));
  }
}

TEST(Codec, LevelTable) {
  // The expected count is not monotonic: it climbs by one every 20 samples up to 4 at 79, then
  // drops to 3 at 80. From there it follows the whole part of log2(n / 10), so 2559 gives 7 and
  // 2560 gives 8, and it stays at 8 for 100000.
  const std::pair<std::size_t, int> cases[] = {{1, 1}, {19, 1}, {20, 2}, {39, 2}, {40, 3}, {59, 3}, {60, 4},
                                               {79, 4}, {80, 3}, {2559, 7}, {2560, 8}, {100000, 8}};
  for (const auto& [n, levels] : cases) {
    // compress can settle for fewer levels when coarse coefficients would clamp, so this table
    // also relies on wavy not causing that at the default settings.
    auto s = compress(wavy(n, 1), {});
    ASSERT_TRUE(s);
    EXPECT_EQ(header_of(*s).levels, levels) << n;
  }
  EXPECT_EQ(compute_max_levels(5, 10), 1u);
  EXPECT_EQ(compute_max_levels(19, 10), 1u);
  // 80 / 6, 80 / 8 and 80 / 10 are about 13.3, 10 and 8, all from 8 up to below 16, hence 3 levels
  // for each filter length.
  for (std::size_t f : {6u, 8u, 10u}) EXPECT_EQ(compute_max_levels(80, f), 3u);
  EXPECT_EQ(compute_max_levels(256 * 8, 8), 8u);
  EXPECT_EQ(compute_max_levels(256 * 8 - 1, 8), 7u);
  EXPECT_EQ(compute_max_levels(std::size_t{1} << 40, 6), 8u);
}

TEST(Codec, ShortSignalIsExtendedThenCut) {
  // 3 samples with CDF 9/7 are transformed as 10: 0, 1, 2, 0, 1, 2, 0, 1, 2, 0.
  const std::vector<float> x = {1.0f, 4.0f, 2.0f};
  auto s = compress(x, {CompressionMethod::Cdf97, 12, CutoffLevel::Low, EntropyCoder::Arans});
  ASSERT_TRUE(s);
  // The header keeps the caller's length, not the extended one. That is how decompress knows to
  // return 3 samples from 10 coefficients.
  EXPECT_EQ(header_of(*s).sample_count, 3u);
  EXPECT_EQ(coefficients_of(*s).size(), 10u);
  auto y = decompress(*s);
  ASSERT_TRUE(y);
  ASSERT_EQ(y->size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR((*y)[i], x[i], 3.0 * 6 / 4096);  // a few steps of the range 3
}

TEST(Codec, ConstantSignals) {
  // Strict comparisons: of +0 and -0 the first one seen is kept.
  auto h = header_of(compress(std::vector<float>{-0.0f, 0.0f}, {}).value());
  EXPECT_TRUE(std::signbit(h.min));
  EXPECT_TRUE(std::signbit(h.max));

  // A constant has a range of 0, so there is nothing to scale by: mean and coefficients are all 0
  // and every sample decodes to min. The comparison is exact even at 1e30, where a small relative
  // error would be huge.
  for (std::size_t n : {1u, 7u, 1000u}) {
    for (float value : {-3.5f, 0.0f, 1e30f}) {
      const std::vector<float> constant(n, value);
      auto s = compress(constant, {});
      ASSERT_TRUE(s);
      h = header_of(*s);
      EXPECT_EQ(h.min, value);
      EXPECT_EQ(h.max, value);
      EXPECT_EQ(h.mean, 0.0f);
      for (auto q : coefficients_of(*s)) ASSERT_EQ(q, 0);
      auto y = decompress(*s).value();
      for (float v : y) ASSERT_EQ(v, value);
    }
  }
}

// Truncation goes towards zero: 0.03 * 64 = 1.92 gives 1 and its negative gives -1, where flooring
// would give -2. Likewise 2.9 gives 2, where rounding would give 3.
TEST(Codec, QuantisationTruncatesAndSaturates) {
  EXPECT_EQ(quantise_coefficient(0.03f, 6), 1);
  EXPECT_EQ(quantise_coefficient(-0.03f, 6), -1);
  EXPECT_EQ(quantise_coefficient(2.9f / 64, 6), 2);
  EXPECT_EQ(quantise_coefficient(1e6f, 12), 32767);
  EXPECT_EQ(quantise_coefficient(-1e6f, 12), -32768);
  // Converting NaN to an integer type is undefined in C++, so the quantiser must settle on a value
  // before the cast; this pins it to the upper limit, the same as for positive infinity.
  EXPECT_EQ(quantise_coefficient(std::numeric_limits<float>::quiet_NaN(), 11), 32767);
  EXPECT_EQ(quantise_coefficient(std::numeric_limits<float>::infinity(), 11), 32767);
}

TEST(Codec, CutoffThresholds) {
  // 16 samples (one level) of CDF 5/3 with min 0 and max 1, so normalising
  // is exact: even samples 0.5, odd samples 0.5 + q / 4096 give details of
  // exactly q / 4096.
  const int wanted[] = {20, 21, -20, -21, 2, 7};
  auto signal = [](const int* q, int count, float unit) {
    std::vector<float> x(16, 0.5f);
    for (int i = 0; i < count; ++i) x[2 * i + 1] = 0.5f + q[i] * unit;
    // The last two odd samples fix min at 0 and max at 1, which makes the range exactly 1. Without
    // them the normalisation would rescale the details and they would no longer equal q / 4096.
    // Only six details may be requested, as a seventh would land on index 13.
    x[13] = 0.0f;
    x[15] = 1.0f;
    return x;
  };
  const auto x = signal(wanted, 6, 1.0f / 4096);
  const struct {
    CutoffLevel cutoff;
    std::vector<int> kept;
  } cases[] = {
      {CutoffLevel::High, {0, 21, 0, -21, 0, 0}},     // threshold 21
      {CutoffLevel::Medium, {20, 21, -20, -21, 0, 0}},  // threshold 9
      {CutoffLevel::Low, {20, 21, -20, -21, 0, 7}},     // threshold 3
  };
  for (const auto& c : cases) {
    auto s = compress(x, {CompressionMethod::Cdf53, 12, c.cutoff, EntropyCoder::Arans});
    ASSERT_TRUE(s);
    const auto q = coefficients_of(*s);
    ASSERT_EQ(q.size(), 16u);
    // One level of 16 samples stores 8 approximation values first, so the details start at index
    // 8. A magnitude equal to the threshold survives, and the sign makes no difference: with 21,
    // both 21 and -21 stay while 20 and -20 become 0.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(q[8 + i], c.kept[i]) << int(c.cutoff) << " " << i;
  }
  // Scale 7 with High zeroes nothing: its threshold is 0.
  const int one[] = {1};
  const auto q = coefficients_of(
      compress(signal(one, 1, 1.0f / 128), {CompressionMethod::Cdf53, 7, CutoffLevel::High, EntropyCoder::Arans}).value());
  EXPECT_EQ(q[8], 1);
}

TEST(Codec, AutoIsArans) {
  const auto x = wavy(3000, 4);
  auto a = compress(x, {CompressionMethod::Db4, 10, CutoffLevel::Medium, EntropyCoder::Auto}).value();
  auto b = compress(x, {CompressionMethod::Db4, 10, CutoffLevel::Medium, EntropyCoder::Arans}).value();
  auto d = compress(x, {CompressionMethod::Db4, 10, CutoffLevel::Medium, EntropyCoder::Deflate}).value();
  EXPECT_EQ(test::to_vec(a), test::to_vec(b));
  EXPECT_EQ(header_of(a).coder, 1);
  EXPECT_EQ(header_of(d).coder, 0);
  // Byte 14 holds the coder and bytes 32 to 35 the payload length, so the two streams may differ
  // there. Everything else up to byte 31 has to match, because the coder is chosen after the
  // coefficients are settled.
  EXPECT_EQ(std::vector<std::uint8_t>(a.begin(), a.begin() + 14), std::vector<std::uint8_t>(d.begin(), d.begin() + 14));
  EXPECT_EQ(std::vector<std::uint8_t>(a.begin() + 15, a.begin() + 32), std::vector<std::uint8_t>(d.begin() + 15, d.begin() + 32));
  // Beyond what a rANS stream can hold, Auto falls back to DEFLATE (and
  // compress refuses Arans; see RefusesWhatCannotBeDecoded).
  EXPECT_FALSE(uses_deflate(EntropyCoder::Auto, kMaxAransCoefficients));
  EXPECT_TRUE(uses_deflate(EntropyCoder::Auto, kMaxAransCoefficients + 1));
  EXPECT_FALSE(uses_deflate(EntropyCoder::Arans, kMaxAransCoefficients + 1));
  EXPECT_TRUE(uses_deflate(EntropyCoder::Deflate, 10));
}

TEST(Codec, RefusesWhatCannotBeDecoded) {
  EXPECT_EQ(compress({}, {}).error().to_string(),
            "Unsupported compression configuration 'Can't compress empty data'");
  // A finite signal whose range overflows binary32 would give a NaN mean.
  const std::vector<float> huge = {-std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
  // max - (-max) is twice the largest float32 and becomes infinity. With the halved limits below,
  // the range is exactly the largest float32 and still finite.
  auto r = compress(huge, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TolvarineError::Kind::UnsupportedConfiguration);
  EXPECT_NE(r.error().to_string().find("overflows float32"), std::string::npos);
  // Half the range is fine.
  const std::vector<float> half = {-std::numeric_limits<float>::max() / 2, std::numeric_limits<float>::max() / 2};
  auto ok = compress(half, {});
  ASSERT_TRUE(ok);
  ASSERT_TRUE(decompress(*ok));
}

// The committed golden streams and the SHA-256 of their decoded samples
// (float32, little-endian), in tests/golden/v1.
std::vector<std::uint8_t> golden_file(const std::string& name) {
  const std::string path = std::string(TOLVARINE_GOLDEN_DIR) + "/v1/" + name;
  std::vector<std::uint8_t> bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    // The result of fgetc stays in an int so that a 0xFF byte is not mistaken for EOF. A file that
    // can't be opened ends as an empty vector, which the check below reports with its path.
    for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<std::uint8_t>(c));
    std::fclose(f);
  }
  EXPECT_FALSE(bytes.empty()) << path;
  return bytes;
}

// Each table line is 64 hex digits, two spaces, the name and a newline. Searching with the spaces
// and the newline included keeps a name from matching part of a longer one, and means the last
// line needs its newline too. A missing entry returns an empty string, which equals no digest.
std::string pinned_digest(const std::string& name) {
  const auto table = golden_file("decoded-samples.sha256");
  const std::string text(table.begin(), table.end());
  const auto at = text.find("  " + name + "\n");
  EXPECT_NE(at, std::string::npos) << name;
  return at == std::string::npos || at < 64 ? std::string() : text.substr(at - 64, 64);
}

// Hashes the bit patterns in a fixed byte order, so the digest is the same on every host. It is
// also stricter than comparing floats: +0 and -0 compare equal but hash differently.
std::string samples_digest(const std::vector<float>& y) {
  std::vector<std::uint8_t> bytes(4 * y.size());
  for (std::size_t i = 0; i < y.size(); ++i) store_le32(&bytes[4 * i], std::bit_cast<std::uint32_t>(y[i]));
  return test::sha256_hex(bytes);
}

// The golden tests are worth no more than the hash helper, so it is checked first against known
// digests. The 64-byte input fills one SHA-256 block exactly, which pushes the padding into a
// second block.
TEST(Codec, DigestIsSha256) {
  EXPECT_EQ(test::sha256_hex(test::bytes({'a', 'b', 'c'})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(test::sha256_hex(std::vector<std::uint8_t>(64, 'a')),
            "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
}

// Decoded samples derived by hand from FORMAT.md, not from the decoder: CDF
// 5/3, 6 samples, one level at scale 12, a stored DEFLATE block. The values
// are dyadic, so every step is exact:
//   a = (4096, 2048, -1024) / 4096 = (1, 0.5, -0.25), d = (512, -1024, 0) / 4096
//   a' = a - (d[i-1] + d[i]) / 4 = (0.9375, 0.53125, -0.1875)
//   d' = d + (a'[i] + a'[i+1]) / 2 = (0.859375, -0.078125, -0.1875)
//   y = (a'0, d'0, a'1, d'1, a'2, d'2); sample = (y + 0.25) * (14 - 10) + 10
TEST(Codec, StreamDerivedByHand) {
  std::vector<std::uint8_t> s = {'T', 'O', 'L', 'V', 1, 1, 'f', '3', 'c', 'f', '5', '3', 1, 12, 0, 0,
                                 6, 0, 0, 0,                  // samples
                                 0x00, 0x00, 0x20, 0x41,      // min 10
                                 0x00, 0x00, 0x60, 0x41,      // max 14
                                 0x00, 0x00, 0x80, 0x3e,      // mean 0.25
                                 17, 0, 0, 0};                // payload length
  // The fields above take 36 bytes; the rest of the 52-byte header is zero.
  s.resize(kHeaderSize, 0);
  // A stored block gives its length and then the complement of it: 12 is 0x000C, so 0xFFF3
  // follows. The 12 bytes after that are six little-endian values, three approximation then three
  // detail, for example 0x00, 0xFC for -1024.
  const std::vector<std::uint8_t> payload = {0x01, 12, 0, 0xF3, 0xFF,  // final stored block of 12 bytes
                                             0x00, 0x10, 0x00, 0x08, 0x00, 0xFC, 0x00, 0x02, 0x00, 0xFC, 0x00, 0x00};
  s.insert(s.end(), payload.begin(), payload.end());
  // The first two values lie above the header's max of 14: decoding maps through min and max but
  // does not clamp to them.
  const std::vector<float> by_hand = {14.75f, 14.4375f, 13.125f, 10.6875f, 10.25f, 10.25f};
  EXPECT_EQ(decompress(s).value(), by_hand);
  EXPECT_EQ(s, golden_file("cdf53_by_hand_deflate.tolv"));
  EXPECT_EQ(samples_digest(by_hand), pinned_digest("cdf53_by_hand_deflate.tolv"));
}

// Pinned streams: any change to the bits of the format, or to what a stream
// decodes to, shows up here (in every build the test command runs: vector and
// portable kernels, with and without inline assembly, sanitizers).
TEST(Codec, GoldenStreams) {
  std::vector<float> x(40);
  // Plain arithmetic in multiples of 1/8 is exact in float32. Sines or normal_distribution, as in
  // wavy, may differ between standard libraries and would make the pinned bytes depend on the
  // platform.
  for (int i = 0; i < 40; ++i) x[i] = float((i * 37) % 17) - 8.5f + i * 0.125f;
  const struct {
    CompressionConfig config;
    const char* name;
  } cases[] = {
      {{CompressionMethod::Cdf53, 12, CutoffLevel::Low, EntropyCoder::Arans}, "cdf53_s12_low_arans.tolv"},
      {{CompressionMethod::Cdf97, 11, CutoffLevel::Low, EntropyCoder::Arans}, "cdf97_s11_low_arans.tolv"},
      {{CompressionMethod::Db4, 9, CutoffLevel::Medium, EntropyCoder::Arans}, "db4_s9_medium_arans.tolv"},
      {{CompressionMethod::Sym4, 10, CutoffLevel::High, EntropyCoder::Arans}, "sym4_s10_high_arans.tolv"},
  };
  for (const auto& c : cases) {
    const auto golden = golden_file(c.name);
    EXPECT_EQ(test::to_vec(compress(x, c.config).value()), golden) << c.name;
    // Decodes the committed stream, not the one just encoded, so a change in the encoder can't
    // hide or cause a failure in the decoder check.
    const auto y = decompress(golden).value();
    EXPECT_EQ(samples_digest(y), pinned_digest(c.name)) << c.name;
    std::vector<double> wide(y.size());
    ASSERT_TRUE(decompress_into(golden, std::span<double>(wide), 2));
    for (std::size_t i = 0; i < y.size(); ++i) ASSERT_EQ(wide[i], double(y[i])) << c.name;
    // The DEFLATE stream of the same signal carries the same coefficients.
    auto d = compress(x, {c.config.method, c.config.scale, c.config.cutoff, EntropyCoder::Deflate}).value();
    EXPECT_EQ(decompress(d).value(), y);
  }
}

// A stream to tamper with: header fields can be patched by offset.
std::vector<std::uint8_t> sample_stream(EntropyCoder coder, std::size_t n = 100) {
  return test::to_vec(compress(wavy(n, 2), {CompressionMethod::Cdf97, 11, CutoffLevel::Low, coder}).value());
}

// Writes four bytes with no bounds check, so at + 4 must not exceed the size of s. The offsets
// used here are 16 for the sample count and 32 for the payload length.
void put_u32(std::vector<std::uint8_t>& s, std::size_t at, std::uint32_t v) { store_le32(&s[at], v); }

// A raw DEFLATE stream of `data`; with Z_SYNC_FLUSH it is left open (no final block).
std::vector<std::uint8_t> raw_deflate(const std::vector<std::uint8_t>& data, int flush = Z_FINISH) {
  z_stream zs{};
  // Negative window bits make zlib write bare DEFLATE, without its own header and checksum, which
  // is the form the payload uses.
  deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The output must fit in one call, since deflate is not called again. The 16 extra bytes leave
  // room for the empty block that a sync flush appends.
  std::vector<std::uint8_t> out(deflateBound(&zs, data.size()) + 16);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, flush), flush == Z_FINISH ? Z_STREAM_END : Z_OK);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Drops the old payload, records the new length and appends the new bytes. The other header fields
// stay as they were, so a caller whose payload has a different number of values must patch the
// sample count and levels too.
std::vector<std::uint8_t> with_payload(std::vector<std::uint8_t> stream, const std::vector<std::uint8_t>& payload) {
  stream.resize(kHeaderSize);
  put_u32(stream, 32, static_cast<std::uint32_t>(payload.size()));
  stream.insert(stream.end(), payload.begin(), payload.end());
  return stream;
}

TEST(Decompress, FailuresInOrder) {
  const auto base = sample_stream(EntropyCoder::Arans);
  const auto deflated = sample_stream(EntropyCoder::Deflate);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> stream;
    std::string text;
  };
  std::vector<Case> cases;
  // Works on its own copy of the stream, so the edits don't add up from one case to the next.
  auto edit = [&](const char* what, std::vector<std::uint8_t> s, auto f, std::string text) {
    f(s);
    cases.push_back({what, std::move(s), std::move(text)});
  };
  edit("short", base, [](auto& s) { s.resize(51); }, "Header is invalid");
  // Two faults at once show the order of the checks: the magic is reported, not the level count.
  edit("bad magic wins over levels 0", base, [](auto& s) { s[0] = 'X'; s[12] = 0; },
       "Magic should be 'TOLV' but it was 'XOLV'");
  // The count is one above the limit and no payload is left, so the refusal has to come from the
  // header alone.
  edit("sample count 2^31", base, [](auto& s) { put_u32(s, 16, 0x80000000u); s.resize(kHeaderSize); put_u32(s, 32, 0); },
       "Can't decompress data, reason: Can't decompress data bigger than 2147483647, but data was 2147483648");
  edit("levels 11", base, [](auto& s) { s[12] = 11; }, "Can't decompress data, reason: Max supported level is 10 but it was 11");
  edit("levels 0", base, [](auto& s) { s[12] = 0; }, "Can't decompress data, reason: Min supported level is 1 but it was 0");
  edit("one byte short", base, [](auto& s) { put_u32(s, 32, 100); s.resize(151); },
       "Can't decompress data, reason: Minimum data size is 152, but it was 151");
  // 4294967295 + 52 needs more than 32 bits. In 32-bit arithmetic the sum would wrap to 51 and the
  // stream would pass as long enough.
  edit("payload_len near 2^32", base, [](auto& s) { put_u32(s, 32, 0xFFFFFFFFu); },
       "Can't decompress data, reason: Minimum data size is 4294967347, but it was " + std::to_string(base.size()));
  // The declared length is lowered along with the data; otherwise the size check would answer and
  // the rANS decoder would never see the cut. The cut-off DEFLATE case does the same.
  edit("rANS cut short", base, [](auto& s) { s.resize(s.size() - 6); put_u32(s, 32, static_cast<std::uint32_t>(s.size() - kHeaderSize)); },
       "Can't decompress data, reason: Stream truncated");
  edit("rANS width 9", base, [](auto& s) { s[kHeaderSize + 1] = 9; },
       "Can't decompress data, reason: Inconsistent or oversized length in stream");
  // The low three bits of 0xFF announce a final block of the reserved type 3, which no inflater
  // may accept.
  edit("corrupt deflate", deflated, [](auto& s) { s[kHeaderSize] = 0xFF; s[kHeaderSize + 1] = 0xFF; },
       "Can't decompress data, reason: corrupt deflate stream");
  edit("cut-off deflate", deflated, [](auto& s) { s.resize(s.size() - 3); put_u32(s, 32, static_cast<std::uint32_t>(s.size() - kHeaderSize)); },
       "Can't decompress data, reason: corrupt deflate stream");
  edit("too few coefficients", base, [](auto& s) { put_u32(s, 16, 200); },
       "Can't decompress data, reason: Coefficient stream holds 100 values, but 200 are needed");
  edit("mismatched levels", base, [](auto& s) {
         // 10 samples in 3 levels of CDF 9/7: sizes (5,5), (3,2), (2,2).
         auto payload = test::to_vec(test::encoded(std::vector<std::uint8_t>(2 * 13, 0)));
         s = with_payload(s, payload);
         put_u32(s, 16, 10);
         s[12] = 3;
       },
       "Approximate size 4 does not match required size 3");
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.stream), c.text) << c.what;
}

TEST(Decompress, TolerantReading) {
  const auto base = sample_stream(EntropyCoder::Arans);
  const auto expected = decompress(base).value();
  // Bytes after the payload change nothing; levels 9 and 10 pass the limits.
  auto longer = base;
  longer.insert(longer.end(), 100, 0xAB);
  EXPECT_EQ(decompress(longer).value(), expected);

  // DEFLATE: garbage after the final block inside payload_len is ignored; an
  // odd byte count drops the last byte; a payload inflating to far more than
  // the signal needs decodes (the surplus is never kept).
  std::vector<std::uint8_t> coeffs(2 * 10, 0);
  coeffs[0] = 3;  // first approximation coefficient 3 / 2048
  auto one_level = sample_stream(EntropyCoder::Deflate, 10);
  put_u32(one_level, 16, 10);
  // Ten samples in one level need exactly ten coefficients, or 20 bytes, which is the limit the
  // payloads below are built around.
  one_level[12] = 1;
  auto plain = decompress(with_payload(one_level, raw_deflate(coeffs))).value();
  auto garbage = raw_deflate(coeffs);
  garbage.insert(garbage.end(), {1, 2, 3, 4, 5});
  EXPECT_EQ(decompress(with_payload(one_level, garbage)).value(), plain);
  auto odd = coeffs;
  odd.push_back(0x7F);
  EXPECT_EQ(decompress(with_payload(one_level, raw_deflate(odd))).value(), plain);
  auto huge = coeffs;
  // 64 MiB of output from a small payload, of which the first 20 bytes matter.
  huge.resize(64 << 20, 0x11);
  EXPECT_EQ(decompress(with_payload(one_level, raw_deflate(huge))).value(), plain);
  // The inflater stops once the layout's values are out: a block that breaks
  // after them, or a stream that never finishes, is not read.
  for (const auto& tail : {test::bytes({0x07, 0xFF, 0xFF}), test::bytes({})}) {
    // The sync flush puts out all 20 bytes and ends on a byte boundary, so the tail is read as the
    // start of a new block. 0x07 is again a final block of the reserved type; the empty tail
    // leaves the stream without any final block.
    auto open = raw_deflate(coeffs, Z_SYNC_FLUSH);
    open.insert(open.end(), tail.begin(), tail.end());
    EXPECT_EQ(decompress(with_payload(one_level, open)).value(), plain);
  }
  // Breaking or ending before them is still corrupt.
  auto broken = raw_deflate(std::vector<std::uint8_t>(coeffs.begin(), coeffs.begin() + 12), Z_SYNC_FLUSH);
  for (const auto& tail : {test::bytes({0x07, 0xFF, 0xFF}), test::bytes({})}) {
    auto s = broken;
    s.insert(s.end(), tail.begin(), tail.end());
    EXPECT_EQ(decode_error(with_payload(one_level, s)), "Can't decompress data, reason: corrupt deflate stream");
  }
  // This stream ends properly but one value early, so the error names the count instead of a
  // corrupt stream.
  std::vector<std::uint8_t> short_coeffs(2 * 9, 0);
  EXPECT_EQ(decode_error(with_payload(one_level, raw_deflate(short_coeffs))),
            "Can't decompress data, reason: Coefficient stream holds 9 values, but 10 are needed");

  for (std::uint8_t levels : {9, 10}) {
    auto s = base;
    s[12] = levels;
    const std::string e = decode_error(s);
    // These level counts don't suit 100 samples, so decoding may still fail for another reason.
    // The test asks just that the level limits are not what stops it.
    EXPECT_EQ(e.find("level"), std::string::npos) << e;
  }
}

TEST(Decompress, HostileStreamsNeverCrash) {
  std::mt19937 rng(5);
  for (auto coder : {EntropyCoder::Arans, EntropyCoder::Deflate}) {
    const auto base = sample_stream(coder, 300);
    for (int trial = 0; trial < 400; ++trial) {
      auto s = base;
      const int flips = 1 + trial % 4;
      // One to four bit flips can land in the header or in the payload, and some do no harm, so
      // success is allowed. The fixed seed makes a failing trial repeatable.
      for (int k = 0; k < flips; ++k) s[rng() % s.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      if (auto r = decompress(s)) {
        // The count is read from the damaged stream, not from base, because a flip may have
        // changed that very field.
        EXPECT_EQ(r->size(), TolvarineHeader::from_bytes(s)->sample_count);
      }
    }
    // Every shorter prefix, the empty one included, must be refused: it either cuts the header or
    // holds less than the declared payload length.
    for (std::size_t len = 0; len < base.size(); ++len) {
      std::vector<std::uint8_t> cut(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(len));
      EXPECT_FALSE(decompress(cut)) << len;
    }
  }
}

}  // namespace
}  // namespace tolvarine
