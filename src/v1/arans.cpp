#include "src/v1/arans.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "src/common/parallel.hpp"
#include "src/common/varint.hpp"

namespace tolvarine {

std::string_view to_string(AransError error) {
  switch (error) {
    case AransError::Truncated:
      return "Stream truncated";
    case AransError::InvalidLength:
      return "Inconsistent or oversized length in stream";
  }
  return "Inconsistent or oversized length in stream";
}

namespace {

// The hot loops use small inline-assembly blocks on x86-64 so that one
// comparison's flags feed several conditional moves; a build with
// TOLVARINE_NO_INLINE_ASM takes the portable C++ forms, which give the same bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(TOLVARINE_NO_INLINE_ASM)
#define TOLVARINE_ARANS_ASM 1
#else
#define TOLVARINE_ARANS_ASM 0
#endif

constexpr std::uint32_t kProbScale = 4096;     // 12-bit probabilities
constexpr std::uint32_t kLowerBound = 1u << 16;  // state lower bound; 16-bit renormalisation
constexpr std::uint32_t kInitialProb = 2048;
// One coded byte reads at most eight renormalisation words once the state is
// at or above its lower bound.
constexpr std::size_t kMaxBytesPerByte = 16;
// The most bytes one encoded byte of a plane can restore. No probability
// leaves 15..4081, so a decision from a state x >= 2^16 leaves at most
// x - 15 * (x >> 12), less than x * (1 - 225/65536): each 16 bits of input
// (the state's 32 included) pay for fewer than 3230 decisions, about 202
// bytes per encoded byte. A plane asked for more is cut short, and is refused
// before memory is reserved for it.
constexpr std::uint64_t kMaxBytesPerEncodedByte = 256;

// Whether an encoded plane of `encoded` bytes (state included) can hold `count` bytes.
constexpr bool plane_can_hold(std::uint64_t encoded, std::uint64_t count) {
  return encoded >= 4 && count / kMaxBytesPerEncodedByte <= encoded;
}

template <typename T>
using RawVector = std::vector<T, DefaultInitAllocator<T>>;

// Decisions are unpredictable, so selections must be conditional moves:
// compilers otherwise tend to branch, and a mispredicted branch costs more
// than a whole decision.
[[gnu::always_inline]] inline std::uint32_t select(std::uint32_t cond, std::uint32_t if1,
                                                   std::uint32_t if0) {
#if TOLVARINE_ARANS_ASM
  __asm__("testl %[c], %[c]\n\tcmovnzl %[a], %[r]" : [r] "+r"(if0) : [c] "r"(cond), [a] "rm"(if1) : "cc");
  return if0;
#else
  return cond ? if1 : if0;
#endif
}

// Model update after a decision whose probability (of a 0) was p:
// bit 0: p + ((4096 - p) >> 4); bit 1: p - (p >> 4), which equals
// p + ((15 - p) >> 4) with an arithmetic shift, so one form serves both. The
// result is clamped to 1..4095 in principle; from 2048 these updates never
// leave 15..4081, so the clamp cannot fire and is left out of the hot loops.
inline std::uint32_t adapt(std::uint32_t p, std::uint32_t bit) {
  const std::int32_t base = static_cast<std::int32_t>(select(bit, 15, kProbScale));
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(p) + ((base - static_cast<std::int32_t>(p)) >> 4));
}

// The lookup tables below are built once, on first use.
template <typename Table>
const Table& table() {
  static const Table t;
  return t;
}

// The forward step as one lookup: for (bit << 12) | p, the updated
// probability, with bit 15 set when p is the larger of two probabilities
// that the update maps to the same value (then the side bit is 1). For bit
// 0 those pairs are p, p+1 with p % 16 == 0; for bit 1, with p % 16 == 15.
struct ForwardTable {
  std::array<std::uint16_t, 2 * kProbScale> entry{};
  ForwardTable() {
    for (std::uint32_t bit = 0; bit < 2; ++bit)
      for (std::uint32_t p = 1; p < kProbScale; ++p) {
        const bool larger = p > 1 && adapt(p - 1, bit) == adapt(p, bit);
        entry[(bit << 12) | p] = static_cast<std::uint16_t>(adapt(p, bit) | (larger ? 0x8000u : 0u));
      }
  }
};

// Model updates alone, for the decoder: entry (bit << 12) | p is adapt(p, bit).
struct AdaptTable {
  std::array<std::uint16_t, 2 * kProbScale> entry{};
  AdaptTable() {
    const auto& forward = table<ForwardTable>().entry;
    for (std::size_t i = 0; i < entry.size(); ++i) entry[i] = forward[i] & 0xFFFu;
  }
};

// The undo step as one lookup: for (bit << 13) | (side << 12) | v, the
// probability before the update and the decision's frequency and start.
// Of the (at most two) probabilities that the update maps to v, side picks
// the larger.
struct UndoEntry {
  std::uint16_t p;
  std::uint16_t f;
  std::uint16_t start;
  std::uint16_t unused;
};

struct UndoTable {
  std::array<UndoEntry, 4 * kProbScale> entry{};
  UndoTable() {
    for (std::uint32_t bit = 0; bit < 2; ++bit) {
      auto put = [&](std::uint32_t side, std::uint32_t p) {
        entry[(bit << 13) | (side << 12) | adapt(p, bit)] = {
            static_cast<std::uint16_t>(p), static_cast<std::uint16_t>(bit ? kProbScale - p : p),
            static_cast<std::uint16_t>(bit ? p : 0), 0};
      };
      // The last write wins: side 0 keeps the smallest preimage, side 1 the largest.
      for (std::uint32_t p = kProbScale - 1; p >= 1; --p) put(0, p);
      for (std::uint32_t p = 1; p < kProbScale; ++p) put(1, p);
    }
  }
};

// Exact reciprocals: floor(x / f) == (x * rcp[f]) >> 64 for every 32-bit x
// and every frequency 2..4095. A frequency of 1 never occurs (probabilities
// stay within 15..4081).
struct Reciprocals {
  std::array<std::uint64_t, kProbScale> rcp{};
  Reciprocals() {
    for (std::uint32_t f = 2; f < kProbScale; ++f) rcp[f] = (~0ull) / f + 1;
  }
};

__extension__ typedef unsigned __int128 uint128;

inline std::uint32_t div_by_freq(std::uint32_t x, std::uint64_t rcp) {
  return static_cast<std::uint32_t>((static_cast<uint128>(x) * rcp) >> 64);
}

std::size_t table_size(unsigned c) { return std::size_t{256} << c; }

// ---------------------------------------------------------------- encoder

struct EncodeChain {
  const std::uint8_t* src = nullptr;  // byte i of the plane is src[i * stride]
  std::uint32_t x = kLowerBound;
  RawVector<std::uint16_t> words;  // renormalisation words in emission order
  std::size_t word_count = 0;
};

// One rANS encoding step for a decision of frequency f and start: emit a
// word if the state is too large for f, then x <- (x / f) * 4096 + x % f + start.
[[gnu::always_inline]] inline void encode_step(std::uint32_t& x, std::uint16_t*& w, std::uint32_t f,
                                               std::uint32_t start, const std::array<std::uint64_t, kProbScale>& rcp) {
  const std::uint32_t limit = f << 20;
  *w = static_cast<std::uint16_t>(x);
#if TOLVARINE_ARANS_ASM
  std::uint32_t xs = x;
  std::uint16_t* const next = w + 1;
  __asm__("cmpl %[limit], %[xs]\n\tcmovael %[shifted], %[xs]\n\tcmovaeq %[next], %[w]"
          : [xs] "+r"(xs), [w] "+r"(w)
          : [limit] "r"(limit), [shifted] "r"(x >> 16), [next] "r"(next)
          : "cc");
#else
  const bool emit = x >= limit;
  w += emit ? 1 : 0;
  const std::uint32_t xs = emit ? x >> 16 : x;
#endif
  const std::uint32_t q = div_by_freq(xs, rcp[f]);
  x = xs + q * (kProbScale - f) + start;
}

// Undoes the model updates of byte i of a plane, last decision first, and
// hands each decision's (frequency, start) to `emit`.
template <typename Emit>
[[gnu::always_inline]] inline void undo_byte(const std::uint8_t* s, const std::uint8_t* side, std::uint16_t* table,
                                             std::size_t stride, unsigned shift, const UndoEntry* undo,
                                             std::size_t i, Emit&& emit) {
  const std::uint32_t b = s[i * stride];
  const std::uint32_t prev = i ? s[(i - 1) * stride] : 0u;
  const std::uint32_t bits = side[i];
  std::uint16_t* t = table + ((prev >> shift) << 8);
#pragma GCC unroll 8
  for (int j = 7; j >= 0; --j) {
    const std::uint32_t node = (0x100u | b) >> (8 - j);
    const std::uint32_t bit = (b >> (7 - j)) & 1u;
    const UndoEntry& u = undo[(bit << 13) | (((bits >> j) & 1u) << 12) | t[node]];
    t[node] = u.p;
    emit(u);
  }
}

// Bytes per lane whose decisions the backward pass gathers before coding
// them: small enough that the gathered decisions stay in the L2 cache.
constexpr std::size_t kChunkBytes = 4096;

// Codes NP planes of h bytes side by side: each plane is its own chain with
// its own model, so one core can overlap them.
//
// rANS codes backwards, but the model adapts forwards. The encoder runs the
// model forwards once, then walks back undoing each update to recover the
// probability of every decision. An update maps at most two neighbouring
// probabilities to one value (bit 0: p and p+1 when p % 16 == 0; bit 1 when
// p % 16 == 15); for those the forward pass keeps a side bit, one side byte
// per coded byte. Going back, the encoder gathers the decisions of a chunk,
// then runs the rANS chains over them interleaved.
template <int NP>
bool encode_planes(EncodeChain* chains, std::size_t stride, std::size_t h, unsigned c) {
  const unsigned shift = 8 - c;
  const UndoEntry* undo = table<UndoTable>().entry.data();
  const auto& rcp = table<Reciprocals>().rcp;

  std::array<std::vector<std::uint16_t>, NP> tables;
  std::array<RawVector<std::uint8_t>, NP> side;
  for (int pl = 0; pl < NP; ++pl) {
    if (!try_resize(tables[pl], table_size(c)) || !try_resize(side[pl], h)) return false;
    std::fill(tables[pl].begin(), tables[pl].end(), kInitialProb);
  }

  // Forward: run the model and keep the side bits.
  const std::uint16_t* step = table<ForwardTable>().entry.data();
  for (int pl = 0; pl < NP; ++pl) {
    const std::uint8_t* s = chains[pl].src;
    std::uint16_t* const table = tables[pl].data();
    std::uint8_t* sb = side[pl].data();
    std::uint32_t prev = 0;
    for (std::size_t i = 0; i < h; ++i) {
      const std::uint32_t b = s[i * stride];
      std::uint16_t* t = table + ((prev >> shift) << 8);
      prev = b;
      std::uint32_t bits = 0;
#pragma GCC unroll 8
      for (unsigned j = 0; j < 8; ++j) {
        const std::uint32_t node = (0x100u | b) >> (8 - j);
        const std::uint32_t bit = (b >> (7 - j)) & 1u;
        const std::uint32_t e = step[(bit << 12) | t[node]];
        t[node] = static_cast<std::uint16_t>(e & 0xFFFu);
        bits |= (e >> 15) << j;
      }
      sb[i] = static_cast<std::uint8_t>(bits);
    }
  }

  // Backward, chunk by chunk.
  RawVector<std::uint16_t> gathered;  // two chains only
  if (NP > 1 && !try_resize(gathered, NP * kChunkBytes * 8 * 2)) return false;
  std::array<std::uint16_t*, NP> w;
  std::array<std::uint32_t, NP> x;
  for (int pl = 0; pl < NP; ++pl) {
    auto& words = chains[pl].words;
    if (!try_resize(words, std::max<std::size_t>(1024, h + 64))) return false;
    w[pl] = words.data();
    x[pl] = chains[pl].x;
  }
  for (std::size_t end = h; end > 0;) {
    const std::size_t begin = end > kChunkBytes ? end - kChunkBytes : 0;
    const std::size_t count = (end - begin) * 8;
    // Make room for at most one word per decision.
    for (int pl = 0; pl < NP; ++pl) {
      auto& words = chains[pl].words;
      const std::size_t used = static_cast<std::size_t>(w[pl] - words.data());
      if (words.size() - used < count) {
        if (!try_resize(words, std::max(words.size() * 2, used + count))) return false;
        w[pl] = words.data() + used;
      }
    }
    if constexpr (NP == 1) {
      // One chain alone waits on its own latency: undo each decision and
      // code it in the same step, so the undo of the next decision (which
      // does not depend on the state) fills the chain's wait. (Two chains
      // fill each other's waits; fusing there measured slower.)
      const std::uint8_t* s = chains[0].src;
      const std::uint8_t* sb = side[0].data();
      std::uint16_t* const table = tables[0].data();
      std::uint32_t x0 = x[0];
      std::uint16_t* w0 = w[0];
      for (std::size_t i = end; i-- > begin;)
        undo_byte(s, sb, table, stride, shift, undo, i,
                  [&](const UndoEntry& u) { encode_step(x0, w0, u.f, u.start, rcp); });
      x[0] = x0, w[0] = w0;
    } else {
      // Undo the model over the chunk, last decision first; each decision is
      // kept as its frequency and start.
      for (int pl = 0; pl < NP; ++pl) {
        const std::uint8_t* s = chains[pl].src;
        const std::uint8_t* sb = side[pl].data();
        std::uint16_t* const table = tables[pl].data();
        std::uint16_t* g = gathered.data() + static_cast<std::size_t>(pl) * kChunkBytes * 8 * 2;
        for (std::size_t i = end; i-- > begin;)
          undo_byte(s, sb, table, stride, shift, undo, i, [&](const UndoEntry& u) {
            std::memcpy(g, &u.f, 4);  // frequency, start
            g += 2;
          });
      }
      // The rANS chains, interleaved, each lane's state in plain variables.
      const std::uint16_t* g0 = gathered.data();
      const std::uint16_t* g1 = gathered.data() + static_cast<std::size_t>(NP - 1) * kChunkBytes * 8 * 2;
      std::uint32_t x0 = x[0], x1 = x[NP - 1];
      std::uint16_t* w0 = w[0];
      std::uint16_t* w1 = w[NP - 1];
      for (std::size_t k = 0; k < count; ++k) {
        encode_step(x0, w0, g0[2 * k], g0[2 * k + 1], rcp);
        if (NP > 1) encode_step(x1, w1, g1[2 * k], g1[2 * k + 1], rcp);
      }
      x[0] = x0, w[0] = w0;
      if (NP > 1) x[NP - 1] = x1, w[NP - 1] = w1;
    }
    end = begin;
  }
  for (int pl = 0; pl < NP; ++pl) {
    chains[pl].x = x[pl];
    chains[pl].word_count = static_cast<std::size_t>(w[pl] - chains[pl].words.data());
  }
  return true;
}

std::size_t encoded_plane_size(const EncodeChain& ch) { return 4 + 2 * ch.word_count; }

// State first, then the words in the order the decoder reads them.
void write_encoded_plane(const EncodeChain& ch, std::uint8_t* out) {
  store_le32(out, ch.x);
  out += 4;
  const std::uint16_t* words = ch.words.data();
  for (std::size_t k = ch.word_count; k-- > 0;) {
    store_le16(out, words[k]);
    out += 2;
  }
}

// ---------------------------------------------------------------- decoder

struct DecodeChain {
  const std::uint8_t* cur = nullptr;
  const std::uint8_t* end = nullptr;
  std::uint32_t x = 0;
  std::uint16_t* table = nullptr;
};

// One decision with every check of the format: used where the state may sit
// below its lower bound (the first decision) or the input may run out.
inline bool decide_checked(DecodeChain& d, std::uint16_t* t, std::uint32_t& node) {
  const std::uint32_t p = t[node];
  const std::uint32_t slot = d.x & (kProbScale - 1);
  const std::uint32_t bit = slot >= p;
  const std::uint32_t f = bit ? kProbScale - p : p;
  const std::uint32_t start = bit ? p : 0u;
  d.x = f * (d.x >> 12) + slot - start;
  while (d.x < kLowerBound) {
    if (d.end - d.cur < 2) return false;
    d.x = (d.x << 16) | load_le16(d.cur);
    d.cur += 2;
  }
  t[node] = static_cast<std::uint16_t>(adapt(p, bit));
  node = 2 * node + bit;
  return true;
}

// One decision on the fast path, for a lane whose state lives in plain
// variables (so the lanes stay in registers). Requires x >= 2^16 on entry and
// two readable bytes at the cursor: from such a state one decision leaves x
// at least 16, so a single word restores the bound. Both candidate states
// are computed before the bit is known, so only a conditional move waits for
// it; likewise the node's two children are loaded before the bit picks one
// (not at the byte's last decision: its children are the next byte's).
template <bool Last>
[[gnu::always_inline]] inline void decide_fast(std::uint32_t& x, const std::uint8_t*& cur, std::uint16_t* t,
                                               std::uint32_t& node, std::uint32_t& p,
                                               const std::uint16_t* step) {
  std::uint32_t children = 0;
  if (!Last) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&children, t + 2 * node, 4);  // both children in one load
    } else {
      children = static_cast<std::uint32_t>(t[2 * node]) | (static_cast<std::uint32_t>(t[2 * node + 1]) << 16);
    }
  }
  const std::uint32_t slot = x & (kProbScale - 1);
  const std::uint32_t ph = p * (x >> 12);
  const std::uint32_t x0 = ph + slot;     // bit 0: p * (x >> 12) + slot
  const std::uint32_t x1 = (x - p) - ph;  // bit 1: (4096 - p) * (x >> 12) + slot - p
  const std::uint32_t word = load_le16(cur);
