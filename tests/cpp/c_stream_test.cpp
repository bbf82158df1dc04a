// The C API's channels, windows, facts, error codes, and its streaming
// writer and reader: the writer's bytes are the one-call stream's however
// the samples and the output room come, the reader decodes the windows the
// one-call decoder does from only the bytes it asks for, and misuse is an
// error code a program can switch on.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <zlib.h>

#include "include/tolvarine/tolvarine.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The frame length behind the frame, block and byte counts expected below; a change here moves the
// window edges, and the literal cap in the misuse table has to stay below it.
constexpr std::size_t kFrame = 1024;

// `channels` random walks of n samples, interleaved.
std::vector<std::int32_t> walks(std::size_t n, std::size_t channels, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::vector<std::int32_t> x(n * channels);
  std::vector<std::int32_t> at(channels, 0);
  // Channel c steps by -20 + c to 20 + c, so it also drifts upward by c a sample on average.
  // Channels therefore differ, and a mix-up between them shows. The cast to signed keeps the
  // subtraction from wrapping.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < channels; ++c)
      x[i * channels + c] = at[c] += static_cast<std::int32_t>(rng() % 41) - 20 + static_cast<std::int32_t>(c);
  return x;
}

// Init fills the fields not set here. One thread and a fixed sample rate give the tests a common
// setup, and the rate also makes even a short stream a framed one.
tolv_options options(double tolerance) {
  tolv_options o;
  tolv_options_init(&o);
  o.tolerance = tolerance;
  o.frame_size = kFrame;
  o.threads = 1;
  o.sample_rate = 500;
  return o;
}

// Gives the reference stream that the writer and reader tests compare against. It uses EXPECT
// because ASSERT cannot return from a function that has a value to return.
Bytes one_call(const void* x, std::size_t n, std::size_t channels, int type, int layout, const tolv_options& o) {
  Bytes out(tolv_compress_bound_channels(n, channels));
  const std::size_t size = tolv_compress_channels(out.data(), out.size(), x, n, channels, type, layout, &o);
  EXPECT_FALSE(tolv_is_error(size)) << tolv_error_name(size);
  // An error code is a size_t near SIZE_MAX, so it must not reach resize; a failed call gives an
  // empty stream instead.
  out.resize(tolv_is_error(size) ? 0 : size);
  return out;
}

TEST(CChannels, InterleavedAndPlanarRoundTripWithTheirFacts) {
  const std::size_t n = 5000, channels = 3;
  const auto x = walks(n, channels);
  std::vector<std::int32_t> planar(x.size());
  // Sample i of channel c moves from i * 3 + c to c * 5000 + i: the first sample of channel 2 goes
  // from place 2 to place 10000.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < channels; ++c) planar[c * n + i] = x[i * channels + c];
  const tolv_options exact = options(0);
  const Bytes a = one_call(x.data(), n, channels, TOLV_INT32, TOLV_INTERLEAVED, exact);
  const Bytes b = one_call(planar.data(), n, channels, TOLV_INT32, TOLV_PLANAR, exact);
  for (const Bytes* s : {&a, &b}) {
    tolv_info info;
    ASSERT_EQ(tolv_get_info(&info, s->data(), s->size()), 0u);
    EXPECT_EQ(info.version, 2);
    EXPECT_EQ(info.type, TOLV_INT32);
    EXPECT_EQ(info.channels, channels);
    EXPECT_EQ(info.samples, n);
    // Frames are counted along the signal, not per channel: four of 1024 and one of 904.
    EXPECT_EQ(info.frames, 5u);
    EXPECT_EQ(info.frame_size, kFrame);
    EXPECT_EQ(info.sample_rate, 500.0);
    EXPECT_EQ(info.lossless, 1);
    EXPECT_EQ(info.interleaved, s == &a ? 1 : 0);
    EXPECT_EQ(info.stream_size, s->size());
    // The layout at compression is only recorded as a fact. Either stream must decode into either
    // layout, and a window fresh from init covers all samples and channels.
    for (const int layout : {TOLV_INTERLEAVED, TOLV_PLANAR}) {
      tolv_window w;
      tolv_window_init(&w);
      w.layout = layout;
      std::vector<std::int32_t> y(x.size());
      ASSERT_EQ(tolv_decompress_window(y.data(), y.size(), TOLV_INT32, s->data(), s->size(), &w), x.size());
      EXPECT_EQ(y, layout == TOLV_INTERLEAVED ? x : planar);
    }
  }
  // Floats within a bound record it; the facts say so.
  std::vector<float> f(x.begin(), x.end());
  tolv_options bounded = options(0.5);
  bounded.mode = TOLV_MODE_FAST;
  const Bytes c = one_call(f.data(), n, channels, TOLV_FLOAT32, TOLV_INTERLEAVED, bounded);
  tolv_info info;
  ASSERT_EQ(tolv_get_info(&info, c.data(), c.size()), 0u);
  EXPECT_EQ(info.lossless, 0);
  // The recorded bound may lie slightly above the one asked for, but not below it.
  EXPECT_GE(info.tolerance, 0.5);
  EXPECT_LT(info.tolerance, 0.5001);
  EXPECT_EQ(info.rms_tolerance, 0.0);
}

