#include "src/v2/table_coder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "src/common/varint.hpp"
#include "src/v2/vector.hpp"

namespace tolvarine {
namespace {

constexpr unsigned kScaleBits = 12;
constexpr std::uint32_t kScale = 1u << kScaleBits;
constexpr std::uint32_t kLow = 1u << 16;  // a state lies in [kLow, 2^32)
constexpr unsigned kDirect = 16;  // codes below this are their own token
constexpr unsigned kTokens = kDirect + 2 * 28;

inline std::uint32_t fold(std::int32_t v) {
  return (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);
}
inline std::int32_t unfold(std::uint32_t u) { return static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1))); }

// A code's token: the code below 16; else 16 + 2 * (width - 5) + the bit
// under the leading one, the width - 2 bits below that stored raw.
// Without a branch: small and large codes mix at random.
inline unsigned token_of(std::uint32_t u) {
  const unsigned width = 32u - static_cast<unsigned>(__builtin_clz(u | 8u));
  const unsigned large = kDirect + 2 * (width - 5) + ((u >> (width - 2)) & 1u);
  return u < kDirect ? u : large;
}

struct Shape {
  std::uint32_t base = 0;
  std::uint32_t bits = 0;
};

constexpr std::array<Shape, kTokens> make_shapes() {
  std::array<Shape, kTokens> s{};
  for (unsigned t = 0; t < kTokens; ++t) {
    if (t < kDirect) {
      s[t] = {t, 0};
    } else {
      const unsigned width = (t - kDirect) / 2 + 5;
      s[t] = {(2u | (t & 1u)) << (width - 2), width - 2};
    }
  }
  return s;
}
constexpr std::array<Shape, kTokens> kShapes = make_shapes();

// Raw bits, least significant first, into room the caller has made: at
// most 30 bits a value, and 8 bytes beyond the last (every put stores a
// whole word, without a branch).
class BitWriter {
 public:
  explicit BitWriter(std::uint8_t* out) : begin_(out), p_(out) {}
  [[gnu::always_inline]] void put(std::uint32_t v, unsigned bits) {
    acc_ |= static_cast<std::uint64_t>(v) << count_;
    count_ += bits;
    store_le64(p_, acc_);
    const unsigned whole = count_ >> 3;
    p_ += whole;
    acc_ >>= 8 * whole;
    count_ &= 7;
  }
  // The bytes written, the last one partly.
  std::size_t finish() {
    if (count_) store_le64(p_, acc_), ++p_;
    return static_cast<std::size_t>(p_ - begin_);
  }

 private:
  std::uint8_t* begin_;
  std::uint8_t* p_;
  std::uint64_t acc_ = 0;
  unsigned count_ = 0;
};

// The bytes from the raw bits' cursor that sixteen values of the vector
// decoder may read (at most 68).
constexpr std::ptrdiff_t kRawReach = 4 * kWideTableStates + 8;

// Where the raw bits stand: a byte and a bit in it.
struct RawCursor {
  const std::uint8_t* p;
  unsigned bit;
};

// Reads raw bits; past the end it reads zeros and counts them, so that the
// caller can refuse a part whose bits ran out.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> in)
      : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()) {}
  [[gnu::always_inline]] std::uint32_t get(unsigned bits) {
    if (count_ < bits) refill();
    const std::uint32_t v = static_cast<std::uint32_t>(acc_ & ((std::uint64_t{1} << bits) - 1));
    acc_ >>= bits;
    count_ -= bits;
    return v;
  }
  // get() without a branch, for a caller that knows at least 8 bytes remain.
  [[gnu::always_inline]] std::uint32_t get_unchecked(unsigned bits) {
    acc_ |= load_le64(p_) << count_;
    p_ += (63 - count_) >> 3;
    count_ |= 56;
    const std::uint32_t v = static_cast<std::uint32_t>(acc_ & ((std::uint64_t{1} << bits) - 1));
    acc_ >>= bits;
    count_ -= bits;
    return v;
  }
  std::size_t bytes_left() const { return static_cast<std::size_t>(end_ - p_); }
  const std::uint8_t* end() const { return end_; }
  // The next bit to read, counted from the first; past the end once more
  // bits were read than there are.
  std::uint64_t position() const { return 8 * (static_cast<std::uint64_t>(p_ - begin_) + past_) - count_; }
  bool past_end() const { return position() > 8 * static_cast<std::uint64_t>(end_ - begin_); }
  // The next bit to read, for a caller that has not read past the end.
  RawCursor cursor() const { return {begin_ + position() / 8, static_cast<unsigned>(position() % 8)}; }
  // Reads on from the bit a caller has got to (past the end, it reads zeros
  // and counts them, as get() does).
  void seek(const std::uint8_t* p, unsigned bit) {
    past_ = p > end_ ? static_cast<std::uint64_t>(p - end_) : 0;
    p_ = p > end_ ? end_ : p;
    acc_ = 0;
    count_ = 0;
    if (bit) get(bit);
  }
  // Bytes the bits read so far span, zeros past the end included.
  std::uint64_t bytes_used() const { return (position() + 7) / 8; }

 private:
  [[gnu::always_inline]] void refill() {
    if (end_ - p_ >= 8) [[likely]] {
      acc_ |= load_le64(p_) << count_;
      p_ += (63 - count_) >> 3;
      count_ |= 56;
      return;
    }
    refill_at_end();
  }
  [[gnu::noinline]] void refill_at_end() {
    while (count_ <= 56) {
      std::uint64_t b = 0;
      if (p_ < end_) {
        b = *p_++;
      } else {
        ++past_;
      }
      acc_ |= b << count_;
      count_ += 8;
    }
  }
  const std::uint8_t* begin_;
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::uint64_t acc_ = 0;
  unsigned count_ = 0;
  std::uint64_t past_ = 0;
};

