// The C++ header over the installed library: a float64 signal within an RMS
// bound, and a damaged stream refused. Exit code 0 when all is well.
#include <cmath>
#include <cstdio>
#include <vector>

#include <tolvarine/tolvarine.hpp>

int main() {
  std::vector<double> x(50000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 1e7 + std::sin(double(i) / 30.0) * 1e-3;
  const double bound = 1e-6;
  auto stream = tolv::compress(x, tolv::Options().rms_tolerance(bound).mode(TOLV_MODE_FAST));
  if (!stream) return std::fprintf(stderr, "compress: %s\n", stream.error()), 1;
  auto back = tolv::decompress_f64(stream.value());
  if (!back || back.value().size() != x.size()) return std::fprintf(stderr, "decompress: %s\n", back.error()), 1;
  double sum = 0;
  for (std::size_t i = 0; i < x.size(); ++i) sum += (back.value()[i] - x[i]) * (back.value()[i] - x[i]);
  const double rms = std::sqrt(sum / double(x.size()));
  std::printf("%zu samples -> %zu bytes, RMS error %.3g within %.3g\n", x.size(), stream.value().size(), rms, bound);

  std::vector<unsigned char> damaged = stream.value();
  damaged[damaged.size() / 2] ^= 0x10;
  const auto refused = tolv::decompress_f64(damaged);
  if (refused) return std::fprintf(stderr, "a damaged stream decoded\n"), 1;
  std::printf("a damaged stream: %s\n", refused.error());
  return rms <= bound ? 0 : 1;
}
