// Peak memory of one operation, in a process of its own:
//   tolvarine_memory encode BYTES        encode_stream of BYTES coefficient bytes
//   tolvarine_memory compress SAMPLES    compress (default options)
//   tolvarine_memory decompress SAMPLES  decompress of that stream
//   tolvarine_memory window FILE CAP     tolv_decompress_window of the stream in FILE
//                                        into room for 1024 samples, max_samples CAP (0: none)
//   tolvarine_memory window FILE whole   tolv_decompress_f64 of it into room for 1024 samples
// Prints the peak resident set beyond what the inputs already occupied.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/inputs.hpp"
#include "include/tolvarine/tolvarine.h"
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

// A door of the C API on a stream that may declare more than it holds:
// what the call costs, and what it answered.
int window(const char* path, const std::string& how) {
  const std::size_t cap = std::strtoull(how.c_str(), nullptr, 10);
  std::ifstream f(path, std::ios::binary);
  const std::vector<std::uint8_t> stream((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<double> room(1024);
  tolv_window w;
  tolv_window_init(&w);
  w.stop = 1024;
  w.max_samples = cap;
  std::ofstream("/proc/self/clear_refs") << "5";
  const long baseline = current_rss();
  const auto began = std::chrono::steady_clock::now();
  const std::size_t got =
      how == "whole" ? tolv_decompress_f64(room.data(), room.size(), stream.data(), stream.size())
                     : tolv_decompress_window(room.data(), room.size(), TOLV_FLOAT64, stream.data(), stream.size(), &w);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("%s: peak %.1f MiB, %.3f s, %s\n", how == "whole" ? "tolv_decompress_f64" : "tolv_decompress_window",
              double(peak_rss() - baseline) / (1 << 20), seconds,
              tolv_is_error(got) ? tolv_error_name(got) : "decoded");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "window") return window(argv[2], argv[3]);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s encode|compress|decompress SIZE, or window FILE CAP\n", argv[0]);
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
