/* Tolvarine: compression of sampled signals (floats or integers) within an
 * error bound, from coarse bounds down to exact, the same bits on every
 * machine. The C API of the native library.
 *
 * Buffers belong to the caller: sizes go in, sizes or error codes come out,
 * and nothing the library allocates outlives a call. There is no global
 * state; every function may be called from any thread at any time.
 *
 *     tolv_options o;
 *     tolv_options_init(&o);
 *     o.tolerance = 0.01;
 *     size_t cap = tolv_compress_bound(n);
 *     void* dst = malloc(cap);
 *     size_t size = tolv_compress(dst, cap, samples, n, &o);
 *     if (tolv_is_error(size)) puts(tolv_error_name(size));
 */
#ifndef TOLVARINE_TOLVARINE_H
#define TOLVARINE_TOLVARINE_H

#include <stddef.h>

#if defined(TOLV_BUILDING_LIBRARY) && defined(__GNUC__)
#define TOLV_API __attribute__((visibility("default")))
#else
#define TOLV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define TOLV_VERSION_MAJOR 0
#define TOLV_VERSION_MINOR 1
#define TOLV_VERSION_PATCH 0
#define TOLV_VERSION_NUMBER (TOLV_VERSION_MAJOR * 10000 + TOLV_VERSION_MINOR * 100 + TOLV_VERSION_PATCH)

/* The library's version number, as TOLV_VERSION_NUMBER when it was built. */
TOLV_API unsigned tolv_version_number(void);

enum tolv_mode { TOLV_MODE_SMALL = 0, TOLV_MODE_FAST = 1 };
enum tolv_method { TOLV_METHOD_CDF53 = 0, TOLV_METHOD_CDF97 = 1, TOLV_METHOD_DB4 = 2, TOLV_METHOD_SYM4 = 3 };

/* The sample types a stream records (the stream's own codes). */
enum tolv_type {
  TOLV_FLOAT32 = 1, TOLV_FLOAT64 = 2, TOLV_INT8 = 3, TOLV_UINT8 = 4, TOLV_INT16 = 5,
  TOLV_UINT16 = 6, TOLV_INT32 = 7, TOLV_UINT32 = 8, TOLV_INT64 = 9
};

typedef struct tolv_options {
  double tolerance;     /* max error in the samples' units (counts for integers); 0: exact; < 0: none */
  double rms_tolerance; /* RMS error over the finite samples; < 0: none */
  int mode;             /* enum tolv_mode, for a bound */
  int version;          /* 2 (the default); 1: the version-1 stream at `scale` (float32 only, no bound) */
  int method;           /* enum tolv_method */
  int scale;            /* with no bound: the step is 2^-scale of the range (default 11) */
  size_t frame_size;    /* samples per frame: 0 for the default (2^19), else at least 1024 */
  unsigned threads;     /* 0: every core */
} tolv_options;

/* Sets the defaults: no bound (give one), mode small, version 2, CDF 9/7,
 * scale 11, the default frame size, every core. */
TOLV_API void tolv_options_init(tolv_options* options);

/* Enough bytes for any version-2 stream of n samples of either type. */
TOLV_API size_t tolv_compress_bound(size_t n);

/* Compresses n samples into dst (cap bytes): the stream's size, or an error
 * code. With neither bound set, the plain encoder at options->scale. */
TOLV_API size_t tolv_compress(void* dst, size_t cap, const float* src, size_t n, const tolv_options* options);
TOLV_API size_t tolv_compress_f64(void* dst, size_t cap, const double* src, size_t n, const tolv_options* options);

/* The same for samples of any type (enum tolv_type; src holds n of them).
 * Integers are kept exactly with no bound or one below 1 count, and held
 * within the bound (in counts) otherwise. Version 2 only. */
TOLV_API size_t tolv_compress_typed(void* dst, size_t cap, const void* src, size_t n, int type,
                                    const tolv_options* options);

/* The type a version-2 stream's samples decode to (enum tolv_type: version-1
 * streams decode to TOLV_FLOAT32), or an error code. */
TOLV_API size_t tolv_stream_type(const void* src, size_t len);

/* The number of samples a stream decodes to (all channels), or an error code. */
TOLV_API size_t tolv_decompressed_size(const void* src, size_t len);

/* Decodes a stream of either version into dst, which holds cap samples (at
 * least tolv_decompressed_size): the number of samples, or an error code.
 * Several channels come one after the other. */
TOLV_API size_t tolv_decompress(float* dst, size_t cap, const void* src, size_t len);
TOLV_API size_t tolv_decompress_f64(double* dst, size_t cap, const void* src, size_t len);

/* Decodes into dst, samples of `type`: the stream's own type, or
 * TOLV_FLOAT32 / TOLV_FLOAT64 for any stream (converted). */
TOLV_API size_t tolv_decompress_typed(void* dst, size_t cap, int type, const void* src, size_t len);

/* Whether a returned size is an error code, and its text. */
TOLV_API int tolv_is_error(size_t code);
TOLV_API const char* tolv_error_name(size_t code);

#ifdef __cplusplus
}
#endif

#endif /* TOLVARINE_TOLVARINE_H */