// A token's count in four histograms, value i in histogram i % 4:
// neighbouring values of one token do not wait on each other's count.
using Histograms = std::array<std::array<std::uint64_t, kTokens>, 4>;

// The tokens of n values, their counts and their raw bits.
void tokenise_portable(const std::int32_t* v, std::size_t n, std::uint8_t* tokens, Histograms& some,
                       BitWriter& raw) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t u = fold(v[i]);
    const unsigned t = token_of(u);
    tokens[i] = static_cast<std::uint8_t>(t);
    ++some[i & 3][t];
    raw.put(u - kShapes[t].base, kShapes[t].bits);  // no bits for a direct token
  }
}

#if defined(TOLV_V2_AVX2)
// The same, eight values at a time: the codes' widths from the exponents of
// their conversion to binary32 (exact below 2^24; above, the code shifted
// right by 8), and the raw bits put only for the values that have them.
[[gnu::target("avx2")]] void tokenise_avx2(const std::int32_t* v, std::size_t n, std::uint8_t* tokens,
                                           Histograms& some, BitWriter& raw) {
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi32(1);
  const __m256i low_bytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                             0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i));
    const __m256i u = _mm256_xor_si256(_mm256_slli_epi32(x, 1), _mm256_srai_epi32(x, 31));
    const __m256i narrow = _mm256_cmpeq_epi32(_mm256_srli_epi32(u, 24), zero);
    const __m256 f = _mm256_cvtepi32_ps(_mm256_blendv_epi8(_mm256_srli_epi32(u, 8), u, narrow));
    const __m256i width = _mm256_add_epi32(
        _mm256_sub_epi32(_mm256_srli_epi32(_mm256_castps_si256(f), 23), _mm256_set1_epi32(126)),
        _mm256_andnot_si256(narrow, _mm256_set1_epi32(8)));
    const __m256i below = _mm256_sub_epi32(width, _mm256_set1_epi32(2));  // the raw bits of a large code
    const __m256i under = _mm256_and_si256(_mm256_srlv_epi32(u, below), one);
    const __m256i direct = _mm256_cmpeq_epi32(_mm256_srli_epi32(u, 4), zero);
    const __m256i large = _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(width, 1), _mm256_set1_epi32(kDirect - 10)),
                                           under);
    const __m256i t = _mm256_blendv_epi8(large, u, direct);
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(t, low_bytes),
                                                       _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(tokens + i), _mm256_castsi256_si128(packed));
    for (unsigned j = 0; j < 8; ++j) ++some[j & 3][tokens[i + j]];
    unsigned mask = ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(direct))) & 0xff;
    if (mask) {
      alignas(32) std::uint32_t bits[8], low[8];
      const __m256i count = _mm256_andnot_si256(direct, below);
      _mm256_store_si256(reinterpret_cast<__m256i*>(bits), count);
      _mm256_store_si256(reinterpret_cast<__m256i*>(low),
                         _mm256_and_si256(u, _mm256_sub_epi32(_mm256_sllv_epi32(one, count), one)));
      for (; mask; mask &= mask - 1) {
        const unsigned j = static_cast<unsigned>(__builtin_ctz(mask));
        raw.put(low[j], bits[j]);
      }
    }
  }
  tokenise_portable(v + i, n - i, tokens + i, some, raw);
}
#endif

// A band's frequencies: every token seen at least 1, none above 4095, the
// sum 4096 (a band of one token gives a neighbour 1).
std::array<std::uint32_t, kTokens> normalise(const std::array<std::uint64_t, kTokens>& counts, std::uint64_t total) {
  std::array<std::uint32_t, kTokens> f{};
  unsigned used = 0, only = 0;
  for (unsigned t = 0; t < kTokens; ++t)
    if (counts[t]) ++used, only = t;
  if (used == 1) {
    f[only] = kScale - 1;
    f[only + 1 < kTokens ? only + 1 : only - 1] = 1;
    return f;
  }
  std::int64_t sum = 0;
  for (unsigned t = 0; t < kTokens; ++t) {
    if (!counts[t]) continue;
    f[t] = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (counts[t] * kScale + total / 2) / total));
    sum += f[t];
  }
  auto largest = [&] { return static_cast<unsigned>(std::max_element(f.begin(), f.end()) - f.begin()); };
  for (; sum > kScale; --sum) --f[largest()];
  f[largest()] += static_cast<std::uint32_t>(kScale - sum);
  return f;
}

// The values of the bands flagged for the table, one after the other.
template <typename Visit>
void for_table_values(std::span<const Band> bands, const std::vector<bool>& table, Visit&& visit) {
  std::size_t at = 0;
  for (std::size_t b = 0; b < bands.size(); at += bands[b].count, ++b)
    if (table[b]) visit(b, at, bands[b].count);
}

// A decode table: per slot, the token (bits 0-7), its frequency (8-19) and
// its first slot (20-31); and how many tokens it has (up to 16: no raw bits).
struct DecodeTable {
  std::array<std::uint32_t, kScale> slots;
  std::uint32_t tokens = 0;
  std::uint32_t operator[](std::uint32_t slot) const { return slots[slot]; }
};