#if TOLVARINE_ARANS_ASM
  // One comparison each for the bit and the renormalisation, its flags
  // shared by everything that depends on it: the bit, the new state, the
  // next probability and the half of the update table for this bit.
  std::uint32_t bit = 0, xn = x0;
  std::uint32_t pn = children & 0xFFFFu;
  const std::uint16_t* up = step;
  if (!Last) {
    __asm__("cmpl %[p], %[slot]\n\tsetae %b[bit]\n\tcmovael %[x1], %[xn]\n\tcmovael %[c1], %[pn]\n\t"
            "cmovaeq %[up1], %[up]"
            : [bit] "+q"(bit), [xn] "+r"(xn), [pn] "+r"(pn), [up] "+r"(up)
            : [p] "r"(p), [slot] "r"(slot), [x1] "r"(x1), [c1] "r"(children >> 16), [up1] "r"(step + kProbScale)
            : "cc");
  } else {
    __asm__("cmpl %[p], %[slot]\n\tsetae %b[bit]\n\tcmovael %[x1], %[xn]\n\tcmovaeq %[up1], %[up]"
            : [bit] "+q"(bit), [xn] "+r"(xn), [up] "+r"(up)
            : [p] "r"(p), [slot] "r"(slot), [x1] "r"(x1), [up1] "r"(step + kProbScale)
            : "cc");
  }
  const std::uint32_t shifted = (xn << 16) | word;
  const std::uint8_t* next = cur + 2;
  __asm__("cmpl $65536, %[xn]\n\tcmovbl %[sh], %[xn]\n\tcmovbq %[next], %[cur]"
          : [xn] "+r"(xn), [cur] "+r"(cur)
          : [sh] "r"(shifted), [next] "r"(next)
          : "cc");
  x = xn;
  t[node] = up[p];
  node = 2 * node + bit;
  if (!Last) p = pn;
