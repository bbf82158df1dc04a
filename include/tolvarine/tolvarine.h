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
  int scale;            /* with no bound, lossy at a step of 2^-scale of the range; -1 (the default): none,
                           so that with no bound either every sample is kept exactly (version 1: 11) */
  size_t frame_size;    /* samples per frame: 0 for the default (2^19), else at least 1024 */
  unsigned threads;     /* 0: every core */
  double sample_rate;   /* recorded in the stream (samples per second); 0: none */
} tolv_options;

/* Sets the defaults: no bound and no scale (every sample kept exactly), mode
 * small, version 2, CDF 9/7, the default frame size, every core, no sample
 * rate. A bound, or a scale, asks for lossy coding. */
TOLV_API void tolv_options_init(tolv_options* options);

/* Enough bytes for any version-2 stream of n samples of either type. */
TOLV_API size_t tolv_compress_bound(size_t n);

/* Compresses n samples into dst (cap bytes): the stream's size, or an error
 * code. With neither bound set, the plain encoder at options->scale, or
 * every sample exactly when no scale is set (the default). */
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

/* What an error code says, for a program to switch on: TOLV_OK for a size
 * that is not an error. */
typedef enum tolv_error_code {
  TOLV_OK = 0,
  TOLV_ERROR_ARGUMENT = 1,         /* an argument out of range, or a call out of order */
  TOLV_ERROR_DST_TOO_SMALL = 2,    /* the destination cannot hold the result */
  TOLV_ERROR_MEMORY = 3,           /* out of memory */
  TOLV_ERROR_CONFIGURATION = 4,    /* options or samples the encoder refuses */
  TOLV_ERROR_DAMAGED = 5,          /* the stream is damaged, cut short or not a stream */
  TOLV_ERROR_HEADER = 6,           /* a version-1 header is invalid */
  TOLV_ERROR_MAGIC = 7,            /* the bytes do not start as a stream */
  TOLV_ERROR_VERSION = 8,          /* a stream version this library does not read */
  TOLV_ERROR_METHOD = 9,           /* an unknown wavelet */
  TOLV_ERROR_SCALE = 10,           /* a version-1 scale out of range */
  TOLV_ERROR_CODER = 11,           /* an unknown entropy coder */
  TOLV_ERROR_TRANSFORM = 12,       /* the wavelet transform failed */
  TOLV_ERROR_SAMPLE_CAP = 13,      /* the decode would produce or hold more samples than the cap allows */
  TOLV_ERROR_SINK = 14,            /* the caller's sink refused the bytes */
  TOLV_ERROR_MAX_CODE
} tolv_error_code;
TOLV_API tolv_error_code tolv_get_error_code(size_t code);

/* ---- Channels, windows and facts ----------------------------------------
 * Several channels of equal length are given and returned planar (channel
 * after channel) or interleaved (sample after sample, as audio frames). */
enum tolv_layout { TOLV_PLANAR = 0, TOLV_INTERLEAVED = 1 };

/* Enough bytes for any stream of `channels` channels of `samples` samples
 * each (0 when that does not fit a size_t). */
TOLV_API size_t tolv_compress_bound_channels(size_t samples, size_t channels);

/* Compresses `channels` channels of `samples` samples each (src holds
 * samples * channels of `type` in `layout`), each channel within the bound
 * of `options` with its own range: the stream's size, or an error code.
 * The layout is recorded (tolv_info.interleaved) for readers that give it
 * back. Version 2 only. */
TOLV_API size_t tolv_compress_channels(void* dst, size_t cap, const void* src, size_t samples, size_t channels,
                                       int type, int layout, const tolv_options* options);

/* What a stream holds, read from its header, index and blocks' headers
 * without decoding it. */
typedef struct tolv_info {
  int version;                     /* 1 or 2 */
  int type;                        /* enum tolv_type of the decoded samples */
  size_t channels;
  size_t samples;                  /* per channel */
  size_t frames;
  size_t frame_size;
  double sample_rate;              /* 0: not recorded */
  int interleaved;                 /* the writer was given interleaved channels */
  int lossless;                    /* 1: every sample decodes to its own bits; 0: not; -1: not known */
  double tolerance;                /* the max error every block records (at most this); 0: none or not known */
  double rms_tolerance;            /* the same for an RMS bound */
  unsigned long long stream_size;  /* bytes */
} tolv_info;

/* Fills *info for a whole stream of either version: 0, or an error code. */
TOLV_API size_t tolv_get_info(tolv_info* info, const void* src, size_t len);

/* A window of a stream: samples [start, stop) of some channels. */
#define TOLV_END ((size_t)-1)
/* The cap tolv_window_init sets: 2^27 samples (1 GiB as double). */
#define TOLV_DEFAULT_MAX_SAMPLES ((size_t)1 << 27)
typedef struct tolv_window {
  size_t start;
  size_t stop;               /* TOLV_END: to the end */
  const size_t* channels;    /* the channels in the order wanted; NULL: all */
  size_t channel_count;
  int layout;                /* enum tolv_layout of the samples returned */
  size_t max_samples;        /* 0: no cap; else a window of more samples, or a stream whose frames hold
                                more (a decode holds a frame at a time), is refused: TOLV_ERROR_SAMPLE_CAP */
  unsigned threads;          /* 0: every core */
} tolv_window;

/* The whole stream, all channels, planar, every core, and max_samples
 * TOLV_DEFAULT_MAX_SAMPLES: a stream that declares more (in the window or
 * in a frame) is refused before anything is set aside; 0 lifts the cap. A
 * NULL window is the whole stream with no cap: the caller sized dst. */