bool read_table(std::span<const std::uint8_t> in, std::size_t& at, DecodeTable& decode) {
  std::uint64_t tokens = 0;
  if (!get_varint(in, at, tokens) || tokens < 2 || tokens > kTokens) return false;
  decode.tokens = static_cast<std::uint32_t>(tokens);
  auto& table = decode.slots;
  std::uint32_t cum = 0;
  for (std::uint32_t t = 0; t < tokens; ++t) {
    std::uint64_t f = 0;
    if (!get_varint(in, at, f) || f >= kScale || f > kScale - cum) return false;
    for (std::uint32_t s = cum; s < cum + f; ++s) table[s] = t | static_cast<std::uint32_t>(f) << 8 | cum << 20;
    cum += static_cast<std::uint32_t>(f);
  }
  return cum == kScale;
}

#if defined(TOLV_V2_AVX2)
// For each set of the eight lanes that read a word (bit j: lane j): the
// word lane j takes, counted among the words read (the lanes below it that
// read one).
constexpr std::array<std::array<std::uint8_t, 8>, 256> make_word_lanes() {
  std::array<std::array<std::uint8_t, 8>, 256> t{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned taken = 0;
    for (unsigned j = 0; j < 8; ++j)
      if (m >> j & 1) t[m][j] = static_cast<std::uint8_t>(taken++);
  }
  return t;
}
alignas(64) constexpr std::array<std::array<std::uint8_t, 8>, 256> kWordLanes = make_word_lanes();

// The raw bits a table's values may have: none (direct tokens only), at most
// 25 (tokens below 62), or more.
enum class RawBits { None, Narrow, Wide };
constexpr std::uint32_t kNarrowTokens = 62;

// Eight codes unfolded: (u >> 1) ^ -(u & 1).
[[gnu::always_inline, gnu::target("avx2")]] inline __m256i unfold8(__m256i u) {
  return _mm256_xor_si256(_mm256_srli_epi32(u, 1),
                          _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_and_si256(u, _mm256_set1_epi32(1))));
}

// Eight values of consecutive states in one register: decodes their
// tokens, renormalises the states from the words (in lane order), and
// returns the values with their raw bits (a table of direct tokens only has
// none; one of tokens below 62 at most 25 a value). The caller has made sure that 16 bytes of words and 40
// bytes of raw bits are there.
template <RawBits kRaw>
[[gnu::always_inline, gnu::target("avx2")]] inline __m256i decode8(const std::uint32_t* table, __m256i& x,
                                                                    const std::uint8_t*& w, RawCursor& raw) {
  const __m256i slot = _mm256_and_si256(x, _mm256_set1_epi32(kScale - 1));
  const __m256i e = _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), slot, 4);
  const __m256i f = _mm256_and_si256(_mm256_srli_epi32(e, 8), _mm256_set1_epi32(0xfff));
  x = _mm256_sub_epi32(_mm256_add_epi32(_mm256_mullo_epi32(f, _mm256_srli_epi32(x, kScaleBits)), slot),
                       _mm256_srli_epi32(e, 20));
  const __m256i need = _mm256_cmpeq_epi32(_mm256_srli_epi32(x, 16), _mm256_setzero_si256());
  const unsigned mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(need)));
  const __m256i words = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
  const __m256i lanes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(kWordLanes[mask].data())));
  const __m256i next = _mm256_or_si256(_mm256_slli_epi32(x, 16), _mm256_permutevar8x32_epi32(words, lanes));
  x = _mm256_blendv_epi8(x, next, need);
  w += 2 * static_cast<unsigned>(__builtin_popcount(mask));
  const __m256i t = _mm256_and_si256(e, _mm256_set1_epi32(0xff));
  if constexpr (kRaw == RawBits::None) return unfold8(t);

  // The tokens' shapes: a direct token is its code; a large one has
  // t / 2 - 5 raw bits under (2 or 3) shifted up by as many.
  const __m256i large = _mm256_cmpgt_epi32(t, _mm256_set1_epi32(kDirect - 1));
  const __m256i bits = _mm256_and_si256(large, _mm256_sub_epi32(_mm256_srli_epi32(t, 1), _mm256_set1_epi32(5)));
  const __m256i lead = _mm256_or_si256(_mm256_set1_epi32(2), _mm256_and_si256(t, _mm256_set1_epi32(1)));
  const __m256i base = _mm256_blendv_epi8(t, _mm256_sllv_epi32(lead, bits), large);
  // Each lane's first raw bit: the bits of the lanes below it, summed.
  __m256i sum = _mm256_add_epi32(bits, _mm256_slli_si256(bits, 4));
  sum = _mm256_add_epi32(sum, _mm256_slli_si256(sum, 8));
  sum = _mm256_add_epi32(sum, _mm256_blend_epi32(_mm256_setzero_si256(),
                                                 _mm256_permutevar8x32_epi32(sum, _mm256_set1_epi32(3)), 0xf0));
  const __m256i at = _mm256_add_epi32(_mm256_sub_epi32(sum, bits), _mm256_set1_epi32(static_cast<int>(raw.bit)));
  const __m256i byte = _mm256_srli_epi32(at, 3);
  const __m256i shift = _mm256_and_si256(at, _mm256_set1_epi32(7));
  __m256i got;
  if constexpr (kRaw == RawBits::Narrow) {
    // At most 25 raw bits: with the shift, they lie in the 32 bits at their byte.
    got = _mm256_srlv_epi32(_mm256_i32gather_epi32(reinterpret_cast<const int*>(raw.p), byte, 1), shift);
  } else {
    const auto* from = reinterpret_cast<const long long*>(raw.p);
    const __m256i low = _mm256_srlv_epi64(_mm256_i32gather_epi64(from, _mm256_castsi256_si128(byte), 1),
                                          _mm256_cvtepu32_epi64(_mm256_castsi256_si128(shift)));
    const __m256i high = _mm256_srlv_epi64(_mm256_i32gather_epi64(from, _mm256_extracti128_si256(byte, 1), 1),
                                           _mm256_cvtepu32_epi64(_mm256_extracti128_si256(shift, 1)));
    const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    got = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(low, even), _mm256_permutevar8x32_epi32(high, even), 0xf0);
  }
  const __m256i ones = _mm256_sub_epi32(_mm256_sllv_epi32(_mm256_set1_epi32(1), bits), _mm256_set1_epi32(1));
  const __m256i u = _mm256_add_epi32(base, _mm256_and_si256(got, ones));
  const unsigned used = raw.bit + static_cast<unsigned>(_mm256_extract_epi32(sum, 7));
  raw.p += used >> 3;
  raw.bit = used & 7;
  return unfold8(u);
}

