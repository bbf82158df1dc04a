// Sections: the header and the three sections of a stream (coefficients and
// corrections in two parts each, exceptions as runs of bits), sealed by its
// checksum.
#include "src/v2/codec.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "src/common/parallel.hpp"
#include "src/common/samples.hpp"
#include "src/common/varint.hpp"
#include "src/v2/reconstruct.hpp"
#include "src/v2/table_coder.hpp"

namespace tolvarine {
using namespace v2;
namespace {

// A section in two parts that two threads can code at once: the first
// part's length, the first part (values[0, split) in bands `first`), the
// second part (the rest, in bands `second`).
bool encode_parts(std::span<const std::int32_t> values, std::size_t split, std::span<const Band> first,
                  std::span<const Band> second, std::uint8_t coder, unsigned threads, ByteBuffer& out) {
  // Each lambda writes only its own buffer and flag, so the two may run at the same time. The
  // parts are joined afterwards in a fixed order, whichever finishes first.
  ByteBuffer a, b;
  bool ok_a = false, ok_b = false;
  auto code = [coder](std::span<const std::int32_t> v, std::span<const Band> bands, ByteBuffer& to) {
    return is_table_coder(coder) ? encode_table_part(v, bands, to, table_states_of(coder))
                                 : encode_values(v, bands, to);
  };
  auto code_a = [&] { ok_a = code(values.first(split), first, a); };
  auto code_b = [&] { ok_b = code(values.subspan(split), second, b); };
  if (threads >= 2 && values.size() >= kParallelValues) {
    run_pair(code_a, code_b);
  } else {
    code_a();
    code_b();
  }
  if (!ok_a || !ok_b) return false;
  try {
    // Only the first part's length is written: the second runs to the end of the section, whose
    // own length append_section records. Parts of 300 and 200 bytes give the varint 300 (two
    // bytes), then 500 bytes.
    put_varint(out, a.size());
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
  } catch (...) {
    return false;
  }
  return true;
}

// The coefficients' parts: the approximation and the finest details, then the coarser details.
bool encode_base(std::span<const std::int32_t> values, const CoefficientLayout& layout,
                 std::span<const Band> bands, std::uint8_t coder, unsigned threads, ByteBuffer& out) {
  const std::size_t first_bands = std::min(kFirstPartBands, bands.size());
  // The split in values and the split in bands must fall at the same place: the first bands'
  // counts have to add up to first_part_values(layout). With kFirstPartBands bands or fewer, the
  // second part's band list is empty.
  return encode_parts(values, first_part_values(layout), bands.first(first_bands), bands.subspan(first_bands), coder,
                      threads, out);
}

// Builds the stream front to back in one buffer. The samples serve only for their count and the
// exceptions' bit patterns. One scratch buffer holds each section in turn and is cleared in
// between, because the section encoders append to it.
template <typename T>
Result<ByteBuffer> assemble_checked(const Prepared2& p, float step, std::span<const std::int32_t> values,
                                    double correction_step, const Corrections& c, std::span<const T> samples,
                                    std::uint8_t coder, unsigned threads) {
  Header2 h = p.header;
  h.step = step;
  // Corrections that are all zero are dropped together with their step, since parse_stream2
  // refuses one without the other. A step of 0.5 with values 0, 0, 0 gives a header step of 0 and
  // an absent section.
  const bool corrects = correction_step > 0 &&
                        std::any_of(c.values.begin(), c.values.end(), [](std::int32_t q) { return q != 0; });
  h.correction_step = corrects ? correction_step : 0.0;
  ByteBuffer out(kHeaderSize2);
  h.write_to(std::span<std::uint8_t, kHeaderSize2>(out.data(), kHeaderSize2));
  // The table coder's states follow each section's size.
  auto coder_for = [coder](std::span<const std::int32_t> v) {
    // kSectionTable asks for a table coder in general, and table_coder_for may turn it into
    // kSectionTableFour. This is decided for coefficients and corrections separately, so their
    // coder bytes can differ.
    return coder == kSectionTable ? table_coder_for(v) : coder;
  };
  const std::uint8_t base_coder = coder_for(values);
  ByteBuffer section;
  if (!encode_base(values, p.layout, p.bands, base_coder, threads, section))
    return std::unexpected(TolvarineError::out_of_memory(values.size()));
  if (!append_section(out, base_coder, section)) return std::unexpected(TolvarineError::out_of_memory(section.size()));
  section.clear();
  const std::uint8_t corrections_coder = corrects ? coder_for(c.values) : kSectionAbsent;
  if (corrects) {
    const auto halves = correction_bands(samples.size());
    if (!encode_parts(c.values, halves[0].count, std::span<const Band>(&halves[0], 1),
                      std::span<const Band>(&halves[1], 1), corrections_coder, threads, section))
      return std::unexpected(TolvarineError::out_of_memory(samples.size()));
  }
  // Written even when absent, as a coder byte and a zero length, because parse_stream2 reads
  // exactly three sections in this order.
  if (!append_section(out, corrections_coder, section))
    return std::unexpected(TolvarineError::out_of_memory(section.size()));
  section.clear();
  if (!c.exceptions.empty()) encode_exceptions(c.exceptions, samples, section);
  if (!append_section(out, c.exceptions.empty() ? kSectionAbsent : kSectionStored, section))
    return std::unexpected(TolvarineError::out_of_memory(section.size()));
  // Must come last: the checksum covers the header and the three sections, so a later change to
  // them would make checksum_matches fail.
  seal_stream2(out);
  return out;
}

}  // namespace

// Positions must be strictly ascending: the gaps are unsigned differences, which a repeated or
// earlier position would wrap. Positions 5, 6, 7, 10 of one pattern become runs (5, 3) and (10,
// 1), written as 2; 5, 2, pattern; 2, 0, pattern.
template <typename T>
void encode_exceptions(std::span<const std::size_t> positions, std::span<const T> samples, ByteBuffer& section) {
  // Runs of one bit pattern at consecutive positions share an entry: a gap
  // of NaN costs a few bytes however long it is.
  auto bits_of = [&](std::size_t i) { return pattern_of(samples[i]); };
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // first position, length
  for (const std::size_t i : positions) {
    // Compared as bits, not as numbers: a NaN never equals itself, so a comparison of values would
    // break a gap of NaN into runs of one.
    if (!runs.empty() && runs.back().first + runs.back().second == i && bits_of(runs.back().first) == bits_of(i)) {
      ++runs.back().second;
    } else {
      runs.push_back({i, 1});
    }
  }
  put_varint(section, runs.size());
  std::size_t next = 0;
  for (const auto& [first, length] : runs) {
    put_varint(section, first - next);
    put_varint(section, length - 1);
    next = first + length;
    const std::uint64_t v = bits_of(first);
    for (std::size_t k = 0; k < sizeof(T); ++k) section.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  }
}
template void encode_exceptions(std::span<const std::size_t>, std::span<const float>, ByteBuffer&);
template void encode_exceptions(std::span<const std::size_t>, std::span<const double>, ByteBuffer&);

Result<ByteBuffer> assemble2(const Prepared2& p, float step, std::span<const std::int32_t> values,
                             double correction_step, const Corrections& c, std::span<const float> samples,
                             unsigned threads, std::uint8_t coder) {
  // The four-state coder is not accepted from a caller; assemble_checked arrives at it through
  // table_coder_for.
  if (coder != kSectionValues && coder != kSectionTable)
    return std::unexpected(TolvarineError::unsupported_configuration("Unknown section coder"));
  return guarded(samples.size(), [&] { return assemble_checked(p, step, values, correction_step, c, samples, coder, threads); });
}
Result<ByteBuffer> assemble2(const Prepared2& p, float step, std::span<const std::int32_t> values,
                             double correction_step, const Corrections& c, std::span<const double> samples,
                             unsigned threads, std::uint8_t coder) {
  if (coder != kSectionValues && coder != kSectionTable)
    return std::unexpected(TolvarineError::unsupported_configuration("Unknown section coder"));
  return guarded(samples.size(), [&] { return assemble_checked(p, step, values, correction_step, c, samples, coder, threads); });
}

}  // namespace tolvarine