TEST(CChannels, TheBoundHoldsForManyShortChannelsOfNoise) {
  // Many channels of a few samples each: every channel a block of its own.
  const std::size_t n = 3, channels = 2000;
  std::vector<double> x(n * channels);
  std::mt19937_64 rng(1);
  // The shift clears the sign and the top exponent bit. The exponent is then at most 0x3FF, so
  // values are below 2 and neither infinity nor NaN can occur.
  for (auto& v : x) v = std::bit_cast<double>(rng() >> 2);  // finite, no structure
  tolv_options o = options(0);
  // Each block holds only 24 bytes of samples, so what 2000 blocks cost beyond their samples
  // weighs heavily. A bound worked out from the total of 6000 samples alone could fall short.
  Bytes out(tolv_compress_bound_channels(n, channels));
  const std::size_t size =
      tolv_compress_channels(out.data(), out.size(), x.data(), n, channels, TOLV_FLOAT64, TOLV_PLANAR, &o);
  ASSERT_FALSE(tolv_is_error(size)) << tolv_error_name(size);
  // The product of samples and channels does not fit in a size_t, and the answer is 0 rather than
  // a wrapped size.
  EXPECT_EQ(tolv_compress_bound_channels(SIZE_MAX / 4, 8), 0u);
}

TEST(CWindows, AreSlicesOfTheWholeDecodeAndTheirMisuseIsACode) {
  // Four full frames and a last one of 100 samples, so that windows can end in a short frame.
  const std::size_t n = 4 * kFrame + 100, channels = 3;
  const auto x = walks(n, channels, 11);
  // The bound of 2 makes this stream lossy, so windows are compared with the full decode below and
  // not with x.
  const Bytes s = one_call(x.data(), n, channels, TOLV_INT32, TOLV_INTERLEAVED, options(2));
  std::vector<double> whole(x.size());  // planar, converted to float64
  ASSERT_EQ(tolv_decompress_window(whole.data(), whole.size(), TOLV_FLOAT64, s.data(), s.size(), nullptr), x.size());
  struct Case {
    std::size_t start, stop;
    std::vector<std::size_t> channels;
    int layout;
  };
  // The rows cover everything, three frames with the channels out of order, one sample on each
  // side of the frame edge at 1024, the tail inside the short frame, and an empty window, which
  // must return 0.
  for (const Case& c : {Case{0, n, {}, TOLV_PLANAR}, Case{1000, 3000, {2, 0}, TOLV_INTERLEAVED},
                        Case{1023, 1025, {1}, TOLV_PLANAR}, Case{n - 5, n, {0, 1, 2}, TOLV_INTERLEAVED},
                        Case{7, 7, {}, TOLV_PLANAR}}) {
    tolv_window w;
    tolv_window_init(&w);
    w.start = c.start;
    w.stop = c.stop;
    w.channels = c.channels.empty() ? nullptr : c.channels.data();
    w.channel_count = c.channels.size();
    w.layout = c.layout;
    const std::vector<std::size_t> picked = c.channels.empty() ? std::vector<std::size_t>{0, 1, 2} : c.channels;
    const std::size_t width = c.stop - c.start, count = width * picked.size();
    // The extra slot is included in the capacity passed on, so the decoder may not take the
    // capacity for the number of samples to write.
    std::vector<double> y(count + 1, -1);
    ASSERT_EQ(tolv_decompress_window(y.data(), y.size(), TOLV_FLOAT64, s.data(), s.size(), &w), count);
    for (std::size_t k = 0; k < picked.size(); ++k)
      for (std::size_t i = 0; i < width; ++i) {
        // k is the place in the list of picked channels, not the channel's number. With {2, 0}, k
        // = 0 must match channel 2, which starts at 2 * 4196 in the full decode.
        const double got = c.layout == TOLV_PLANAR ? y[k * width + i] : y[i * picked.size() + k];
        ASSERT_EQ(got, whole[picked[k] * n + c.start + i]) << c.start << " " << k << " " << i;
      }
    EXPECT_EQ(y[count], -1);  // nothing written past the window
  }
  // Misuse, each with the code a program switches on.
  std::vector<double> y(x.size());
  const std::size_t bad_channel[] = {3};
  struct Wrong {
    std::size_t start, stop, cap, max_samples;
    const std::size_t* channels;
    tolv_error_code code;
  };
  // The cap counts samples over all channels: 100 samples of 3 channels are 300, one over 299. In
  // the last row the window needs only 30, but the frame it lies in has 1024 samples, over the cap
  // of 1000. A cap of 0 means no cap.
  for (const Wrong& c : {Wrong{10, 5, y.size(), 0, nullptr, TOLV_ERROR_ARGUMENT},
                         Wrong{0, n + 1, y.size(), 0, nullptr, TOLV_ERROR_ARGUMENT},
                         Wrong{0, 10, y.size(), 0, bad_channel, TOLV_ERROR_ARGUMENT},
                         Wrong{0, n, 100, 0, nullptr, TOLV_ERROR_DST_TOO_SMALL},
                         Wrong{0, 100, y.size(), 299, nullptr, TOLV_ERROR_SAMPLE_CAP},  // the window
                         Wrong{0, 10, y.size(), 1000, nullptr, TOLV_ERROR_SAMPLE_CAP}}) {  // a frame
    tolv_window w;
    tolv_window_init(&w);
    w.start = c.start;
    w.stop = c.stop;
    w.max_samples = c.max_samples;
    w.channels = c.channels;
    w.channel_count = c.channels ? 1 : 0;
    EXPECT_EQ(tolv_get_error_code(tolv_decompress_window(y.data(), c.cap, TOLV_FLOAT64, s.data(), s.size(), &w)),
              c.code);
  }
  {
    // One sample in a framed stream whose header and index declare frames and
    // a signal of 2^28 samples (their checksums made to match): the default
    // cap refuses a window of it at once, and with the cap lifted the core
    // finds the block's count is not the frame's before it sets the frame aside.
    tolv_options o;
    tolv_options_init(&o);
    o.sample_rate = 100;  // framed, whatever the length
    const float one = 1.0f;
    Bytes forged(tolv_compress_bound(1));
    forged.resize(tolv_compress(forged.data(), forged.size(), &one, 1, &o));
    // Writes v as eight bytes, lowest first, whatever the byte order of the host.
    const auto put64 = [&](std::size_t at, std::uint64_t v) {
      for (int k = 0; k < 8; ++k) forged[at + k] = static_cast<unsigned char>(v >> (8 * k));
    };
    const auto crc = [&](std::size_t from, std::size_t to) {
      return static_cast<std::uint32_t>(crc32(0, forged.data() + from, static_cast<uInt>(to - from)));
    };
    const std::uint64_t huge = std::uint64_t{1} << 28;
    put64(16, huge);
    // The checksum field lies inside the 32 bytes it covers and counts as zero in the sum. Without
    // clearing it the forged header would fail its checksum, and the cap would not be what is
    // tested.
    std::memset(forged.data() + 12, 0, 4);
    const std::uint32_t head = crc(0, 32);
    std::memcpy(forged.data() + 12, &head, 4);
    std::uint64_t index = 0;
    // The first eight bytes of the 16-byte footer say where the index begins, lowest byte first.
    for (int k = 0; k < 8; ++k) index |= std::uint64_t{forged[forged.size() - 16 + k]} << (8 * k);
    put64(index + 4, huge);
    // With a single block the index is a head of 20 bytes and one offset of 8, so the sum covers
    // 28 bytes and is stored right after them.
    const std::uint32_t tail = crc(index, index + 28);
    std::memcpy(forged.data() + index + 28, &tail, 4);
    tolv_window w;
    tolv_window_init(&w);
    EXPECT_EQ(w.max_samples, TOLV_DEFAULT_MAX_SAMPLES);
    // The window itself is a single sample, so only the declared frame length can exceed the
    // default cap.
    w.stop = 1;
    double first = 0;
    EXPECT_EQ(tolv_get_error_code(tolv_decompress_window(&first, 1, TOLV_FLOAT64, forged.data(), forged.size(), &w)),
              TOLV_ERROR_SAMPLE_CAP);
    w.max_samples = 0;
    EXPECT_TRUE(tolv_is_error(tolv_decompress_window(&first, 1, TOLV_FLOAT64, forged.data(), forged.size(), &w)));
  }
  tolv_window capped;
  tolv_window_init(&capped);
  // The cap is inclusive: a window of exactly that many samples passes.
  capped.max_samples = x.size();
  EXPECT_EQ(tolv_decompress_window(y.data(), y.size(), TOLV_FLOAT64, s.data(), s.size(), &capped), x.size());
  Bytes damaged = s;
  damaged[damaged.size() / 2] ^= 0x40;
  EXPECT_EQ(tolv_get_error_code(tolv_decompress_window(y.data(), y.size(), TOLV_FLOAT64, damaged.data(),
                                                       damaged.size(), nullptr)),
            TOLV_ERROR_DAMAGED);

  // A version-1 stream has one channel of float32.
  std::vector<float> f(3000);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = std::sin(float(i) / 30.0f);
  tolv_options v1;
  tolv_options_init(&v1);
  v1.version = 1;
  Bytes old(tolv_compress_bound(f.size()));
  old.resize(tolv_compress(old.data(), old.size(), f.data(), f.size(), &v1));
  std::vector<float> all(f.size()), part(500);
  ASSERT_EQ(tolv_decompress(all.data(), all.size(), old.data(), old.size()), f.size());
  tolv_window w;
  tolv_window_init(&w);
  w.start = 2000;
  w.stop = 2500;
  ASSERT_EQ(tolv_decompress_window(part.data(), part.size(), TOLV_FLOAT32, old.data(), old.size(), &w), 500u);
  // A window must give the same bits as the matching part of the full decode, not just values
  // within a bound.
  EXPECT_EQ(0, std::memcmp(part.data(), all.data() + 2000, 500 * sizeof(float)));
  // Its channel named twice, as a version-2 stream allows: given twice, in
  // either layout, and nothing read beyond the decode.
  const std::size_t twice_zero[] = {0, 0};
  w.channels = twice_zero;
  w.channel_count = 2;
  for (const int layout : {TOLV_PLANAR, TOLV_INTERLEAVED}) {
    w.layout = layout;
    std::vector<double> both(1000, -1.0);
    // Each channel named counts towards the result, repeated or not: 2 * 500 samples.
    ASSERT_EQ(tolv_decompress_window(both.data(), both.size(), TOLV_FLOAT64, old.data(), old.size(), &w), 1000u);
    for (std::size_t i = 0; i < 500; ++i) {
      const double expected = all[2000 + i];
      // The second copy starts at 500 in planar order and sits at the odd places when interleaved.
      ASSERT_EQ(layout == TOLV_PLANAR ? both[i] : both[2 * i], expected) << i;
      ASSERT_EQ(layout == TOLV_PLANAR ? both[500 + i] : both[2 * i + 1], expected) << i;
    }
  }
  const std::size_t channel_one[] = {1};
  w.channels = channel_one;
  w.channel_count = 1;
  EXPECT_EQ(tolv_get_error_code(tolv_decompress_window(part.data(), part.size(), TOLV_FLOAT32, old.data(),
                                                       old.size(), &w)),
            TOLV_ERROR_ARGUMENT);
  tolv_info info;
  ASSERT_EQ(tolv_get_info(&info, old.data(), old.size()), 0u);
  EXPECT_EQ(info.version, 1);
  EXPECT_EQ(info.samples, f.size());
  EXPECT_EQ(info.stream_size, old.size());
}