// Sixteen states, sixteen values at a time (value i on state i % 16,
// states 0..7 in the first register), while the words and raw bits of
// sixteen values are surely there: 48 bytes of words, and 72 bytes from
// the raw bits' cursor to raw_end (sixteen values read at most 68). Returns
// how many values it decoded.
template <RawBits kRaw, unsigned R = kWideTableStates / 8>
[[gnu::target("avx2")]] std::size_t decode_wide_avx2(const std::uint32_t* table, std::uint32_t* states,
                                                  const std::uint8_t*& word, const std::uint8_t* words_end,
                                                  RawCursor& cursor, const std::uint8_t* raw_end, std::int32_t* o,
                                                  std::size_t count) {
  // In locals: through the references, every step would store and reload them.
  const std::uint8_t* w = word;
  RawCursor raw = cursor;
  __m256i x[R];
  for (unsigned r = 0; r < R; ++r) x[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(states + 8 * r));
  std::size_t i = 0;
  for (; i + 8 * R <= count && words_end - w >= 16 * R + 16 && (kRaw == RawBits::None || raw_end - raw.p >= kRawReach); i += 8 * R) {
#pragma GCC unroll 4
    for (unsigned r = 0; r < R; ++r)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i + 8 * r), decode8<kRaw>(table, x[r], w, raw));
  }
  for (unsigned r = 0; r < R; ++r) _mm256_storeu_si256(reinterpret_cast<__m256i*>(states + 8 * r), x[r]);
  word = w;
  cursor = raw;
  return i;
}
#endif

// The decoding loop over S interleaved states, its state in locals while a
// band runs.
template <unsigned S>
struct TableDecoder {
  std::array<std::uint32_t, S> x;
  const std::uint8_t* word;
  const std::uint8_t* words_end;
  BitReader raw;
  bool vector = false;
  bool short_words = false;

  // Decodes out.size() values with table d; the first is value k of the part.
  void band(const DecodeTable& d, std::span<std::int32_t> out, std::size_t k) {
    std::int32_t* o = out.data();
    const std::size_t count = out.size();
    std::size_t i = 0;
    // One value at a time until value k is state 0's, then S at a time.
    for (; i < count && (k + i) % S != 0; ++i) o[i] = one(d, x[(k + i) % S], word, short_words, raw);
    if (i + S <= count) {
#if defined(TOLV_V2_AVX2)
      if constexpr (S == kWideTableStates) {
        if (vector && d.tokens <= kDirect) {
          RawCursor none{};
          i += decode_wide_avx2<RawBits::None>(d.slots.data(), x.data(), word, words_end, none, nullptr, o + i,
                                            count - i);
        } else if (vector && !raw.past_end()) {
          RawCursor at = raw.cursor();
          const auto loop = d.tokens <= kNarrowTokens ? decode_wide_avx2<RawBits::Narrow> : decode_wide_avx2<RawBits::Wide>;
          i += loop(d.slots.data(), x.data(), word, words_end, at, raw.end(), o + i, count - i);
          // The last raw bytes from a copy with zeros after them, as the
          // reader reads past the end (a part whose values do is refused).
          const auto left = raw.end() - at.p;
          if (left < kRawReach && count - i >= S) {
            std::array<std::uint8_t, 2 * kRawReach> tail{};
            std::copy(at.p, raw.end(), tail.begin());
            RawCursor t{tail.data(), at.bit};
            i += loop(d.slots.data(), x.data(), word, words_end, t, tail.data() + tail.size(), o + i, count - i);
            at = {at.p + (t.p - tail.data()), t.bit};
          }
          raw.seek(at.p, at.bit);
        }
      }
#endif
      std::array<std::uint32_t, S> s = x;
      const std::uint8_t* w = word;
      BitReader bits = raw;
      bool short_w = false;
      // While S values' words and raw bits are surely there, no branch per
      // value: every state reads its word only if it needs it. A table of
      // the direct tokens only has no raw bits to read.
      if (d.tokens <= kDirect) {
        for (; i + S <= count && words_end - w >= 2 * S; i += S)
#pragma GCC unroll 16
          for (unsigned j = 0; j < S; ++j) o[i + j] = fast<false>(d, s[j], w, bits);
      }
      for (; i + S <= count && words_end - w >= 2 * S && bits.bytes_left() >= 8 * S + 8; i += S)
#pragma GCC unroll 16
        for (unsigned j = 0; j < S; ++j) o[i + j] = fast<true>(d, s[j], w, bits);
      for (; i + S <= count; i += S)
#pragma GCC unroll 16
        for (unsigned j = 0; j < S; ++j) o[i + j] = one(d, s[j], w, short_w, bits);
      x = s;
      word = w;
      raw = bits;
      short_words = short_words || short_w;
    }
    for (; i < count; ++i) o[i] = one(d, x[(k + i) % S], word, short_words, raw);
  }

