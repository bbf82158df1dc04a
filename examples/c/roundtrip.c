/* Compresses a generated signal within a max error through the C API,
 * decompresses it and checks every sample. Exit code 0 when all is well. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <tolvarine/tolvarine.h>

/* Returns 1 on a failed allocation, a library error, a wrong sample count or an error above the
   tolerance. */
int main(void) {
  const size_t n = 100000;
  const double tolerance = 1e-3;
  float* x = malloc(n * sizeof *x);
  float* y = malloc(n * sizeof *y);
  if (!x || !y) return 1;
  for (size_t i = 0; i < n; ++i) x[i] = (float)(sin((double)i / 50.0) + 0.01 * cos((double)i * 1.7));

  tolv_options o;
  tolv_options_init(&o);
  o.tolerance = tolerance;
  /* The buffer is sized from the sample count before compressing, as the real stream size is known
     only afterwards. */
  const size_t cap = tolv_compress_bound(n);
  unsigned char* stream = malloc(cap);
  if (!stream) return 1;
  const size_t size = tolv_compress(stream, cap, x, n, &o);
  if (tolv_is_error(size)) {
    fprintf(stderr, "compress: %s\n", tolv_error_name(size));
    return 1;
  }
  /* The result is either a sample count or an error code, so tolv_is_error has to be asked before
     it is used as a count. */
  const size_t count = tolv_decompress(y, n, stream, size);
  if (tolv_is_error(count) || count != n) {
    fprintf(stderr, "decompress: %s\n", tolv_error_name(count));
    return 1;
  }
  double worst = 0;
  /* Compared in double, so the subtraction adds no float32 rounding to the measured error. */
  for (size_t i = 0; i < n; ++i) worst = fmax(worst, fabs((double)y[i] - (double)x[i]));
  printf("%zu samples -> %zu bytes (%.1fx), max error %.3g within %.3g\n", n, size,
         (double)(n * sizeof *x) / (double)size, worst, tolerance);
  free(x);
  free(y);
  free(stream);
  return worst <= tolerance ? 0 : 1;
}