struct Sink {
  Bytes bytes;
  bool fail = false;
  // The user pointer carries the Sink through the C callback. A return other than 0 tells the
  // writer that the bytes were not taken.
  static int take(void* user, const void* data, std::size_t size) {
    auto* self = static_cast<Sink*>(user);
    if (self->fail) return 1;
    const auto* p = static_cast<const unsigned char*>(data);
    self->bytes.insert(self->bytes.end(), p, p + size);
    return 0;
  }
};

TEST(CWriter, WritesTheOneCallStreamWhateverThePiecesAndTheRoom) {
  const std::size_t n = 8 * kFrame + 333, channels = 2;
  const auto x = walks(n, channels, 5);
  tolv_options o = options(3);
  o.mode = TOLV_MODE_FAST;
  const Bytes expected = one_call(x.data(), n, channels, TOLV_INT32, TOLV_INTERLEAVED, o);
  // The running totals are 1, 1501, 1501, 3548, 6548 and 8525. Pieces end inside frames, cross
  // frame edges, and one is empty; the last is worked out from n so that they add up.
  const std::size_t pieces[] = {1, 1500, 0, 2047, 3000, n - 6548};
  // The expected stream was made with one thread, so the second pass also shows that the thread
  // count does not change the bytes.
  for (const unsigned threads : {1u, 2u}) {
    o.threads = threads;
    // To a sink.
    Sink sink;
    tolv_writer* w = nullptr;
    ASSERT_EQ(tolv_writer_create(&w, TOLV_INT32, channels, &o), 0u);
    ASSERT_EQ(tolv_writer_set_sink(w, &Sink::take, &sink), 0u);
    std::size_t at = 0;
    for (const std::size_t piece : pieces) {
      ASSERT_EQ(tolv_writer_write(w, nullptr, x.data() + at * channels, piece, TOLV_INTERLEAVED), 0u);
      at += piece;
    }
    ASSERT_EQ(at, n);
    // The last 333 samples do not fill a frame, so the stream is complete only after the end call.
    ASSERT_EQ(tolv_writer_end(w, nullptr), 0u);
    tolv_writer_free(w);
    EXPECT_EQ(sink.bytes, expected) << threads;

    // Into a small buffer, drained as it fills.
    Bytes got;
    unsigned char room[700];
    tolv_out out{room, sizeof room, 0};
    // Keeps the out.pos bytes written so far and sets pos back to 0, so that the writer can fill
    // the same room again.
    auto drain = [&] {
      got.insert(got.end(), room, room + out.pos);
      out.pos = 0;
    };
    ASSERT_EQ(tolv_writer_create(&w, TOLV_INT32, channels, &o), 0u);
    at = 0;
    for (const std::size_t piece : pieces) {
      std::size_t held = tolv_writer_write(w, &out, x.data() + at * channels, piece, TOLV_INTERLEAVED);
      // A result above 0 is the output still held back for lack of room. The samples were taken by
      // the first call, so the repeats pass none; passing them again would add them twice.
      // Draining before each test keeps the bytes of the last call too.
      for (drain(); held > 0; drain()) {
        // Error codes are also above 0, so without this check a failing writer would keep the loop
        // going.
        ASSERT_FALSE(tolv_is_error(held)) << tolv_error_name(held);
        held = tolv_writer_write(w, &out, nullptr, 0, TOLV_INTERLEAVED);
      }
      at += piece;
    }
    for (std::size_t held = tolv_writer_end(w, &out);; held = tolv_writer_end(w, &out)) {
      ASSERT_FALSE(tolv_is_error(held)) << tolv_error_name(held);
      // The drain comes before the test for 0 because the call that returns 0 may have written the
      // last bytes.
      drain();
      if (held == 0) break;
    }
    tolv_writer_free(w);
    EXPECT_EQ(got, expected) << threads;
  }
}