  template <bool kRaw>
  [[gnu::always_inline]] static std::int32_t fast(const DecodeTable& d, std::uint32_t& s, const std::uint8_t*& w,
                                                 BitReader& bits) {
    const std::uint32_t slot = s & (kScale - 1);
    const std::uint32_t e = d[slot];
    s = ((e >> 8) & 0xfff) * (s >> kScaleBits) + slot - (e >> 20);
    const std::uint32_t next = static_cast<std::uint32_t>(w[0]) | static_cast<std::uint32_t>(w[1]) << 8;
    // Renormalised in arithmetic (a compiler would branch on a select, and
    // whether a state reads a word is a coin toss).
    const std::uint32_t need = s < kLow;
    s = (s << (need << 4)) | (next & (0u - need));
    w += need << 1;
    if constexpr (!kRaw) return unfold(e & 0xff);
    const Shape shape = kShapes[e & 0xff];
    return unfold(shape.base + bits.get_unchecked(shape.bits));
  }

  // One value: its token from state s, the state renormalised from the
  // words, the raw bits under the token.
  [[gnu::always_inline]] std::int32_t one(const DecodeTable& d, std::uint32_t& s, const std::uint8_t*& w,
                                          bool& short_w, BitReader& bits) const {
    const std::uint32_t slot = s & (kScale - 1);
    const std::uint32_t e = d[slot];
    s = ((e >> 8) & 0xfff) * (s >> kScaleBits) + slot - (e >> 20);
    if (s < kLow) {
      if (words_end - w >= 2) {
        s = s << 16 | static_cast<std::uint32_t>(w[0]) | static_cast<std::uint32_t>(w[1]) << 8;
        w += 2;
      } else {
        short_w = true;
        s <<= 16;
      }
    }
    const Shape shape = kShapes[e & 0xff];
    return unfold(shape.base + bits.get(shape.bits));
  }
};

// Per token, what the encoder needs: the renormalisation limit, the
// frequency, its first slot and the reciprocal that divides a state by the
// frequency exactly (ceil(2^64 / f): exact for 32-bit states; 0 for f = 1).
struct Symbol {
  std::uint32_t limit, freq, start;
  std::uint64_t reciprocal;
};

[[gnu::always_inline]] inline void put_symbol(std::uint32_t& s, const Symbol& y, std::uint16_t*& word) {
  // Renormalised without a branch: the word is stored either way and kept
  // only when the state sheds it.
  const bool shed = s >= y.limit;
  *word = static_cast<std::uint16_t>(s);
  word += shed;
  s = shed ? s >> 16 : s;
  // The high 64 bits of s * reciprocal, from two 32 x 32 products (one
  // 64 x 64 -> 128 product is slower here).
  const std::uint64_t high = static_cast<std::uint64_t>(s) * (y.reciprocal >> 32) +
                             ((static_cast<std::uint64_t>(s) * (y.reciprocal & 0xffffffffu)) >> 32);
  const std::uint32_t q = y.freq > 1 ? static_cast<std::uint32_t>(high >> 32) : s;
  s = (q << kScaleBits) + (s - q * y.freq) + y.start;
}

#if defined(TOLV_V2_AVX2)
// For each set of the eight lanes that shed a word: those lanes, highest
// first (the decoder reads a register's words from its lowest lane, and the
// encoder's words are read last first).
constexpr std::array<std::array<std::uint8_t, 8>, 256> make_shed_lanes() {
  std::array<std::array<std::uint8_t, 8>, 256> t{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned taken = 0;
    for (unsigned j = 8; j-- > 0;)
      if (m >> j & 1) t[m][taken++] = static_cast<std::uint8_t>(j);
  }
  return t;
}
alignas(64) constexpr std::array<std::array<std::uint8_t, 8>, 256> kShedLanes = make_shed_lanes();

// A band's table for the vector encoder: per token its frequency and first
// slot (f | c << 12), and 1 / f rounded up to binary64, so that
// trunc(x * (1 / f)) is floor(x / f) for every state the encoder divides
// (x < f 2^20: the error stays below 2^-32, less than the 1 / f that keeps
// a quotient from the next integer, and a whole quotient is never rounded
// down).
struct VectorSymbols {
  alignas(32) std::array<std::uint32_t, kTokens> packed{};
  alignas(32) std::array<double, kTokens> reciprocal{};
};

