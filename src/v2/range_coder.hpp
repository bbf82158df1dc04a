// The binary range coder of version-2 sections: adaptive decisions with
// 15-bit probabilities and raw (equiprobable) bits, coded forwards. The
// encoder carries into bytes already written through a pending run of 0xFF
// bytes, so the output is a plain byte string.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "src/common/bytes.hpp"

namespace tolvarine {

inline constexpr unsigned kProbBits = 15;
inline constexpr std::uint32_t kProbOne = 1u << kProbBits;
inline constexpr std::uint32_t kProbInitial = kProbOne / 2;
inline constexpr std::uint32_t kProbMin = 32;
inline constexpr std::uint32_t kProbMax = kProbOne - 32;
inline constexpr std::uint32_t kRangeTop = 1u << 24;
// The adaptation rate by the number of decisions already made with a
// probability: fast at first, so that few values teach it, then steady.
inline constexpr std::uint8_t kRates[] = {1, 2, 2, 3, 3, 3, 4, 4, 4, 4, 5};
inline constexpr std::uint16_t kLastRate = sizeof(kRates) - 1;

// An adaptive decision: the probability that it is 0 (in 1/32768) and how
// many decisions it has seen (up to the last rate's). After a decision the
// probability moves toward 0 by p >> rate after a 1, toward one by
// (32768 - p) >> rate after a 0, and is kept within 32..32736, so a decision
// always narrows the range by some (a payload cannot stand for unbounded
// decisions).
struct Probability {
  std::uint16_t p = kProbInitial;
  std::uint16_t seen = 0;

  void update(std::uint32_t bit) {
    const unsigned rate = kRates[seen];
    seen = static_cast<std::uint16_t>(seen + (seen < kLastRate ? 1 : 0));
    std::uint32_t q = bit ? p - (p >> rate) : p + ((kProbOne - p) >> rate);
    q = q < kProbMin ? kProbMin : q;
    q = q > kProbMax ? kProbMax : q;
    p = static_cast<std::uint16_t>(q);
  }
};

class RangeEncoder {
 public:
  // Appends to `out`, which it grows ahead of the bytes and cuts back to
  // them in finish().
  explicit RangeEncoder(ByteBuffer& out) : out_(out), start_(out.size()), at_(out.size()) {}

  void decide(Probability& p, std::uint32_t bit) {
    const std::uint32_t bound = (range_ >> kProbBits) * p.p;
    // Without a branch: either bit is about as likely, and a mispredicted
    // jump costs more than both sides.
    low_ += bit ? bound : 0;
    range_ = bit ? range_ - bound : bound;
    p.update(bit);
    while (range_ < kRangeTop) {
      range_ <<= 8;
      shift_low();
    }
  }

  // The `count` low bits of v, highest first, each at probability one half.
  void raw_bits(std::uint32_t v, unsigned count) {
    while (count--) {
      range_ >>= 1;
      low_ += ((v >> count) & 1u) ? range_ : 0;
      // Halved from 2^24 or more, one shift restores it.
      if (range_ < kRangeTop) {
        range_ <<= 8;
        shift_low();
      }
    }
  }

  // Writes the last bytes; false when memory ran out at any point. The
  // final value is the one in [low, low + range) with the most zero bytes
  // at its end, and up to four zero bytes at the end are left out: the
  // decoder reads them as zeros.
  bool finish() {
    for (unsigned bits = 24;; bits -= 8) {
      const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
      const std::uint64_t v = (low_ + mask) & ~mask;
      if (v < low_ + range_) {
        low_ = v;
        break;
      }
    }
    for (int i = 0; i < 5; ++i) shift_low();
    for (int i = 0; i < 4 && at_ > start_ && out_[at_ - 1] == 0; ++i) --at_;
    out_.resize(at_);
    return ok_;
  }

 private:
  void put(std::uint8_t b) {
    if (at_ == out_.size() && !grow()) return;
    out_[at_++] = b;
  }
  bool grow() {
    if (!ok_) return false;
    try {
      out_.resize(at_ + std::max<std::size_t>(4096, at_ - start_));
    } catch (...) {
      ok_ = false;
    }
    return ok_;
  }
  // Moves the top byte of low out, or holds it while a carry may still reach it.
  void shift_low() {
    if (static_cast<std::uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
      const auto carry = static_cast<std::uint8_t>(low_ >> 32);
      if (started_) put(static_cast<std::uint8_t>(cache_ + carry));
      for (; pending_ > 0; --pending_) put(static_cast<std::uint8_t>(0xFF + carry));
      cache_ = static_cast<std::uint8_t>(low_ >> 24);
      started_ = true;
    } else {
      ++pending_;
    }
    low_ = (low_ & 0x00FFFFFFu) << 8;
  }

  ByteBuffer& out_;
  std::size_t start_;
  std::size_t at_;  // the end of the bytes written; out_ may hold more
  std::uint64_t low_ = 0;
  std::uint32_t range_ = 0xFFFFFFFFu;
  std::uint8_t cache_ = 0;
  bool started_ = false;
  std::size_t pending_ = 0;
  bool ok_ = true;
};

class RangeDecoder {
 public:
  RangeDecoder(const std::uint8_t* begin, const std::uint8_t* end) : cur_(begin), end_(end) {
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | next();
  }

  std::uint32_t decide(Probability& p) {
    const std::uint32_t bound = (range_ >> kProbBits) * p.p;
    std::uint32_t bit;
    if (code_ < bound) {
      range_ = bound;
      bit = 0;
    } else {
      code_ -= bound;
      range_ -= bound;
      bit = 1;
    }
    p.update(bit);
    normalise();
    return bit;
  }

  std::uint32_t raw_bits(unsigned count) {
    std::uint32_t v = 0;
    while (count--) {
      range_ >>= 1;
      const std::uint32_t bit = code_ >= range_;
      code_ -= bit ? range_ : 0;
      v = (v << 1) | bit;
      normalise();
    }
    return v;
  }

  // Whether the decoder stayed within the bytes the encoder could have
  // written: it reads four bytes ahead, and a stream cut short reads on
  // into zeros that were never there.
  bool overran() const { return over_ > 4; }

 private:
  std::uint32_t next() {
    if (cur_ < end_) return *cur_++;
    ++over_;
    return 0;
  }
  void normalise() {
    while (range_ < kRangeTop) {
      range_ <<= 8;
      code_ = (code_ << 8) | next();
    }
  }

  const std::uint8_t* cur_;
  const std::uint8_t* end_;
  std::uint32_t code_ = 0;
  std::uint32_t range_ = 0xFFFFFFFFu;
  std::size_t over_ = 0;
};

}  // namespace tolvarine