TEST(CWriter, MisuseAndFailuresAreCodes) {
  tolv_writer* w = nullptr;
  const tolv_options o = options(0);
  EXPECT_EQ(tolv_get_error_code(tolv_writer_create(&w, 42, 1, &o)), TOLV_ERROR_ARGUMENT);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(tolv_get_error_code(tolv_writer_create(&w, TOLV_INT16, 0, &o)), TOLV_ERROR_ARGUMENT);
  ASSERT_EQ(tolv_writer_create(&w, TOLV_INT16, 1, &o), 0u);
  EXPECT_EQ(tolv_get_error_code(tolv_writer_end(w, nullptr)), TOLV_ERROR_ARGUMENT);  // no samples
  tolv_writer_free(w);

  // A sink that fails ends the writer.
  Sink sink;
  sink.fail = true;
  ASSERT_EQ(tolv_writer_create(&w, TOLV_INT16, 1, &o), 0u);
  tolv_writer_set_sink(w, &Sink::take, &sink);
  const std::vector<std::int16_t> x(2000, 7);
  // 2000 samples are more than one frame of 1024, so the writer has output to hand over during
  // this call and meets the failing sink here. The next write then gets an argument error, not the
  // sink's code again.
  EXPECT_EQ(tolv_get_error_code(tolv_writer_write(w, nullptr, x.data(), x.size(), TOLV_PLANAR)), TOLV_ERROR_SINK);
  EXPECT_EQ(tolv_get_error_code(tolv_writer_write(w, nullptr, x.data(), x.size(), TOLV_PLANAR)),
            TOLV_ERROR_ARGUMENT);
  tolv_writer_free(w);

  // Every code has its own text.
  std::set<std::string> names;
  for (int c = TOLV_OK; c < TOLV_ERROR_MAX_CODE; ++c) {
    // A code c is returned as 0 - c, which wraps: 1 becomes SIZE_MAX, 2 becomes SIZE_MAX - 1.
    // Codes thus sit at the top of the range, and an ordinary size such as 12345 reads as no
    // error.
    const std::size_t code = static_cast<std::size_t>(0) - static_cast<std::size_t>(c);
    EXPECT_EQ(tolv_get_error_code(code), static_cast<tolv_error_code>(c));
    names.insert(tolv_error_name(code));
  }
  // The set drops duplicates, so two codes sharing a text would make it smaller than the number of
  // codes.
  EXPECT_EQ(names.size(), std::size_t{TOLV_ERROR_MAX_CODE});
  EXPECT_EQ(tolv_get_error_code(12345), TOLV_OK);
}

