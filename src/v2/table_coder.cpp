#include "src/v2/table_coder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "src/common/varint.hpp"

namespace tolvarine {
namespace {

constexpr unsigned kScaleBits = 12;
constexpr std::uint32_t kScale = 1u << kScaleBits;
constexpr std::uint32_t kLow = 1u << 16;  // a state lies in [kLow, 2^32)
constexpr unsigned kLanes = 4;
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

// Reads raw bits; past the end it reads zeros and counts them, so that the
// caller can refuse a part whose bits ran out.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> in) : p_(in.data()), end_(in.data() + in.size()) {}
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
  // Bytes the bits read so far span, zeros past the end included.
  std::uint64_t bytes_used(const std::uint8_t* begin) const {
    return static_cast<std::uint64_t>(p_ - begin) + past_ - count_ / 8;
  }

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
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::uint64_t acc_ = 0;
  unsigned count_ = 0;
  std::uint64_t past_ = 0;
};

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

// The decoding loop, its state in locals while a band runs.
struct TableDecoder {
  std::array<std::uint32_t, kLanes> x;
  const std::uint8_t* word;
  const std::uint8_t* words_end;
  BitReader raw;
  bool short_words = false;

  // Decodes out.size() values with table d; the first is value k of the part.
  void band(const DecodeTable& d, std::span<std::int32_t> out, std::size_t k) {
    std::int32_t* o = out.data();
    const std::size_t count = out.size();
    std::size_t i = 0;
    // One value at a time until value k is state 0's, then four at a time.
    for (; i < count && (k + i) % kLanes != 0; ++i) o[i] = one(d, x[(k + i) % kLanes], word, short_words, raw);
    if (i + kLanes <= count) {
      std::uint32_t s0 = x[0], s1 = x[1], s2 = x[2], s3 = x[3];
      const std::uint8_t* w = word;
      BitReader bits = raw;
      bool short_w = false;
      // While four values' words and raw bits are surely there, no branch
      // per value: every state reads its word only if it needs it. A table
      // of the direct tokens only has no raw bits to read.
      if (d.tokens <= kDirect) {
        for (; i + kLanes <= count && words_end - w >= 2 * kLanes; i += kLanes) {
          o[i] = fast<false>(d, s0, w, bits);
          o[i + 1] = fast<false>(d, s1, w, bits);
          o[i + 2] = fast<false>(d, s2, w, bits);
          o[i + 3] = fast<false>(d, s3, w, bits);
        }
      }
      for (; i + kLanes <= count && words_end - w >= 2 * kLanes && bits.bytes_left() >= 8 * kLanes + 8; i += kLanes) {
        o[i] = fast<true>(d, s0, w, bits);
        o[i + 1] = fast<true>(d, s1, w, bits);
        o[i + 2] = fast<true>(d, s2, w, bits);
        o[i + 3] = fast<true>(d, s3, w, bits);
      }
      for (; i + kLanes <= count; i += kLanes) {
        o[i] = one(d, s0, w, short_w, bits);
        o[i + 1] = one(d, s1, w, short_w, bits);
        o[i + 2] = one(d, s2, w, short_w, bits);
        o[i + 3] = one(d, s3, w, short_w, bits);
      }
      x = {s0, s1, s2, s3};
      word = w;
      raw = bits;
      short_words = short_words || short_w;
    }
    for (; i < count; ++i) o[i] = one(d, x[(k + i) % kLanes], word, short_words, raw);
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

}  // namespace

bool encode_table_part(std::span<const std::int32_t> values, std::span<const Band> bands, ByteBuffer& out) {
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
    ByteBuffer bits;
    bits.resize(4 * count + 8);
    BitWriter raw(bits.data());
    std::size_t k = 0;
    for_table_values(bands, table, [&](std::size_t, std::size_t first, std::size_t n) {
      // Four histograms, one per position mod 4: neighbouring values of
      // one token do not wait on each other's count.
      std::array<std::array<std::uint64_t, kTokens>, 4> some{};
      for (std::size_t i = first; i < first + n; ++i, ++k) {
        const std::uint32_t u = fold(values[i]);
        const unsigned t = token_of(u);
        tokens[k] = static_cast<std::uint8_t>(t);
        ++some[i & 3][t];
        raw.put(u - kShapes[t].base, kShapes[t].bits);  // no bits for a direct token
      }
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

    // rANS, backwards over the tokens; value k on state k % 4. The words
    // are written in the order the decoder reads them.
    std::vector<std::uint16_t> words(count + 16);
    std::uint16_t* word = words.data();
    std::array<std::uint32_t, kLanes> x;
    x.fill(kLow);
    std::vector<std::size_t> ends;  // where each table band's tokens end
    std::size_t end = 0;
    for_table_values(bands, table, [&](std::size_t, std::size_t, std::size_t n) { ends.push_back(end += n); });
    k = count;
    for (std::size_t b = ends.size(); b-- > 0;) {
      const std::size_t first = b ? ends[b - 1] : 0;
      // Per token: the renormalisation limit, the frequency, its first slot
      // and the reciprocal that divides a state by the frequency exactly
      // (ceil(2^64 / f): exact for 32-bit states; 0 for f = 1).
      struct Symbol {
        std::uint32_t limit, freq, start;
        std::uint64_t reciprocal;
      };
      std::array<Symbol, kTokens> sym{};
      for (unsigned t = 0; t < kTokens; ++t) {
        const std::uint32_t f = freqs[b][t];
        if (!f) continue;
        sym[t] = {f << (32 - kScaleBits), f, starts[b][t], f > 1 ? ~std::uint64_t{0} / f + 1 : 0};
      }
      auto put = [&](std::uint32_t& s, unsigned t) {
        const Symbol& y = sym[t];
        // Renormalised without a branch: the word is stored either way and
        // kept only when the state sheds it.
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
      };
      std::uint32_t s0 = x[0], s1 = x[1], s2 = x[2], s3 = x[3];
      auto lane = [&](std::size_t j) -> std::uint32_t& {
        switch (j % kLanes) {
          case 0: return s0;
          case 1: return s1;
          case 2: return s2;
          default: return s3;
        }
      };
      for (; k > first && k % kLanes != 0;) --k, put(lane(k), tokens[k]);
      for (; k >= first + kLanes; k -= kLanes) {
        put(s3, tokens[k - 1]);
        put(s2, tokens[k - 2]);
        put(s1, tokens[k - 3]);
        put(s0, tokens[k - 4]);
      }
      for (; k > first;) --k, put(lane(k), tokens[k]);
      x = {s0, s1, s2, s3};
    }
    words.resize(static_cast<std::size_t>(word - words.data()));
    put_varint(out, 4 * kLanes + 2 * words.size());
    for (const std::uint32_t s : x) {
      std::uint8_t b[4];
      store_le32(b, s);
      out.insert(out.end(), b, b + 4);
    }
    for (std::size_t i = words.size(); i-- > 0;) {
      out.push_back(static_cast<std::uint8_t>(words[i]));
      out.push_back(static_cast<std::uint8_t>(words[i] >> 8));
    }
    out.insert(out.end(), bits.begin(), bits.end());
    return true;
  } catch (...) {
    return false;
  }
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
                               std::span<std::int32_t> out) {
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
  if (length < 4 * kLanes || length % 2 != 0) return std::unexpected(failed("Table part: invalid rANS stream"));
  const std::uint8_t* p = part.data() + at;
  std::array<std::uint32_t, kLanes> x;
  for (unsigned l = 0; l < kLanes; ++l) x[l] = load_le32(p + 4 * l);
  const auto bit_bytes = part.subspan(at + static_cast<std::size_t>(length));
  TableDecoder dec{x, p + 4 * kLanes, p + length, BitReader(bit_bytes)};
  std::size_t k = 0, b_table = 0, first = 0;
  for (std::size_t b = 0; b < bands.size(); first += bands[b].count, ++b) {
    if (!table[b]) continue;
    dec.band(tables[b_table++], std::span<std::int32_t>(out.data() + first, bands[b].count), k);
    k += bands[b].count;
  }
  x = dec.x;
  const std::uint8_t* word = dec.word;
  const std::uint8_t* words_end = dec.words_end;
  const bool short_words = dec.short_words;
  const BitReader& raw = dec.raw;
  for (const std::uint32_t s : x)
    if (s != kLow) return std::unexpected(failed("Table part damaged: its rANS states do not close"));
  if (short_words || word != words_end) return std::unexpected(failed("Table part damaged: rANS words left over"));
  if (raw.bytes_used(bit_bytes.data()) != bit_bytes.size())
    return std::unexpected(failed("Table part damaged: its raw bits do not match its values"));
  return {};
}

}  // namespace tolvarine
