// The inverse transform of stored values, which the encoder uses to see what
// the decoder will make and the decoder to make it.
#include "src/v2/codec.hpp"

#include <algorithm>
#include <new>

#include "src/v2/reconstruct.hpp"
#include "wavelet/wavelet.hpp"

namespace tolvarine {
using namespace v2;

namespace v2 {

// The inverse transform of the values at `step`: the normalised samples in
// `out` (at least the signal's length), with `spare` and `details` as
// scratch; the buffers may be kept from a previous call.
Result<void> inverse(const WaveletTransform& wavelet, const CoefficientLayout& layout,
                     std::span<const std::int32_t> values, float step, Floats& out, Floats& spare, Floats& details) {
  std::vector<std::size_t> detail_sizes;
  std::size_t widest = 0;
  for (const LevelSizes& s : layout.levels) detail_sizes.push_back(s.details), widest = std::max(widest, s.details);
  const std::size_t size = layout.total();
  if (!try_resize(out, size) || !try_resize(spare, size) || !try_resize(details, widest))
    return std::unexpected(TolvarineError::out_of_memory(size));
  auto dequantise = [&](std::size_t first, std::span<float> to) {
    for (std::size_t i = 0; i < to.size(); ++i) to[i] = static_cast<float>(values[first + i]) * step;
  };
  dequantise(0, std::span<float>(out).first(layout.approximation));
  auto x = wavelet.reconstruct_in(out, spare, details, layout.approximation, detail_sizes,
                                  [&](std::size_t level, std::span<float> to) {
                                    dequantise(layout.detail_offset(level), to);
                                  });
  if (!x) return std::unexpected(TolvarineError::transform(x.error().to_string()));
  if (x->data() != out.data()) out.swap(spare);
  return {};
}

}  // namespace v2

Result<Floats> synthesise2(const Prepared2& p, std::span<const std::int32_t> values, float step) {
  return guarded(values.size(), [&]() -> Result<Floats> {
    Floats out, spare, details;
    if (auto r = inverse(*p.wavelet, p.layout, values, step, out, spare, details); !r)
      return std::unexpected(std::move(r.error()));
    return out;
  });
}

}  // namespace tolvarine