// Eight states, the values' tokens at `tokens` (lane j: value j): sheds the
// words the renormalisation asks for and codes the tokens.
[[gnu::always_inline, gnu::target("avx2")]] inline void encode8(const VectorSymbols& y, const std::uint8_t* tokens,
                                                                __m256i& x, std::uint16_t*& word) {
  const __m256i t = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(tokens)));
  const __m256i e = _mm256_i32gather_epi32(reinterpret_cast<const int*>(y.packed.data()), t, 4);
  const __m256i f = _mm256_and_si256(e, _mm256_set1_epi32(0xfff));
  const __m256i c = _mm256_srli_epi32(e, 12);
  const __m256i limit = _mm256_slli_epi32(f, 32 - kScaleBits);
  const __m256i shed = _mm256_cmpeq_epi32(_mm256_max_epu32(x, limit), x);
  const unsigned mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(shed)));
  const __m256i lanes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(kShedLanes[mask].data())));
  const __m256i low_words = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                             0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i packed = _mm256_permute4x64_epi64(
      _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(x, lanes), low_words), 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(word), _mm256_castsi256_si128(packed));
  word += __builtin_popcount(mask);
  x = _mm256_blendv_epi8(x, _mm256_srli_epi32(x, 16), shed);
  // q = floor(x / f), in binary64 (x as unsigned).
  const __m256i flipped = _mm256_xor_si256(x, _mm256_set1_epi32(static_cast<int>(0x80000000u)));
  const __m256d half = _mm256_set1_pd(2147483648.0);
  const __m256d low = _mm256_add_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(flipped)), half);
  const __m256d high = _mm256_add_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(flipped, 1)), half);
  // The masked gathers: the plain ones start from an undefined register,
  // which some compilers then warn of.
  const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi32(-1));
  const __m256d r_low = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), y.reciprocal.data(), _mm256_castsi256_si128(t),
                                                 all, 8);
  const __m256d r_high = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), y.reciprocal.data(),
                                                  _mm256_extracti128_si256(t, 1), all, 8);
  const __m256i q = _mm256_set_m128i(_mm256_cvttpd_epi32(_mm256_mul_pd(high, r_high)),
                                     _mm256_cvttpd_epi32(_mm256_mul_pd(low, r_low)));
  x = _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(q, kScaleBits), _mm256_sub_epi32(x, _mm256_mullo_epi32(q, f))),
                       c);
}

// Sixteen states over the values (first, k], sixteen at a time from k down
// (k a multiple of 16): returns where it stopped.
[[gnu::target("avx2")]] std::size_t encode16_avx2(const VectorSymbols& y, const std::uint8_t* tokens, std::size_t first,
                                                  std::size_t k, std::uint32_t* states, std::uint16_t*& words) {
  std::uint16_t* word = words;
  __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(states));
  __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(states + 8));
  for (; k >= first + 16; k -= 16) {
    encode8(y, tokens + k - 8, x1, word);
    encode8(y, tokens + k - 16, x0, word);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(states), x0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(states + 8), x1);
  words = word;
  return k;
}
#endif

// Codes the tokens backwards on S states (value k on state k % S, each
// starting at 2^16), band `b` ending at ends[b] with its table; leaves the
// final states in x and the words in `words`, last read first. Returns how
// many words it wrote.
template <unsigned S>
std::size_t code_states(const std::vector<std::uint8_t>& tokens, const std::vector<std::size_t>& ends,
                        const std::vector<std::array<std::uint32_t, kTokens>>& freqs,
                        const std::vector<std::array<std::uint32_t, kTokens>>& starts, std::uint32_t* x,
                        std::uint16_t* words, [[maybe_unused]] bool simd) {
  std::array<std::uint32_t, S> s;
  s.fill(kLow);
  std::uint16_t* word = words;
  std::size_t k = tokens.size();
  for (std::size_t b = ends.size(); b-- > 0;) {
    const std::size_t first = b ? ends[b - 1] : 0;
    std::array<Symbol, kTokens> sym{};
    for (unsigned t = 0; t < kTokens; ++t) {
      const std::uint32_t f = freqs[b][t];
      if (f) sym[t] = {f << (32 - kScaleBits), f, starts[b][t], f > 1 ? ~std::uint64_t{0} / f + 1 : 0};
    }
    for (; k > first && k % S != 0;) --k, put_symbol(s[k % S], sym[tokens[k]], word);
#if defined(TOLV_V2_AVX2)
    if constexpr (S == 16) {
      if (simd && k >= first + S) {
        VectorSymbols y;
        for (unsigned t = 0; t < kTokens; ++t) {
          const std::uint32_t f = freqs[b][t];
          if (!f) continue;
          y.packed[t] = f | starts[b][t] << 12;
          double r = 1.0 / f;
          if (std::fma(r, f, -1.0) < 0) r = std::nextafter(r, 2.0);
          y.reciprocal[t] = r;
        }
        k = encode16_avx2(y, tokens.data(), first, k, s.data(), word);
      }
    }
#endif
    std::array<std::uint32_t, S> r = s;
    for (; k >= first + S; k -= S)
#pragma GCC unroll 16
      for (unsigned back = 0; back < S; ++back) put_symbol(r[S - 1 - back], sym[tokens[k - 1 - back]], word);
    s = r;
    for (; k > first;) --k, put_symbol(s[k % S], sym[tokens[k]], word);
  }
  std::copy(s.begin(), s.end(), x);
  return static_cast<std::size_t>(word - words);
}

}  // namespace

