// The C API's readers on arbitrary bytes: tolv_decompressed_size, then
// tolv_decompress into float32 or float64 (chosen by the first byte) with a
// buffer of the size it asks for, or one sample short. Every answer must be
// a sample count or an error code; nothing may read or write out of bounds.
// With bit 2 of the first byte, the facts (tolv_get_info) and the streaming
// reader instead: the bytes it asks for, then a window of the middle. With
// bit 4 (and not bit 2), a window of channel 0 named twice.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "include/tolvarine/tolvarine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t how = data[0];
  const std::uint8_t* stream = data + 1;
  const std::size_t len = size - 1;
  if (how & 4) {
    tolv_info info;
    (void)tolv_get_info(&info, stream, len);
    tolv_reader* r = nullptr;
    if (tolv_reader_create(&r, len) != 0) return 0;
    unsigned long long offset = 0;
    std::size_t need = 0;
    bool ready = true;
    while (tolv_reader_need(r, &offset, &need) == 0 && need > 0) {
      if (offset + need > len) __builtin_trap();  // the reader asks only for bytes the stream has
      if (tolv_reader_give(r, stream + offset, need) != 0) {
        ready = false;
        break;
      }
    }
    if (ready && tolv_reader_info(r, &info) == 0) {
      tolv_window w;
      tolv_window_init(&w);
      w.start = info.samples / 3;
      w.stop = info.samples / 2;
      w.max_samples = std::size_t{1} << 22;
      w.layout = how & 8 ? TOLV_INTERLEAVED : TOLV_PLANAR;
      if (tolv_reader_window_bytes(r, &w, &offset, &need) == 0 && offset + need <= len) {
        std::vector<double> out((w.stop - w.start) * info.channels);
        const std::size_t got =
            tolv_reader_decode(r, out.data(), out.size(), TOLV_FLOAT64, &w, stream + offset, need);
        if (!tolv_is_error(got) && got != out.size()) __builtin_trap();
      }
    }
    tolv_reader_free(r);
    return 0;
  }
  if (how & 16) {
    // A window that names channel 0 twice (any stream of either version has
    // it), in either layout: the samples it gives are the window's, twice.
    const std::size_t twice[] = {0, 0};
    tolv_window w;
    tolv_window_init(&w);
    w.channels = twice;
    w.channel_count = 2;
    w.max_samples = std::size_t{1} << 22;
    w.layout = how & 8 ? TOLV_INTERLEAVED : TOLV_PLANAR;
    tolv_info info;
    if (tolv_get_info(&info, stream, len) != 0 || info.samples > (std::size_t{1} << 20)) return 0;
    w.stop = info.samples;
    std::vector<double> out(2 * info.samples);
    const std::size_t got = tolv_decompress_window(out.data(), out.size(), TOLV_FLOAT64, stream, len, &w);
    if (!tolv_is_error(got) && got != out.size()) __builtin_trap();
    return 0;
  }
  const std::size_t count = tolv_decompressed_size(stream, len);
  if (tolv_is_error(count)) {
    (void)tolv_error_name(count);
    return 0;
  }
  if (count > (std::size_t{1} << 22)) return 0;  // the reader's memory follows the declared signal
  const std::size_t cap = (how & 2) && count > 0 ? count - 1 : count;
  std::size_t got;
  if (how & 1) {
    std::vector<double> out(cap);
    got = tolv_decompress_f64(out.data(), out.size(), stream, len);
  } else {
    std::vector<float> out(cap);
    got = tolv_decompress(out.data(), out.size(), stream, len);
  }
  if (!tolv_is_error(got) && got != count) __builtin_trap();
  if (!tolv_is_error(got) && cap < count) __builtin_trap();
  return 0;
}