#else
  const std::uint32_t bit = slot >= p;
  const std::uint32_t xn = bit ? x1 : x0;
  const bool need = xn < kLowerBound;
  cur += need ? 2 : 0;
  x = need ? (xn << 16) | word : xn;
  t[node] = step[(bit << 12) | p];
  node = 2 * node + bit;
  if (!Last) p = bit ? children >> 16 : children & 0xFFFFu;
#endif
}

// One byte of a lane: its eight decisions from the root of context t.
struct LaneByte {
  std::uint16_t* t;
  std::uint32_t node = 1;
  std::uint32_t p;
  explicit LaneByte(std::uint16_t* base) : t(base), p(base[1]) {}
};

// The fast path over bytes [begin, end) of one plane (out[i * stride]) or of
// two planes side by side (out[2i], out[2i + 1]), decisions interleaved.
template <int NP>
void decode_fast(DecodeChain* ch, unsigned shift, std::uint32_t* prev, std::uint8_t* out, std::size_t stride,
                 std::size_t begin, std::size_t end) {
  const std::uint16_t* step = table<AdaptTable>().entry.data();
  std::uint32_t x0 = ch[0].x, x1 = NP > 1 ? ch[NP - 1].x : 0;
  const std::uint8_t* cur0 = ch[0].cur;
  const std::uint8_t* cur1 = ch[NP - 1].cur;
  std::uint16_t* const tab0 = ch[0].table;
  std::uint16_t* const tab1 = ch[NP - 1].table;
  std::uint32_t b0 = prev[0], b1 = prev[NP - 1];
  for (std::size_t i = begin; i < end; ++i) {
    LaneByte l0(tab0 + ((b0 >> shift) << 8));
    LaneByte l1(tab1 + ((b1 >> shift) << 8));
#pragma GCC unroll 7
    for (int k = 0; k < 7; ++k) {
      decide_fast<false>(x0, cur0, l0.t, l0.node, l0.p, step);
      if (NP > 1) decide_fast<false>(x1, cur1, l1.t, l1.node, l1.p, step);
    }
    decide_fast<true>(x0, cur0, l0.t, l0.node, l0.p, step);
    if (NP > 1) decide_fast<true>(x1, cur1, l1.t, l1.node, l1.p, step);
    b0 = l0.node & 0xFF;
    out[i * stride] = static_cast<std::uint8_t>(b0);
    if (NP > 1) {
      b1 = l1.node & 0xFF;
      out[i * stride + 1] = static_cast<std::uint8_t>(b1);
    }
  }
  ch[0].x = x0, ch[0].cur = cur0, prev[0] = b0;
  if (NP > 1) ch[NP - 1].x = x1, ch[NP - 1].cur = cur1, prev[NP - 1] = b1;
}

