/* A recording that grows: two channels of 16-bit samples, written block by
 * block through the streaming writer into a file as they "arrive", then one
 * second of one channel read back through the streaming reader, which asks
 * for the header, the index and the frames the window covers only. The
 * samples are kept exactly. Exit code 0 when all is well. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <tolvarine/tolvarine.h>

enum { RATE = 8000, SECONDS = 30, CHANNELS = 2, BLOCK = 1000 };

static short sample(size_t i, size_t channel) {
  return (short)(8000.0 * sin((double)i * (channel ? 0.013 : 0.021)) + (double)((i * 7919u) % 61u));
}

static int to_file(void* user, const void* data, size_t size) {
  return fwrite(data, 1, size, (FILE*)user) == size ? 0 : 1;
}

static int fail(const char* what, size_t code) {
  fprintf(stderr, "%s: %s\n", what, tolv_error_name(code));
  return 1;
}

int main(void) {
  const char* path = "stream-example.tolv";
  FILE* f = fopen(path, "wb");
  if (!f) return 1;
  tolv_options o;
  tolv_options_init(&o);
  o.sample_rate = RATE;
  o.frame_size = 4096;
  tolv_writer* w;
  size_t code = tolv_writer_create(&w, TOLV_INT16, CHANNELS, &o); /* integers, no bound: exact */
  if (code) return fail("writer", code);
  tolv_writer_set_sink(w, to_file, f);
  short block[BLOCK * CHANNELS];
  for (size_t at = 0; at < (size_t)RATE * SECONDS; at += BLOCK) {
    for (size_t i = 0; i < BLOCK; ++i)
      for (size_t c = 0; c < CHANNELS; ++c) block[i * CHANNELS + c] = sample(at + i, c);
    code = tolv_writer_write(w, NULL, block, BLOCK, TOLV_INTERLEAVED);
    if (tolv_is_error(code)) return fail("write", code);
  }
  code = tolv_writer_end(w, NULL);
  tolv_writer_free(w);
  if (code) return fail("end", code);
  const long size = ftell(f);
  fclose(f);

  /* Second 12 of channel 1, reading only what the reader asks for. */
  f = fopen(path, "rb");
  if (!f) return 1;
  tolv_reader* r;
  code = tolv_reader_create(&r, (unsigned long long)size);
  if (code) return fail("reader", code);
  unsigned long long offset;
  size_t need, fetched = 0;
  unsigned char* bytes = NULL;
  while (tolv_reader_need(r, &offset, &need) == 0 && need > 0) {
    bytes = realloc(bytes, need);
    if (!bytes || fseek(f, (long)offset, SEEK_SET) || fread(bytes, 1, need, f) != need) return 1;
    if ((code = tolv_reader_give(r, bytes, need))) return fail("give", code);
    fetched += need;
  }
  const size_t channel = 1;
  tolv_window window;
  tolv_window_init(&window);
  window.start = 12 * RATE;
  window.stop = 13 * RATE;
  window.channels = &channel;
  window.channel_count = 1;
  if ((code = tolv_reader_window_bytes(r, &window, &offset, &need))) return fail("window", code);
  bytes = realloc(bytes, need);
  if (!bytes || fseek(f, (long)offset, SEEK_SET) || fread(bytes, 1, need, f) != need) return 1;
  fetched += need;
  short second[RATE];
  code = tolv_reader_decode(r, second, RATE, TOLV_INT16, &window, bytes, need);
  if (code != RATE) return fail("decode", code);
  tolv_info info;
  tolv_reader_info(r, &info);
  tolv_reader_free(r);
  free(bytes);
  fclose(f);
  remove(path);
  for (size_t i = 0; i < RATE; ++i)
    if (second[i] != sample(12 * RATE + i, channel)) return fprintf(stderr, "sample %zu differs\n", i), 1;
  printf("%zu x %zu samples at %.0f Hz -> %ld bytes; one second of channel 1 read exactly from %zu of them\n",
         info.samples, info.channels, info.sample_rate, size, fetched);
  return 0;
}
