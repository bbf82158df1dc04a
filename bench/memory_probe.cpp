// Peak memory of one operation, in a process of its own:
//   tolvarine_memory encode BYTES        encode_stream of BYTES coefficient bytes
//   tolvarine_memory compress SAMPLES    compress (default options)
//   tolvarine_memory decompress SAMPLES  decompress of that stream
// Prints the peak resident set beyond what the inputs already occupied.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/inputs.hpp"
#include "src/v1/arans.hpp"
#include "src/v1/compressor.hpp"
#include "src/v1/decompressor.hpp"

namespace {

// Current resident set in bytes (Linux), or 0 where unknown.
long current_rss() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  if (!(f >> pages >> resident)) return 0;
  return resident * 4096;
}

// High-water mark of the resident set (VmHWM, resettable through clear_refs).
long peak_rss() {
  std::ifstream f("/proc/self/status");
  std::string key;
  while (f >> key) {
    if (key == "VmHWM:") {
      long kb = 0;
      f >> kb;
      return kb * 1024;
    }
  }
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss * 1024;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s encode|compress|decompress SIZE\n", argv[0]);
    return 2;
  }
  const std::string what = argv[1];
  const std::size_t size = std::strtoull(argv[2], nullptr, 10);
  long baseline, peak;
  double input_bytes;
  if (what == "encode") {
    const auto input = tolvarine::bench::coefficient_bytes(size);
    std::ofstream("/proc/self/clear_refs") << "5";
    baseline = current_rss();
    const auto out = tolvarine::encode_stream(input).value();
    peak = peak_rss();
    input_bytes = double(size);
  } else if (what == "compress") {
    const auto x = tolvarine::bench::signal(size);
    std::ofstream("/proc/self/clear_refs") << "5";
    baseline = current_rss();
    const auto out = tolvarine::compress(x, {});
    peak = peak_rss();
    input_bytes = 4.0 * double(size);
  } else if (what == "decompress") {
    std::vector<std::uint8_t> stream;
    {
      const auto x = tolvarine::bench::signal(size);
      const auto s = tolvarine::compress(x, {}).value();
      stream.assign(s.begin(), s.end());
    }
    // The compression above must not count: reset the high-water mark.
    std::ofstream("/proc/self/clear_refs") << "5";
    baseline = current_rss();
    const auto out = tolvarine::decompress(stream);
    peak = peak_rss();
    input_bytes = 4.0 * double(size);  // the output's size
  } else {
    return 2;
  }
  std::printf("%s %zu: peak %.1f MiB beyond the inputs (%.2f bytes per %s byte)\n", what.c_str(), size,
              double(peak - baseline) / (1 << 20), double(peak - baseline) / input_bytes,
              what == "decompress" ? "output" : "input");
  return 0;
}