// Decodes h bytes of NP planes side by side; byte i of plane pl goes to
// out[i * stride + pl]. Output is written strictly in order.
template <int NP>
bool decode_planes(DecodeChain* ch, std::uint8_t* out, std::size_t stride, std::size_t h,
                   unsigned c) {
  const unsigned shift = 8 - c;
  std::uint32_t prev[NP] = {};
  std::size_t i = 0;
  auto byte_checked = [&]() -> bool {
    for (int pl = 0; pl < NP; ++pl) {
      std::uint16_t* t = ch[pl].table + ((prev[pl] >> shift) << 8);
      std::uint32_t node = 1;
      for (int k = 0; k < 8; ++k) {
        if (!decide_checked(ch[pl], t, node)) return false;
      }
      prev[pl] = node & 0xFF;
      out[i * stride + static_cast<std::size_t>(pl)] = static_cast<std::uint8_t>(node);
    }
    ++i;
    return true;
  };
  if (h == 0) return true;
  if (!byte_checked()) return false;
  while (i < h) {
    std::size_t safe = h - i;
    for (int pl = 0; pl < NP; ++pl) {
      safe = std::min(safe, static_cast<std::size_t>(ch[pl].end - ch[pl].cur) / kMaxBytesPerByte);
    }
    if (safe == 0) {
      if (!byte_checked()) return false;
      continue;
    }
    decode_fast<NP>(ch, shift, prev, out, stride, i, i + safe);
    i += safe;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- planes

std::optional<ByteBuffer> encode_plane(std::span<const std::uint8_t> plane, unsigned context_width) {
  ByteBuffer out;
  if (plane.empty()) return out;
  EncodeChain chain;
  chain.src = plane.data();
  if (!encode_planes<1>(&chain, 1, plane.size(), context_width)) return std::nullopt;
  if (!try_resize(out, encoded_plane_size(chain))) return std::nullopt;
  write_encoded_plane(chain, out.data());
  return out;
}

AransResult<ByteBuffer> decode_plane(std::span<const std::uint8_t> encoded, std::uint64_t count,
                                     unsigned context_width) {
  ByteBuffer out;
  if (count == 0) return out;
  if (!plane_can_hold(encoded.size(), count)) return std::unexpected(AransError::Truncated);
  if (count > out.max_size() || !try_resize(out, static_cast<std::size_t>(count)))
    return std::unexpected(AransError::InvalidLength);
  std::vector<std::uint16_t> table;
  if (!try_resize(table, table_size(context_width)))
    return std::unexpected(AransError::InvalidLength);
  std::fill(table.begin(), table.end(), kInitialProb);
  DecodeChain ch{encoded.data() + 4, encoded.data() + encoded.size(), load_le32(encoded.data()),
                 table.data()};
  if (!decode_planes<1>(&ch, out.data(), 1, static_cast<std::size_t>(count), context_width))
    return std::unexpected(AransError::Truncated);
  return out;
}

// ---------------------------------------------------------------- stream

AransResult<std::uint64_t> rv(std::span<const std::uint8_t> stream, std::uint64_t& cursor) {
  const auto v = read_varint(stream, cursor);
  if (!v) return std::unexpected(v.error() == VarintError::Truncated ? AransError::Truncated : AransError::InvalidLength);
  return *v;
}

std::optional<ByteBuffer> encode_stream(std::span<const std::uint8_t> input, unsigned threads,
                                        int context_width) {
  const std::size_t n = input.size();
  ByteBuffer out;
  if (n <= 5) {
    if (!try_resize(out, n)) return std::nullopt;
    std::copy(input.begin(), input.end(), out.begin());
    return out;
  }
  const std::size_t h = n / 2;
  const unsigned c = context_width >= 0 && context_width <= 8 ? static_cast<unsigned>(context_width)
                                                              : (n < 16384 ? 3u : 8u);

  // The planes are independent chains: two threads code one each, or one
  // thread codes both interleaved. The bytes are the same either way.
  std::array<EncodeChain, 2> chains;
  chains[0].src = input.data();
  chains[1].src = input.data() + 1;
  bool ok;
  if (threads >= 2 && h >= kMinParallelHalf) {
    bool ok0 = false, ok1 = false;
    run_pair([&] { ok0 = encode_planes<1>(&chains[0], 2, h, c); },
             [&] { ok1 = encode_planes<1>(&chains[1], 2, h, c); });
    ok = ok0 && ok1;
  } else {
    ok = encode_planes<2>(chains.data(), 2, h, c);
  }
  if (!ok) return std::nullopt;

  const std::size_t len0 = encoded_plane_size(chains[0]);
  const std::size_t len1 = encoded_plane_size(chains[1]);
  std::uint8_t prefix[22];
  std::size_t k = 0;
  prefix[k++] = static_cast<std::uint8_t>(n & 1);
  prefix[k++] = static_cast<std::uint8_t>(c);
  k += put_varint(prefix + k, h);
  k += put_varint(prefix + k, len0);
  if (!try_resize(out, k + len0 + len1 + (n & 1))) return std::nullopt;
  std::copy(prefix, prefix + k, out.begin());
  write_encoded_plane(chains[0], out.data() + k);
  chains[0].words = {};
  write_encoded_plane(chains[1], out.data() + k + len0);
  if (n & 1) out.back() = input[n - 1];
  return out;
}

AransResult<DecodedStream> decode_stream_values(std::span<const std::uint8_t> stream,
                                                std::uint64_t max_values, unsigned threads) {
  const std::size_t m = stream.size();
  DecodedStream result;
  if (m <= 5) {
    // Stored raw: the stream is the bytes themselves, cut like a coded
    // stream to the pairs asked for (the odd last byte only with all of them).
    const std::size_t pairs = m / 2;
    const std::size_t half = static_cast<std::size_t>(std::min<std::uint64_t>(pairs, max_values));
    const bool tail = (m & 1) && pairs <= max_values;
    if (!try_resize(result.bytes, 2 * half + (tail ? 1 : 0))) return std::unexpected(AransError::InvalidLength);
    std::copy(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(2 * half), result.bytes.begin());
    if (tail) result.bytes[2 * half] = stream[m - 1];
    result.values = half;
    return result;
  }
  const std::uint8_t flags = stream[0];
  const unsigned c = stream[1];
  if (c > 8) return std::unexpected(AransError::InvalidLength);
  std::uint64_t cursor = 2;
  const auto h = rv(stream, cursor);
  if (!h) return std::unexpected(h.error());
  if (*h > kMaxStreamHalfLength) return std::unexpected(AransError::InvalidLength);
  const auto len0 = rv(stream, cursor);
  if (!len0) return std::unexpected(len0.error());
  if (*len0 > ~0ull - cursor) return std::unexpected(AransError::InvalidLength);
  const std::uint64_t end0 = cursor + *len0;
  const std::size_t odd = flags & 1;
  if (m - odd < end0) return std::unexpected(AransError::Truncated);

  // Only the values the caller can use are decoded: a stream claiming more
  // costs no more than the caller's need. The tail byte follows the last
  // value, so it counts only when every value is decoded.
  const std::size_t half = static_cast<std::size_t>(std::min<std::uint64_t>(*h, max_values));
  const bool tail = odd && *h <= max_values;
  const bool parallel = threads >= 2 && half >= kMinParallelHalf;
  // A plane shorter than its state, or too short for the values asked of it,
  // is cut short: refused before anything is reserved.
  if (half > 0 && (!plane_can_hold(*len0, half) || !plane_can_hold(m - odd - end0, half)))
    return std::unexpected(AransError::Truncated);
  if (!try_resize(result.bytes, 2 * half + (tail ? 1 : 0)))
    return std::unexpected(AransError::InvalidLength);
  result.values = half;
  if (parallel) result.plane1 = half, result.stride = 1;
  if (half > 0) {
    std::vector<std::uint16_t> tables;
    if (!try_resize(tables, 2 * table_size(c))) return std::unexpected(AransError::InvalidLength);
    std::fill(tables.begin(), tables.end(), kInitialProb);
    const std::uint8_t* base = stream.data();
    std::array<DecodeChain, 2> ch;
    ch[0] = {base + cursor + 4, base + end0, load_le32(base + cursor), tables.data()};
    ch[1] = {base + end0 + 4, base + (m - odd), load_le32(base + end0),
             tables.data() + table_size(c)};
    std::uint8_t* out = result.bytes.data();
    bool ok;
    if (parallel) {
      // Each thread writes its own half of the buffer, so no cache line is
      // shared between them but the one at the boundary.
      bool ok0 = false, ok1 = false;
      run_pair([&] { ok0 = decode_planes<1>(&ch[0], out, 1, half, c); },
               [&] { ok1 = decode_planes<1>(&ch[1], out + half, 1, half, c); });
      ok = ok0 && ok1;
    } else {
      ok = decode_planes<2>(ch.data(), out, 2, half, c);
    }
    if (!ok) return std::unexpected(AransError::Truncated);
  }
  if (tail) result.bytes[2 * half] = stream[m - 1];
  return result;
}

AransResult<ByteBuffer> decode_stream(std::span<const std::uint8_t> stream, std::uint64_t max_values) {
  auto decoded = decode_stream_values(stream, max_values, 1);
  if (!decoded) return std::unexpected(decoded.error());
  return std::move(decoded->bytes);
}

}  // namespace tolvarine