// Feeds a reader the bytes it asks for; counts them.
std::size_t open_reader(tolv_reader** r, const Bytes& s) {
  EXPECT_EQ(tolv_reader_create(r, s.size()), 0u);
  std::size_t given = 0;
  for (;;) {
    unsigned long long offset = 0;
    std::size_t size = 0;
    EXPECT_EQ(tolv_reader_need(*r, &offset, &size), 0u);
    // A request of size 0 means the reader has what it needs. The result is the number of bytes
    // given, or the error code if a piece is refused; in both cases the caller must free the
    // reader.
    if (size == 0) return given;
    EXPECT_LE(offset + size, s.size());
    const std::size_t code = tolv_reader_give(*r, s.data() + offset, size);
    if (code) return code;
    given += size;
  }
}

TEST(CReader, DecodesWindowsFromTheBytesItAsksFor) {
  const std::size_t n = 20 * kFrame, channels = 4;
  const auto x = walks(n, channels, 9);
  const Bytes s = one_call(x.data(), n, channels, TOLV_INT32, TOLV_PLANAR, options(1));
  tolv_reader* r = nullptr;
  const std::size_t given = open_reader(&r, s);
  // The header, the footer, and the index (its head, an offset a block, its checksum, the footer).
  EXPECT_EQ(given, 32u + 16u + (20u + 8u * 20 * channels + 4u + 16u));
  tolv_info info;
  ASSERT_EQ(tolv_reader_info(r, &info), 0u);
  EXPECT_EQ(info.channels, channels);
  EXPECT_EQ(info.samples, n);
  // No block has been read yet, and the reader answers -1 rather than 0 or 1.
  EXPECT_EQ(info.lossless, -1);

  const std::size_t picked[] = {1, 2};
  tolv_window w;
  tolv_window_init(&w);
  // Samples 5130 to 7178 are two frames long but touch three, 5, 6 and 7, because the start is 10
  // samples into a frame.
  w.start = 5 * kFrame + 10;
  w.stop = 7 * kFrame + 10;
  w.channels = picked;
  w.channel_count = 2;
  unsigned long long offset = 0;
  std::size_t size = 0;
  ASSERT_EQ(tolv_reader_window_bytes(r, &w, &offset, &size), 0u);
  // The six blocks wanted are 7.5 percent of the 80. The answer is one unbroken range that may
  // take in blocks lying between them, so the limit is looser than that.
  EXPECT_LT(size, s.size() / 6);  // three frames of two channels out of twenty of four
  std::vector<std::int32_t> got(2 * 2 * kFrame), expected(got.size());
  // The pointer is to the first byte of the range asked for, not to the start of the stream.
  ASSERT_EQ(tolv_reader_decode(r, got.data(), got.size(), TOLV_INT32, &w, s.data() + offset, size), got.size());
  ASSERT_EQ(tolv_decompress_window(expected.data(), expected.size(), TOLV_INT32, s.data(), s.size(), &w),
            got.size());
  EXPECT_EQ(got, expected);
  // Bytes that do not hold the window are refused.
  EXPECT_EQ(tolv_get_error_code(tolv_reader_decode(r, got.data(), got.size(), TOLV_INT32, &w, s.data() + offset,
                                                   size - 1)),
            TOLV_ERROR_DAMAGED);
  EXPECT_EQ(tolv_get_error_code(tolv_reader_give(r, s.data(), 4)), TOLV_ERROR_ARGUMENT);  // nothing asked for
  tolv_reader_free(r);

  // Single-frame and version-1 streams are asked for whole.
  std::vector<float> f(1500);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = std::cos(float(i) / 20.0f);
  for (const int version : {2, 1}) {
    tolv_options o;
    tolv_options_init(&o);
    o.version = version;
    Bytes one(tolv_compress_bound(f.size()));
    one.resize(tolv_compress(one.data(), one.size(), f.data(), f.size(), &o));
    // The reader first asks for up to 32 bytes and then for the stream from its start, so those
    // bytes are given twice: a stream of 1000 bytes takes 1032.
    ASSERT_EQ(open_reader(&r, one), one.size() + std::min<std::size_t>(one.size(), 32));
    ASSERT_EQ(tolv_reader_info(r, &info), 0u);
    EXPECT_EQ(info.version, version);
    std::vector<float> all(f.size()), y(f.size());
    ASSERT_EQ(tolv_decompress(all.data(), all.size(), one.data(), one.size()), f.size());
    // No bytes are passed because the reader already holds the stream.
    ASSERT_EQ(tolv_reader_decode(r, y.data(), y.size(), TOLV_FLOAT32, nullptr, nullptr, 0), f.size());
    EXPECT_EQ(y, all);
    tolv_reader_free(r);
  }

  // A damaged index is a code, and the reader is then not ready.
  Bytes damaged = s;
  // The last 20 bytes are the index checksum and the footer, so the 30th from the end lies among
  // the block offsets, and the checksum no longer matches.
  damaged[damaged.size() - 30] ^= 1;
  EXPECT_EQ(tolv_get_error_code(open_reader(&r, damaged)), TOLV_ERROR_DAMAGED);
  EXPECT_EQ(tolv_get_error_code(tolv_reader_info(r, &info)), TOLV_ERROR_ARGUMENT);
  tolv_reader_free(r);
}

}  // namespace