bool encode_table_part(std::span<const std::int32_t> values, std::span<const Band> bands, ByteBuffer& out,
                       unsigned states, bool vector) {
  if (states != kTableStates && states != kWideTableStates) return false;
  [[maybe_unused]] const bool simd = vector && v2::use_avx2();
  try {
    std::vector<bool> table(bands.size());
    for (std::size_t b = 0; b < bands.size(); ++b) table[b] = bands[b].count >= kTableBandValues;
    // Which bands have tables.
    for (std::size_t b = 0; b < bands.size(); b += 8) {
      std::uint8_t flags = 0;
      for (std::size_t k = 0; k < 8 && b + k < bands.size(); ++k) flags |= static_cast<std::uint8_t>(table[b + k]) << k;
      out.push_back(flags);
    }
    // The other bands, with the adaptive coder.
    std::vector<std::int32_t> rest;
    std::vector<Band> rest_bands;
    std::size_t at = 0;
    for (std::size_t b = 0; b < bands.size(); at += bands[b].count, ++b) {
      if (table[b]) continue;
      rest.insert(rest.end(), values.begin() + static_cast<std::ptrdiff_t>(at),
                  values.begin() + static_cast<std::ptrdiff_t>(at + bands[b].count));
      rest_bands.push_back(bands[b]);
    }
    ByteBuffer adaptive;
    if (!encode_values(rest, rest_bands, adaptive)) return false;
    put_varint(out, adaptive.size());
    out.insert(out.end(), adaptive.begin(), adaptive.end());

    // Tokens, tables and raw bits of the table bands.
    std::size_t count = 0;
    for_table_values(bands, table, [&](std::size_t, std::size_t, std::size_t n) { count += n; });
    if (count == 0) {
      put_varint(out, 0);
      return true;
    }
    std::vector<std::uint8_t> tokens(count);
    std::vector<std::array<std::uint32_t, kTokens>> freqs, starts;
    std::vector<std::size_t> ends;  // where each table band's tokens end
    ByteBuffer bits;
    bits.resize(4 * count + 8);
    BitWriter raw(bits.data());
    std::size_t k = 0;
    for_table_values(bands, table, [&](std::size_t, std::size_t first, std::size_t n) {
      Histograms some{};
#if defined(TOLV_V2_AVX2)
      if (simd) {
        tokenise_avx2(values.data() + first, n, tokens.data() + k, some, raw);
      } else {
        tokenise_portable(values.data() + first, n, tokens.data() + k, some, raw);
      }
#else
      tokenise_portable(values.data() + first, n, tokens.data() + k, some, raw);
#endif
      k += n;
      ends.push_back(k);
      std::array<std::uint64_t, kTokens> counts{};
      for (unsigned t = 0; t < kTokens; ++t) counts[t] = some[0][t] + some[1][t] + some[2][t] + some[3][t];
      const auto f = normalise(counts, n);
      unsigned last = kTokens;
      while (f[last - 1] == 0) --last;
      put_varint(out, last);
      std::array<std::uint32_t, kTokens> start{};
      std::uint32_t cum = 0;
      for (unsigned t = 0; t < last; ++t) put_varint(out, f[t]), start[t] = cum, cum += f[t];
      freqs.push_back(f);
      starts.push_back(start);
    });
    bits.resize(raw.finish());

    // rANS, backwards over the tokens; value k on state k % S. The words
    // are written in the order the decoder reads them.
    std::vector<std::uint16_t> words(count + 2 * kMaxTableStates);
    std::array<std::uint32_t, kMaxTableStates> x;
    const std::size_t used = states == kWideTableStates
                                 ? code_states<kWideTableStates>(tokens, ends, freqs, starts, x.data(), words.data(), simd)
                                 : code_states<kTableStates>(tokens, ends, freqs, starts, x.data(), words.data(), simd);
    put_varint(out, 4 * states + 2 * used);
    for (unsigned l = 0; l < states; ++l) {
      std::uint8_t b[4];
      store_le32(b, x[l]);
      out.insert(out.end(), b, b + 4);
    }
    const std::size_t at_words = out.size();
    out.resize(at_words + 2 * used);
    for (std::size_t i = 0; i < used; ++i) {
      const std::uint16_t w = words[used - 1 - i];
      out[at_words + 2 * i] = static_cast<std::uint8_t>(w);
      out[at_words + 2 * i + 1] = static_cast<std::uint8_t>(w >> 8);
    }
    out.insert(out.end(), bits.begin(), bits.end());
    return true;
  } catch (...) {
    return false;
  }
}

std::uint8_t table_coder_for(std::span<const std::int32_t> values) {
  if (values.size() < kWideTableValues) return kSectionTableFour;
  // The first 64 values of every 4096 (at least 2048 of them; a strided
  // sample would touch all the memory), counted in four histograms.
  constexpr std::size_t kBlock = 64, kEvery = 4096;
  Histograms some{};
  std::uint64_t taken = 0;
  for (std::size_t at = 0; at < values.size(); at += kEvery)
    for (std::size_t i = at; i < std::min(values.size(), at + kBlock); ++i, ++taken)
      ++some[i & 3][token_of(fold(values[i]))];
  std::array<std::uint64_t, kTokens> counts{};
  for (unsigned t = 0; t < kTokens; ++t) counts[t] = some[0][t] + some[1][t] + some[2][t] + some[3][t];
  double bits = 0;
  for (unsigned t = 0; t < kTokens; ++t)
    if (counts[t])
      bits += static_cast<double>(counts[t]) *
              (std::log2(static_cast<double>(taken) / static_cast<double>(counts[t])) + kShapes[t].bits);
  const double bytes = bits / 8 * static_cast<double>(values.size()) / static_cast<double>(taken);
  return bytes >= kWideTableBytes ? kSectionTable : kSectionTableFour;
}

