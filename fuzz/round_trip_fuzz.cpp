// compress then decompress fuzzer-chosen samples with fuzzer-chosen options.
// compress succeeds or refuses the configuration; its streams always decode
// to the right length; with finite input the error stays within what the
// quantiser allows.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "src/v1/compressor.hpp"
#include "src/v1/decompressor.hpp"
#include "src/common/error.hpp"

using namespace tolvarine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  // Bytes 0..3 are the options, unchecked on purpose: bad values must be refused.
  CompressionConfig config;
  config.method = static_cast<CompressionMethod>(data[0] % 5);
  config.scale = static_cast<std::uint8_t>(data[1] % 16);
  config.cutoff = static_cast<CutoffLevel>(data[2] % 4);
  config.coder = static_cast<EntropyCoder>(data[3] % 4);
  std::vector<float> x((size - 4) / 4);
  if (!x.empty()) std::memcpy(x.data(), data + 4, x.size() * 4);

  const bool valid_config = config.scale >= 6 && config.scale <= 12 &&
                            static_cast<unsigned>(config.method) < 4 &&
                            static_cast<unsigned>(config.cutoff) < 3 && static_cast<unsigned>(config.coder) < 3;
  auto s = compress(x, config);
  if (!s) {
    const bool refused = s.error().kind() == TolvarineError::Kind::UnsupportedConfiguration;
    if (!refused) __builtin_trap();
    if (valid_config && !x.empty() && s.error().to_string().find("overflows float32") == std::string::npos)
      __builtin_trap();
    return 0;
  }
  if (!valid_config || x.empty()) __builtin_trap();
  if (compress(x, config, 2).value() != *s) __builtin_trap();
  auto y = decompress(*s);
  if (!y || y->size() != x.size()) __builtin_trap();

  float lo = INFINITY, hi = -INFINITY;
  bool finite = true;
  for (float v : x) {
    finite = finite && std::isfinite(v);
    lo = std::min(lo, v), hi = std::max(hi, v);
  }
  if (finite) {
    // Quantisation error per coefficient is below 2^-scale of the range plus
    // the cut-off threshold; through at most 8 levels of synthesis it grows by
    // a bounded factor. Loose, but catches a wrecked signal.
    const double range = double(hi) - double(lo);
    const double step = std::ldexp(1.0, -config.scale) * 15.0;
    double bound = range * step * 64.0 + std::abs(double(hi)) * 1e-6 + std::abs(double(lo)) * 1e-6;
    // A range too small for a float32 reciprocal is stored as flat: every
    // sample comes back as the minimum.
    if (!std::isfinite(1.0f / (hi - lo))) bound = std::max(bound, range);
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!std::isfinite((*y)[i])) __builtin_trap();
      if (std::abs(double((*y)[i]) - double(x[i])) > bound) __builtin_trap();
    }
  }
  return 0;
}