TOLV_API void tolv_window_init(tolv_window* window);

/* Decodes a window (NULL: the whole stream) into dst, which holds cap
 * samples of `type` (the stream's own type, or TOLV_FLOAT32 / TOLV_FLOAT64
 * for any stream): the number of samples written, or an error code. Only
 * the frames that cover the window are decoded. */
TOLV_API size_t tolv_decompress_window(void* dst, size_t cap, int type, const void* src, size_t len,
                                       const tolv_window* window);

/* ---- Streaming: a writer ------------------------------------------------
 * Codes a recording whose length is not known at the start: samples are
 * given as they come, whole frames are coded as they fill (on options'
 * threads), and the bytes go to a caller's buffer or to a sink. The stream
 * is framed: header, then the frames' blocks, then at the end an index and
 * footer. A writer that stops before tolv_writer_end leaves a stream whose
 * complete frames a reader can recover.
 *
 *     tolv_writer* w;
 *     tolv_writer_create(&w, TOLV_INT16, 2, &o);
 *     tolv_writer_set_sink(w, to_file, file);                // or pass tolv_out buffers
 *     while (more) tolv_writer_write(w, NULL, block, n, TOLV_INTERLEAVED);
 *     tolv_writer_end(w, NULL);
 *     tolv_writer_free(w);
 */
typedef struct tolv_writer tolv_writer;

/* Bytes out: dst holds size bytes, pos of them already used; calls advance pos. */
typedef struct tolv_out {
  void* dst;
  size_t size;
  size_t pos;
} tolv_out;

/* A sink takes every byte given (returns 0), or fails (nonzero). */
typedef int (*tolv_sink)(void* user, const void* data, size_t size);

/* A writer of `channels` channels of samples of `type`; the bound, mode,
 * frame size, threads and sample rate come from options (NULL: the
 * defaults; with no bound and no scale every sample is kept exactly).
 * 0, or an error code (*writer is then NULL). */
TOLV_API size_t tolv_writer_create(tolv_writer** writer, int type, size_t channels, const tolv_options* options);

/* Sends every byte to `sink` from now on (the tolv_out arguments may then
 * be NULL). A sink's failure is TOLV_ERROR_SINK and ends the writer. */
TOLV_API size_t tolv_writer_set_sink(tolv_writer* writer, tolv_sink sink, void* user);

/* Takes `samples` samples of every channel (src in `layout`; 0 samples:
 * only hand over held bytes), coding each frame as it fills. Bytes go to
 * the sink, else into out as far as it has room: the number of bytes still
 * held for a later call (0: none), or an error code. */
TOLV_API size_t tolv_writer_write(tolv_writer* writer, tolv_out* out, const void* src, size_t samples, int layout);

/* Codes what is left (the last frame may be short) and writes the index
 * and footer: 0 when the whole stream is out, else the number of bytes
 * still held (call again with more room), or an error code. */
TOLV_API size_t tolv_writer_end(tolv_writer* writer, tolv_out* out);

TOLV_API void tolv_writer_free(tolv_writer* writer);

/* ---- Streaming: a reader ------------------------------------------------
 * Reads windows of a stream the caller holds elsewhere (a file, a device,
 * a network), asking for the bytes it needs: the header, the index at the
 * end, then only the blocks a window covers.
 *
 *     tolv_reader* r;
 *     tolv_reader_create(&r, file_size);
 *     while (tolv_reader_need(r, &offset, &size) == 0 && size > 0)
 *       tolv_reader_give(r, bytes_at(offset, size), size);  // header, footer, index
 *     tolv_reader_window_bytes(r, &window, &offset, &size);
 *     tolv_reader_decode(r, dst, cap, TOLV_FLOAT32, &window, bytes_at(offset, size), size);
 */
typedef struct tolv_reader tolv_reader;

/* A reader of a stream of `stream_size` bytes: 0, or an error code. */
TOLV_API size_t tolv_reader_create(tolv_reader** reader, unsigned long long stream_size);

/* The bytes the reader needs next: [*offset, *offset + *size), or *size 0
 * when it holds the stream's layout. 0, or an error code. */
TOLV_API size_t tolv_reader_need(const tolv_reader* reader, unsigned long long* offset, size_t* size);

/* Gives the bytes tolv_reader_need asked for: 0, or an error code (a
 * damaged header or index: TOLV_ERROR_DAMAGED). */
TOLV_API size_t tolv_reader_give(tolv_reader* reader, const void* bytes, size_t size);

/* The stream's facts once its layout is read (lossless and the recorded
 * bounds are not known to a reader: -1 and 0). */
TOLV_API size_t tolv_reader_info(const tolv_reader* reader, tolv_info* info);

/* The bytes a window (NULL: the whole stream) needs, in one piece:
 * [*offset, *offset + *size). 0, or an error code. */
TOLV_API size_t tolv_reader_window_bytes(const tolv_reader* reader, const tolv_window* window,
                                         unsigned long long* offset, size_t* size);

/* Decodes a window from the bytes tolv_reader_window_bytes named (`part`,
 * `part_size` bytes from its offset) into dst, as tolv_decompress_window
 * does: the number of samples written, or an error code. */
TOLV_API size_t tolv_reader_decode(const tolv_reader* reader, void* dst, size_t cap, int type,
                                   const tolv_window* window, const void* part, size_t part_size);

TOLV_API void tolv_reader_free(tolv_reader* reader);

#ifdef __cplusplus
}
#endif

#endif /* TOLVARINE_TOLVARINE_H */