double estimate_table_bytes(std::span<const std::int32_t> values, std::span<const Band> bands) {
  double bits = 8.0 * static_cast<double>((bands.size() + 7) / 8 + 8);
  std::size_t at = 0;
  for (const Band& band : bands) {
    const auto v = values.subspan(at, band.count);
    at += band.count;
    if (band.count < kTableBandValues) {
      bits += 8.0 * estimate_value_bytes(v, std::span<const Band>(&band, 1));
      continue;
    }
    // Four histograms, so that neighbouring values of one token do not
    // wait on each other's count; the raw bits follow from the counts.
    std::array<std::array<std::uint64_t, kTokens>, 4> some{};
    std::size_t i = 0;
    for (; i + 4 <= v.size(); i += 4)
      for (std::size_t k = 0; k < 4; ++k) ++some[k][token_of(fold(v[i + k]))];
    for (; i < v.size(); ++i) ++some[0][token_of(fold(v[i]))];
    std::array<std::uint64_t, kTokens> counts{};
    std::uint64_t raw = 0;
    for (unsigned t = 0; t < kTokens; ++t) {
      counts[t] = some[0][t] + some[1][t] + some[2][t] + some[3][t];
      raw += counts[t] * kShapes[t].bits;
    }
    const double n = static_cast<double>(band.count);
    bits += static_cast<double>(raw);
    for (const std::uint64_t c : counts)
      if (c) bits += static_cast<double>(c) * std::log2(n / static_cast<double>(c)) + 8.0;
  }
  return bits / 8.0;
}

Result<void> decode_table_part(std::span<const std::uint8_t> part, std::span<const Band> bands,
                               std::span<std::int32_t> out, unsigned states, bool vector) {
  if (states != kTableStates && states != kWideTableStates)
    return std::unexpected(failed("Table part: unknown number of states"));
  std::size_t total = 0;
  for (const Band& b : bands) total += b.count;
  if (total / kMaxTableValuesPerByte > part.size())
    return std::unexpected(failed("Table part too short for its values"));
  if (out.size() != total) return std::unexpected(failed("Table part: output size differs from its bands"));
  std::size_t at = 0;
  std::vector<bool> table(bands.size());
  for (std::size_t b = 0; b < bands.size(); b += 8) {
    if (at >= part.size()) return std::unexpected(failed("Table part truncated"));
    const std::uint8_t flags = part[at++];
    for (std::size_t k = 0; k < 8; ++k) {
      if (b + k < bands.size()) {
        table[b + k] = flags >> k & 1;
      } else if (flags >> k & 1) {
        return std::unexpected(failed("Table part flags a band it does not have"));
      }
    }
  }
  std::uint64_t length = 0;
  if (!get_varint(part, at, length) || length > part.size() - at) return std::unexpected(failed("Table part truncated"));
  {
    std::vector<Band> rest_bands;
    std::size_t rest_count = 0;
    for (std::size_t b = 0; b < bands.size(); ++b)
      if (!table[b]) rest_bands.push_back(bands[b]), rest_count += bands[b].count;
    if (rest_count / kMaxValuesPerByte > length)
      return std::unexpected(failed("Table part too short for its values"));
    std::vector<std::int32_t> rest(rest_count);
    auto r = decode_values(part.subspan(at, static_cast<std::size_t>(length)), rest_bands, rest);
    if (!r) return r;
    std::size_t from = 0, to = 0;
    for (std::size_t b = 0; b < bands.size(); to += bands[b].count, ++b) {
      if (table[b]) continue;
      std::copy_n(rest.begin() + static_cast<std::ptrdiff_t>(from), bands[b].count,
                  out.begin() + static_cast<std::ptrdiff_t>(to));
      from += bands[b].count;
    }
    at += static_cast<std::size_t>(length);
  }
  std::vector<DecodeTable> tables;
  for (std::size_t b = 0; b < bands.size(); ++b) {
    if (!table[b]) continue;
    tables.emplace_back();
    if (!read_table(part, at, tables.back())) return std::unexpected(failed("Table part: invalid table"));
  }
  if (!get_varint(part, at, length) || length > part.size() - at) return std::unexpected(failed("Table part truncated"));
  if (tables.empty()) {
    if (length != 0 || at != part.size()) return std::unexpected(failed("Table part longer than its values"));
    return {};
  }
  if (length < 4 * states || length % 2 != 0) return std::unexpected(failed("Table part: invalid rANS stream"));
  const std::uint8_t* p = part.data() + at;
  const auto bit_bytes = part.subspan(at + static_cast<std::size_t>(length));
  const bool simd = vector && v2::use_avx2();
  auto run = [&]<unsigned S>(TableDecoder<S> dec) -> Result<void> {
    for (unsigned l = 0; l < S; ++l) dec.x[l] = load_le32(p + 4 * l);
    std::size_t k = 0, b_table = 0, first = 0;
    for (std::size_t b = 0; b < bands.size(); first += bands[b].count, ++b) {
      if (!table[b]) continue;
      dec.band(tables[b_table++], std::span<std::int32_t>(out.data() + first, bands[b].count), k);
      k += bands[b].count;
    }
    for (const std::uint32_t s : dec.x)
      if (s != kLow) return std::unexpected(failed("Table part damaged: its rANS states do not close"));
    if (dec.short_words || dec.word != dec.words_end)
      return std::unexpected(failed("Table part damaged: rANS words left over"));
    if (dec.raw.bytes_used() != bit_bytes.size())
      return std::unexpected(failed("Table part damaged: its raw bits do not match its values"));
    return {};
  };
  if (states == kWideTableStates)
    return run(TableDecoder<kWideTableStates>{{}, p + 4 * states, p + length, BitReader(bit_bytes), simd});
  return run(TableDecoder<kTableStates>{{}, p + 4 * states, p + length, BitReader(bit_bytes), simd});
}

}  // namespace tolvarine
