// The private engine (_engine_ext): both stream versions for the package,
// with the interpreter lock released around all work on the core. Version 1
// is the public module's codec (float32 samples, the two rANS planes on two
// threads); version 2 takes float32 or float64 samples of one or more
// channels, frames and windows, on every core. Converting only: the
// package's _engine.py hands it C-contiguous native samples, and the core
// does the rest (the bounded encoder checks its own streams).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "python/errors.hpp"
#include "python/numpy_access.hpp"
#include "python/options.hpp"
#include "src/v1/bounded.hpp"
#include "src/v1/compressor.hpp"
#include "src/v1/decompressor.hpp"
#include "src/v2/codec.hpp"
#include "src/v2/frames.hpp"
#include "src/common/format.hpp"
#include "src/common/samples.hpp"
#include "src/v1/header.hpp"
#include "src/v2/stream_header.hpp"
#include "src/v2/encode.hpp"

namespace tolvarine::py {
namespace {

// Below this many samples a second thread costs more than it saves.
constexpr std::size_t kParallelSamples = 32768;

// threads: a Python int or None (the engine's default for this many samples).
bool thread_count(PyObject* obj, std::size_t samples, unsigned& out) {
  if (obj == Py_None) {
    const unsigned cores = std::thread::hardware_concurrency();
    out = cores >= 2 && samples >= kParallelSamples ? 2 : 1;
    return true;
  }
  const long v = PyLong_AsLong(obj);
  if (v == -1 && PyErr_Occurred()) return false;
  if (v < 1) {
    PyErr_SetString(PyExc_ValueError, "threads must be at least 1");
    return false;
  }
  out = v >= 2 ? 2 : 1;  // two planes: more threads have nothing to do
  return true;
}

// Whether a buffer's struct format is the native `code` ('f' or 'd'): bare,
// or with a byte-order prefix that means this machine's order.
bool is_native(const char* format, char code) {
  if (!format) return false;
  std::string_view f = format;
  if (!f.empty() && (f[0] == '=' || f[0] == '@' ||
                     (f[0] == '<' && std::endian::native == std::endian::little) ||
                     (f[0] == '>' && std::endian::native == std::endian::big)))
    f.remove_prefix(1);
  return f.size() == 1 && f[0] == code;
}

// A pinned buffer, released when the holder goes.
struct Buffer {
  Py_buffer view{};
  bool held = false;
  ~Buffer() {
    if (held) PyBuffer_Release(&view);
  }
  bool get(PyObject* obj, int flags) {
    held = PyObject_GetBuffer(obj, &view, flags) == 0;
    return held;
  }
  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len)};
  }
};

// The engine's one place that tells the sample types apart: a pinned buffer
// of C-contiguous native samples of any type a stream records, handed to a
// call as a span of its own type. Every entry that takes or fills samples
// goes through these.
using SampleType = std::uint8_t;  // the stream's source code

// The source code of a buffer's struct format, 0 for none a stream records.
SampleType source_of(const Py_buffer& view) {
  const char* format = view.format;
  if (!format) return 0;
  const std::size_t size = static_cast<std::size_t>(view.itemsize);
  for (const char code : std::string_view("fdbBhHiIlLqQ"))
    if (is_native(format, code)) {
      if (code == 'f' && size == 4) return kSourceFloat32;
      if (code == 'd' && size == 8) return kSourceFloat64;
      const bool is_unsigned = code == 'B' || code == 'H' || code == 'I' || code == 'L' || code == 'Q';
      return integer_source(size, is_unsigned);
    }
  return 0;
}

// NumPy's name of each source type.
const char* dtype_name(SampleType source) {
  switch (source) {
    case kSourceFloat32: return "float32";
    case kSourceFloat64: return "float64";
    case kSourceInt8: return "int8";
    case kSourceUint8: return "uint8";
    case kSourceInt16: return "int16";
    case kSourceUint16: return "uint16";
    case kSourceInt32: return "int32";
    case kSourceUint32: return "uint32";
    case kSourceInt64: return "int64";
    default: return "?";
  }
}

SampleType source_named(std::string_view name) {
  for (SampleType s = kSourceFloat32; s <= kLastSource; ++s)
    if (name == dtype_name(s)) return s;
  return 0;
}

// Pins C-contiguous native samples of a type a stream records (writable for
// an output); false with TypeError otherwise.
bool pin_samples(PyObject* obj, Buffer& samples, SampleType& type, bool writable, const char* what) {
  if (!samples.get(obj, (writable ? PyBUF_WRITABLE : 0) | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) return false;
  type = source_of(samples.view);
  if (type != 0) return true;
  PyErr_Format(PyExc_TypeError, "%s", what);
  return false;
}

std::size_t sample_count(const Buffer& samples) {
  return static_cast<std::size_t>(samples.view.len / samples.view.itemsize);
}

// call(T*) for the sample type of a source code (pinned buffers and parsed
// streams only carry known codes; float for any other).
template <typename Call>
auto with_type(SampleType type, Call&& call) {
  return with_source_type(type, call, [&] { return call(static_cast<float*>(nullptr)); });
}

// call(std::span<const T>) for the samples' own type.
template <typename Call>
auto with_samples(const Buffer& samples, SampleType type, Call&& call) {
  return with_type(type, [&]<typename T>(T*) {
    return call(std::span<const T>(static_cast<const T*>(samples.view.buf), sample_count(samples)));
  });
}

// call(std::span<T>) for the output's own type.
template <typename Call>
auto with_output(Buffer& out, SampleType type, Call&& call) {
  return with_type(type, [&]<typename T>(T*) { return call(std::span<T>(static_cast<T*>(out.view.buf), sample_count(out))); });
}

constexpr const char* kOutputTypes =
    "out must be a writable C-contiguous native array of float32, float64 or an integer type a stream records";

// The configuration from (method, scale, cutoff, coder), checked with the
// module's own class and messages.
bool config_from(PyObject* const* options_args, CompressionConfig& config) {
  PyTypeObject* type = options_type();
  if (!type) return false;
  PyObject* options = PyObject_Vectorcall(reinterpret_cast<PyObject*>(type), options_args, 4, nullptr);
  if (!options) return false;
  config = options_config(options);
  Py_DECREF(options);
  return true;
}

// Pins C-contiguous native float32 samples; false with TypeError otherwise.
bool float32_samples(PyObject* obj, const char* fname, Buffer& samples, std::span<const float>& x) {
  if (!samples.get(obj, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) return false;
  if (samples.view.itemsize != 4 || !is_native(samples.view.format, 'f')) {
    PyErr_Format(PyExc_TypeError, "%s() needs C-contiguous native float32 samples", fname);
    return false;
  }
  x = std::span<const float>(static_cast<const float*>(samples.view.buf), static_cast<std::size_t>(samples.view.len) / 4);
  return true;
}

// encode(samples, method, scale, cutoff, coder, threads): samples is a
// C-contiguous native float32 buffer; the options are checked with the
// module's own class and messages.
PyObject* encode(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 6) {
    PyErr_SetString(PyExc_TypeError, "encode() takes 6 arguments");
    return nullptr;
  }
  CompressionConfig config;
  if (!config_from(args + 1, config)) return nullptr;
  Buffer samples;
  std::span<const float> x;
  if (!float32_samples(args[0], "encode", samples, x)) return nullptr;
  unsigned threads;
  if (!thread_count(args[5], x.size(), threads)) return nullptr;

  Result<ByteBuffer> result;
  Py_BEGIN_ALLOW_THREADS
  result = compress(x, config, threads);
  Py_END_ALLOW_THREADS
  if (!result) return raise_codec_error(result.error());
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(result->data()),
                                   static_cast<Py_ssize_t>(result->size()));
}

// encode_tuned(samples, method, scale, cutoff, coder, rounding, zero_below,
// levels, context_width, bound, passes, threads, assemble) -> (bytes or None,
// max_error, rms_error, passes): the encoder's free choices, and with bound >= 0
// up to `passes` feedback passes toward that max error; without `assemble`
// only the errors. Every stream decodes with any reader.
PyObject* encode_tuned(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 13) {
    PyErr_SetString(PyExc_TypeError, "encode_tuned() takes 13 arguments");
    return nullptr;
  }
  CompressionConfig config;
  if (!config_from(args + 1, config)) return nullptr;
  EncoderSettings settings;
  settings.rounding = static_cast<float>(PyFloat_AsDouble(args[5]));
  settings.zero_below = static_cast<float>(PyFloat_AsDouble(args[6]));
  const long levels = PyLong_AsLong(args[7]);
  settings.context_width = static_cast<int>(PyLong_AsLong(args[8]));
  const double bound = PyFloat_AsDouble(args[9]);
  const long passes = PyLong_AsLong(args[10]);
  const int assemble = PyObject_IsTrue(args[12]);
  if (PyErr_Occurred() || assemble < 0) return nullptr;
  if (levels < 0 || passes < 0) {
    PyErr_SetString(PyExc_ValueError, "levels and passes must be >= 0");
    return nullptr;
  }
  settings.levels = static_cast<std::size_t>(levels);

  Buffer samples;
  std::span<const float> x;
  if (!float32_samples(args[0], "encode_tuned", samples, x)) return nullptr;
  unsigned threads;
  if (!thread_count(args[11], x.size(), threads)) return nullptr;
  Result<BoundedStream> result;
  Py_BEGIN_ALLOW_THREADS
  result = compress_bounded(x, config, settings, bound >= 0 ? bound : INFINITY,
                            bound >= 0 ? static_cast<unsigned>(passes) : 0u, assemble != 0, threads);
  Py_END_ALLOW_THREADS
  if (!result) return raise_codec_error(result.error());
  if (!assemble) return Py_BuildValue("(OddI)", Py_None, result->max_error, result->rms_error, result->passes);
  return Py_BuildValue("(y#ddI)", reinterpret_cast<const char*>(result->stream.data()),
                       static_cast<Py_ssize_t>(result->stream.size()), result->max_error, result->rms_error,
                       result->passes);
}

// A version-2 stream into `out` (a writable C-contiguous float32/float64
// buffer of its sample count), or into a new array of the type it records.
bool frame_threads(PyObject* obj, unsigned& out);

template <typename T>
PyObject* decode2_new(std::span<const std::uint8_t> bytes, std::size_t count, unsigned threads, std::size_t samples) {
  std::vector<T> out;
  if (!try_resize(out, count)) return PyErr_NoMemory();
  Result<void> result;
  Py_BEGIN_ALLOW_THREADS
  result = decompress_window(bytes, 0, samples, {}, std::span<T>(out), threads);
  Py_END_ALLOW_THREADS
  if (!result) return raise_codec_error(result.error());
  return array_adopting(std::move(out));
}

// A version-2 stream (single-frame or framed) into `out` (a writable
// C-contiguous float32/float64 buffer of all its samples, channel after
// channel), or into a new flat array of the type it records. threads None:
// two for a single-frame stream (its parts), every core for frames.
PyObject* decode2(std::span<const std::uint8_t> bytes, PyObject* out_obj, PyObject* threads_obj) {
  const auto info = stream_info(bytes);
  if (!info) return raise_codec_error(info.error());
  const std::size_t count = info->channels * info->samples;
  unsigned threads;
  if (!(info->framed ? frame_threads(threads_obj, threads) : thread_count(threads_obj, count, threads)))
    return nullptr;
  if (out_obj == Py_None) {
    return with_type(info->source, [&]<typename T>(T*) { return decode2_new<T>(bytes, count, threads, info->samples); });
  }
  Buffer out;
  SampleType type;
  if (!pin_samples(out_obj, out, type, true, kOutputTypes)) return nullptr;
  const std::size_t size = sample_count(out);
  if (size != count) {
    PyErr_Format(PyExc_ValueError, "out holds %zu samples, but the stream has %zu", size, count);
    return nullptr;
  }
  Result<void> result;
  Py_BEGIN_ALLOW_THREADS
  result = with_output(out, type, [&](auto to) { return decompress_window(bytes, 0, info->samples, {}, to, threads); });
  Py_END_ALLOW_THREADS
  if (!result) return raise_codec_error(result.error());
  Py_INCREF(out_obj);
  return out_obj;
}

// decode(stream, out, threads): stream is any bytes-like object, read in
// place; out is None or a writable C-contiguous float32/float64 buffer of
// exactly the stream's sample count.
PyObject* decode(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "decode() takes 3 arguments");
    return nullptr;
  }
  Buffer stream;
  if (!stream.get(args[0], PyBUF_SIMPLE)) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "decode() argument 'data' must be a bytes-like object, not %.200s",
                 Py_TYPE(args[0])->tp_name);
    return nullptr;
  }
  const std::span<const std::uint8_t> bytes = stream.bytes();
  if (is_version2(bytes)) return decode2(bytes, args[1], args[2]);
  const auto header = TolvarineHeader::from_bytes(bytes);
  unsigned threads;
  if (!thread_count(args[2], header ? header->sample_count : 0, threads)) return nullptr;

  if (args[1] == Py_None) {
    Result<std::vector<float>> result;
    Py_BEGIN_ALLOW_THREADS
    result = decompress(bytes, threads);
    Py_END_ALLOW_THREADS
    if (!result) return raise_codec_error(result.error());
    return array_adopting(std::move(*result));
  }

  Buffer out;
  SampleType type;
  if (!pin_samples(args[1], out, type, true, kOutputTypes)) return nullptr;
  const std::size_t count = sample_count(out);
  if (header && header->sample_count != count) {
    PyErr_Format(PyExc_ValueError, "out holds %zu samples, but the stream has %u", count,
                 static_cast<unsigned>(header->sample_count));
    return nullptr;
  }
  if (type != kSourceFloat32 && type != kSourceFloat64) {
    PyErr_SetString(PyExc_TypeError, "out must be a writable C-contiguous native float32 or float64 array");
    return nullptr;
  }
  Result<void> result;
  Py_BEGIN_ALLOW_THREADS
  result = type == kSourceFloat32
               ? decompress_into(bytes, std::span<float>(static_cast<float*>(out.view.buf), count), threads)
               : decompress_into(bytes, std::span<double>(static_cast<double*>(out.view.buf), count), threads);
  Py_END_ALLOW_THREADS
  if (!result) return raise_codec_error(result.error());
  Py_INCREF(args[1]);
  return args[1];
}

// A version-2 header's method: a wavelet's name, or "predict".
const char* method_name(const Header2& h) {
  static const char* const names[] = {"cdf53", "cdf97", "db4", "sym4"};
  return h.predicted ? "predict" : names[static_cast<int>(h.method)];
}

// header(stream) -> dict of the parsed header fields; ValueError as the
// decoder reports a bad header.
// The coders a version-2 stream uses: "values", "table", "values+table", or
// None when its sections cannot be read (a prefix of a stream).
PyObject* coder_names(std::span<const std::uint8_t> bytes) {
  const unsigned coders = block_facts(bytes).coders;
  const bool values = coders >> kSectionValues & 1;
  const bool table = (coders >> kSectionTable & 1) || (coders >> kSectionTableFour & 1);
  if (!values && !table) Py_RETURN_NONE;
  return PyUnicode_FromString(values && table ? "values+table" : table ? "table" : "values");
}

PyObject* header(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "header() takes 1 argument");
    return nullptr;
  }
  Buffer stream;
  if (!stream.get(args[0], PyBUF_SIMPLE)) return nullptr;
  const std::span<const std::uint8_t> bytes = stream.bytes();
  static const char* const names[] = {"cdf53", "cdf97", "db4", "sym4"};
  if (is_version2(bytes) && bytes.size() > 6 && bytes[6] == kFlagFramed) {
    // A framed stream: its facts come from its header and index, which the
    // footer at its end finds (sizes and samples are None for a prefix).
    const auto info = stream_info(bytes);
    if (!info && bytes.size() < kFramedHeaderSize) return raise_codec_error(info.error());
    // Every block has the method and levels of the first.
    const auto first = parse_header2(bytes.subspan(kFramedHeaderSize));
    PyObject* method = first ? PyUnicode_FromString(method_name(*first)) : (Py_INCREF(Py_None), Py_None);
    PyObject* levels = first ? PyLong_FromLong(first->levels) : (Py_INCREF(Py_None), Py_None);
    PyObject* none = Py_None;
    auto or_none = [&](std::size_t v) { return info ? PyLong_FromSize_t(v) : (Py_INCREF(none), none); };
    PyObject* coder = coder_names(bytes);
    return Py_BuildValue("{s:i,s:s,s:O,s:N,s:N,s:N,s:N,s:N,s:N,s:O,s:N,s:O,s:O,s:O,s:N,s:N}", "version", 2, "dtype",
                         dtype_name(bytes[5]), "framed", Py_True, "channels",
                         PyLong_FromUnsignedLong(load_le32(bytes.data() + 8)), "samples",
                         or_none(info ? info->samples : 0), "frames", or_none(info ? info->frames : 0),
                         "frame_size", or_none(info ? info->frame_size : 0), "method", method, "levels", levels,
                         "scale", Py_None, "coder", coder, "min", Py_None, "max", Py_None, "mean", Py_None,
                         "payload_bytes", or_none(info ? info->size - kFramedHeaderSize : 0), "stream_bytes",
                         or_none(info ? info->size : 0));
  }
  if (is_version2(bytes)) {
    // The fixed header alone is enough; the sections' sizes come when the
    // stream holds them (None otherwise: a prefix, or a truncated stream).
    const auto h = parse_header2(bytes);
    if (!h) return raise_codec_error(h.error());
    const auto s = parse_stream2(bytes);
    PyObject* none = Py_None;
    auto size_or_none = [&](std::size_t v) { return s ? PyLong_FromSize_t(v) : (Py_INCREF(none), none); };
    const std::size_t base = s ? s->base.bytes.size() : 0, corrections = s ? s->corrections.bytes.size() : 0,
                      exceptions = s ? s->exceptions.bytes.size() : 0;
    const std::size_t end =
        s ? static_cast<std::size_t>(s->exceptions.bytes.data() + s->exceptions.bytes.size() - bytes.data()) : 0;
    PyObject* coder = coder_names(bytes);
    return Py_BuildValue("{s:i,s:s,s:s,s:i,s:O,s:N,s:K,s:d,s:d,s:d,s:N,s:N,s:d,s:d,s:d,s:N,s:N,s:N}", "version", 2,
                         "dtype", dtype_name(h->source), "method", method_name(*h), "levels", int{h->levels}, "scale", Py_None, "coder",
                         coder, "samples", static_cast<unsigned long long>(h->sample_count), "min", h->offset,
                         "max", h->offset + h->range, "mean", double{h->mean}, "payload_bytes",
                         size_or_none(end - kHeaderSize2), "stream_bytes", size_or_none(end), "range", h->range,
                         "step", double{h->step}, "correction_step", h->correction_step, "base_bytes",
                         size_or_none(base), "correction_bytes", size_or_none(corrections), "exception_bytes",
                         size_or_none(exceptions));
  }
  const auto h = TolvarineHeader::from_bytes(bytes);
  if (!h) return raise_codec_error(h.error());
  const auto method = method_from_code(h->method_code);
  return Py_BuildValue("{s:i,s:s,s:k,s:s,s:s#,s:i,s:i,s:s,s:k,s:d,s:d,s:d,s:k}", "version", 1, "dtype", "float32",
                       "stream_bytes", static_cast<unsigned long>(kHeaderSize + std::size_t{h->payload_len}),
                       "method",
                       method ? names[static_cast<int>(*method)] : "?", "method_code",
                       reinterpret_cast<const char*>(h->method_code.data()), Py_ssize_t{4}, "levels",
                       int{h->levels}, "scale", int{h->scale}, "coder", h->coder == 0 ? "deflate" : "arans",
                       "samples", static_cast<unsigned long>(h->sample_count), "min", double{h->min}, "max",
                       double{h->max}, "mean", double{h->mean}, "payload_bytes",
                       static_cast<unsigned long>(h->payload_len));
}

// The method a name gives; false with ValueError for an unknown name.
bool method_named(const char* name, CompressionMethod& out) {
  static const char* const names[] = {"cdf53", "cdf97", "db4", "sym4"};
  const std::string_view wanted = name;
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (wanted == names[i]) {
      out = static_cast<CompressionMethod>(i);
      return true;
    }
  }
  PyErr_Format(PyExc_ValueError, "Unknown method '%s', expected 'cdf97' or 'cdf53' or 'db4' or 'sym4'", name);
  return false;
}

// Pins the samples an encoder takes; false with TypeError naming the call.
bool input_samples(PyObject* obj, const char* fname, Buffer& samples, SampleType& type) {
  const std::string what = std::string(fname) +
                           "() needs C-contiguous native samples of float32, float64 or an integer type a stream records";
  return pin_samples(obj, samples, type, false, what.c_str());
}

// encode_within(samples, *, tolerance=None, rms_tolerance=None, mode="small",
// method="cdf97", levels=0, threads=None, coder=None) -> (bytes, max_error, rms_error, trials): a
// version-2 stream within the bounds, samples a C-contiguous native float32
// or float64 buffer. The package checks the arguments; this only converts.
PyObject* encode_within(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"samples", "tolerance", "rms_tolerance", "mode", "method", "levels", "threads",
                                   "coder", nullptr};
  PyObject* samples_obj = nullptr;
  PyObject* tolerance = Py_None;
  PyObject* rms_tolerance = Py_None;
  const char* mode = "small";
  const char* method = "cdf97";
  Py_ssize_t levels = 0;
  PyObject* threads_obj = Py_None;
  const char* coder = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOssnOz:encode_within", const_cast<char**>(keywords),
                                   &samples_obj, &tolerance, &rms_tolerance, &mode, &method, &levels, &threads_obj,
                                   &coder))
    return nullptr;
  WithinOptions options;
  if (coder != nullptr) {
    const std::string_view name = coder;
    if (name != "values" && name != "table") {
      PyErr_Format(PyExc_ValueError, "coder must be 'values' or 'table', not '%s'", coder);
      return nullptr;
    }
    options.coder = name == "table" ? kSectionTable : kSectionValues;
  }
  if (tolerance != Py_None && (options.tolerance = PyFloat_AsDouble(tolerance)) == -1.0 && PyErr_Occurred())
    return nullptr;
  if (rms_tolerance != Py_None &&
      (options.rms_tolerance = PyFloat_AsDouble(rms_tolerance)) == -1.0 && PyErr_Occurred())
    return nullptr;
  const std::string_view mode_name = mode;
  if (mode_name != "fast" && mode_name != "small") {
    PyErr_Format(PyExc_ValueError, "mode must be 'fast' or 'small', not '%s'", mode);
    return nullptr;
  }
  options.mode = mode_name == "fast" ? BoundMode::Fast : BoundMode::Small;
  if (!method_named(method, options.method)) return nullptr;
  if (levels < 0) {
    PyErr_SetString(PyExc_ValueError, "levels must be >= 0");
    return nullptr;
  }
  options.levels = static_cast<std::size_t>(levels);

  Buffer samples;
  SampleType type;
  if (!input_samples(samples_obj, "encode_within", samples, type)) return nullptr;
  if (!thread_count(threads_obj, sample_count(samples), options.threads)) return nullptr;
  Result<WithinResult> result;
  Py_BEGIN_ALLOW_THREADS
  result = with_samples(samples, type, [&](auto x) { return compress_within(x, options); });
  Py_END_ALLOW_THREADS
  if (!result) return raise_codec_error(result.error());
  return Py_BuildValue("(y#ddI)", reinterpret_cast<const char*>(result->stream.data()),
                       static_cast<Py_ssize_t>(result->stream.size()), result->max_error, result->rms_error,
                       result->trials);
}

// encode2(samples, *, scale=11, method="cdf97", threads=None) -> bytes: the plain
// version-2 stream at a base step of 2^-scale of the range.
PyObject* encode2(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"samples", "scale", "method", "threads", nullptr};
  PyObject* samples_obj = nullptr;
  int scale = 11;
  const char* method = "cdf97";
  PyObject* threads_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$isO:encode2", const_cast<char**>(keywords), &samples_obj,
                                   &scale, &method, &threads_obj))
    return nullptr;
  CompressionMethod m;
  if (!method_named(method, m)) return nullptr;
  if (scale < 0) {
    PyErr_SetString(PyExc_ValueError, "scale must be >= 0");
    return nullptr;
  }
  Buffer samples;
  SampleType type;
  if (!input_samples(samples_obj, "encode2", samples, type)) return nullptr;
  if (type != kSourceFloat32 && type != kSourceFloat64) {
    PyErr_SetString(PyExc_TypeError, "encode2() needs float32 or float64 samples");
    return nullptr;
  }
  unsigned threads;
  if (!thread_count(threads_obj, sample_count(samples), threads)) return nullptr;
  Result<ByteBuffer> result;
  Py_BEGIN_ALLOW_THREADS
  result = type == kSourceFloat32
               ? compress2(std::span<const float>(static_cast<const float*>(samples.view.buf), sample_count(samples)), m,
                           static_cast<unsigned>(scale), threads)
               : compress2(std::span<const double>(static_cast<const double*>(samples.view.buf), sample_count(samples)),
                           m, static_cast<unsigned>(scale), threads);
  Py_END_ALLOW_THREADS
  if (!result) return raise_codec_error(result.error());
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(result->data()),
                                   static_cast<Py_ssize_t>(result->size()));
}

// threads for frames: None for every core, else at least 1.
bool frame_threads(PyObject* obj, unsigned& out) {
  if (obj == Py_None) {
    out = std::max(1u, std::thread::hardware_concurrency());
    return true;
  }
  const long v = PyLong_AsLong(obj);
  if (v == -1 && PyErr_Occurred()) return false;
  if (v < 1) {
    PyErr_SetString(PyExc_ValueError, "threads must be at least 1");
    return false;
  }
  out = static_cast<unsigned>(std::min<long>(v, 4096));
  return true;
}

// A bound given as None, one number, or one per channel.
bool bounds_of(PyObject* obj, std::vector<double>& out) {
  out.clear();
  if (obj == Py_None) return true;
  if (PyFloat_Check(obj) || PyLong_Check(obj)) {
    out.push_back(PyFloat_AsDouble(obj));
    return !PyErr_Occurred();
  }
  PyObject* seq = PySequence_Fast(obj, "a bound must be a number or a sequence of numbers");
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  for (Py_ssize_t i = 0; i < n; ++i) {
    out.push_back(PyFloat_AsDouble(PySequence_Fast_GET_ITEM(seq, i)));
    if (PyErr_Occurred()) {
      Py_DECREF(seq);
      return false;
    }
  }
  Py_DECREF(seq);
  return true;
}

// encode_frames(samples, *, channels=1, tolerance=None, rms_tolerance=None,
// mode="small", method="cdf97", scale=11, frame_size=0, sample_rate=0.0,
// threads=None, samples_first=False) -> bytes: `channels` channels of equal length, one after the
// other in the C-contiguous native float32/float64 buffer; bounds None, a
// number or one per channel. A single channel in one frame without a rate is
// a single-frame stream; anything else a framed one.
// The blocks of encode_blocks as a list of bytes.
PyObject* encoded_blocks(const Buffer& samples, SampleType type, std::size_t channels, const BlockCoding& coding,
                         const FrameOptions& options) {
  const std::size_t frame = options.frame_size ? options.frame_size : kDefaultFrameSize;
  Result<std::vector<ByteBuffer>> result;
  Py_BEGIN_ALLOW_THREADS
  result = with_samples(samples, type,
                        [&](auto x) { return encode_blocks(x, channels, frame, coding, options.threads); });
  Py_END_ALLOW_THREADS
  if (!result) return raise_codec_error(result.error());
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(result->size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < result->size(); ++i) {
    const ByteBuffer& b = (*result)[i];
    PyObject* item = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

PyObject* frames_call(PyObject* args, PyObject* kwargs, bool pieces) {
  static const char* keywords[] = {"samples", "channels", "tolerance", "rms_tolerance", "mode", "method", "scale",
                                   "frame_size", "sample_rate", "threads", "samples_first", nullptr};
  PyObject* samples_obj = nullptr;
  Py_ssize_t channels = 1;
  PyObject* tolerance = Py_None;
  PyObject* rms_tolerance = Py_None;
  const char* mode = "small";
  const char* method = "cdf97";
  int scale = 11;
  Py_ssize_t frame_size = 0;
  double sample_rate = 0.0;
  PyObject* threads_obj = Py_None;
  int samples_first = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$nOOssindOp:encode_frames", const_cast<char**>(keywords),
                                   &samples_obj, &channels, &tolerance, &rms_tolerance, &mode, &method, &scale,
                                   &frame_size, &sample_rate, &threads_obj, &samples_first))
    return nullptr;
  BlockCoding coding;
  if (!bounds_of(tolerance, coding.tolerance) || !bounds_of(rms_tolerance, coding.rms_tolerance)) return nullptr;
  const std::string_view mode_name = mode;
  if (mode_name != "fast" && mode_name != "small") {
    PyErr_Format(PyExc_ValueError, "mode must be 'fast' or 'small', not '%s'", mode);
    return nullptr;
  }
  coding.mode = mode_name == "fast" ? BoundMode::Fast : BoundMode::Small;
  if (!method_named(method, coding.method)) return nullptr;
  if (scale < 0 || channels < 1 || frame_size < 0) {
    PyErr_SetString(PyExc_ValueError, "scale and frame_size must be >= 0 and channels >= 1");
    return nullptr;
  }
  coding.scale = static_cast<unsigned>(scale);
  FrameOptions options;
  options.frame_size = static_cast<std::size_t>(frame_size);
  options.sample_rate = sample_rate;
  options.samples_first = samples_first != 0;
  if (!frame_threads(threads_obj, options.threads)) return nullptr;
  Buffer samples;
  SampleType type;
  if (!input_samples(samples_obj, "encode_frames", samples, type)) return nullptr;
  if (pieces) return encoded_blocks(samples, type, static_cast<std::size_t>(channels), coding, options);
  Result<ByteBuffer> result;
  Py_BEGIN_ALLOW_THREADS
  result = with_samples(samples, type, [&](auto x) {
    return compress_frames(x, static_cast<std::size_t>(channels), coding, options);
  });
  Py_END_ALLOW_THREADS
  if (!result) return raise_codec_error(result.error());
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(result->data()),
                                   static_cast<Py_ssize_t>(result->size()));
}

PyObject* encode_frames(PyObject*, PyObject* args, PyObject* kwargs) { return frames_call(args, kwargs, false); }

// encode_blocks(samples, *, ...) -> [bytes]: the options of encode_frames
// (but the rate); the blocks of a framed stream for these samples, frame by
// frame and channel by channel, to be written between framed_header and
// framed_trailer.
PyObject* encode_blocks_py(PyObject*, PyObject* args, PyObject* kwargs) { return frames_call(args, kwargs, true); }

// framed_header(dtype, channels, frame_size, sample_rate, samples_first=False) -> bytes
PyObject* framed_header_py(PyObject*, PyObject* args) {
  const char* dtype = nullptr;
  Py_ssize_t channels = 0, frame_size = 0;
  double sample_rate = 0;
  int samples_first = 0;
  if (!PyArg_ParseTuple(args, "snnd|p:framed_header", &dtype, &channels, &frame_size, &sample_rate, &samples_first))
    return nullptr;
  const SampleType source = source_named(dtype);
  if (source == 0 || channels < 1 || frame_size < 1) {
    PyErr_SetString(PyExc_ValueError, "framed_header() needs a dtype a stream records, channels and frame_size >= 1");
    return nullptr;
  }
  const auto r = framed_header(source, static_cast<std::size_t>(channels), static_cast<std::size_t>(frame_size),
                               sample_rate, samples_first != 0);
  if (!r) return raise_codec_error(r.error());
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(r->data()), static_cast<Py_ssize_t>(r->size()));
}

// framed_trailer(samples, offsets) -> bytes: the index and footer; offsets
// of every block, then where the blocks end.
PyObject* framed_trailer_py(PyObject*, PyObject* args) {
  Py_ssize_t samples = 0;
  PyObject* offsets_obj = nullptr;
  if (!PyArg_ParseTuple(args, "nO:framed_trailer", &samples, &offsets_obj)) return nullptr;
  PyObject* seq = PySequence_Fast(offsets_obj, "offsets must be a sequence of ints");
  if (!seq) return nullptr;
  std::vector<std::uint64_t> offsets;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
    offsets.push_back(PyLong_AsUnsignedLongLong(PySequence_Fast_GET_ITEM(seq, i)));
    if (PyErr_Occurred()) {
      Py_DECREF(seq);
      return nullptr;
    }
  }
  Py_DECREF(seq);
  if (samples < 1) {
    PyErr_SetString(PyExc_ValueError, "samples must be >= 1");
    return nullptr;
  }
  const auto r = framed_trailer(static_cast<std::size_t>(samples), offsets);
  if (!r) return raise_codec_error(r.error());
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(r->data()), static_cast<Py_ssize_t>(r->size()));
}

// Channels from None (all: left empty) or a sequence of ints >= 0.
bool channel_list(PyObject* obj, std::vector<std::size_t>& out) {
  if (obj == Py_None) return true;
  PyObject* seq = PySequence_Fast(obj, "channels must be a sequence of ints");
  if (!seq) return false;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
    const Py_ssize_t c = PyLong_AsSsize_t(PySequence_Fast_GET_ITEM(seq, i));
    if (c < 0) {
      Py_DECREF(seq);
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "channels must be >= 0");
      return false;
    }
    out.push_back(static_cast<std::size_t>(c));
  }
  Py_DECREF(seq);
  return true;
}

// The layout of a framed stream from its header, its tail (index and
// footer) and its size.
bool layout_from(PyObject* head_obj, PyObject* tail_obj, PyObject* size_obj, FrameLayout& layout) {
  Buffer head, tail;
  if (!head.get(head_obj, PyBUF_SIMPLE) || !tail.get(tail_obj, PyBUF_SIMPLE)) return false;
  const unsigned long long size = PyLong_AsUnsignedLongLong(size_obj);
  if (PyErr_Occurred()) return false;
  auto r = frame_layout(head.bytes(), tail.bytes(), size);
  if (!r) {
    raise_codec_error(r.error());
    return false;
  }
  layout = std::move(*r);
  return true;
}

// index_offset(footer, size) -> int: where a framed stream's index starts.
PyObject* index_offset_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "index_offset() takes 2 arguments");
    return nullptr;
  }
  Buffer footer;
  if (!footer.get(args[0], PyBUF_SIMPLE)) return nullptr;
  const unsigned long long size = PyLong_AsUnsignedLongLong(args[1]);
  if (PyErr_Occurred()) return nullptr;
  const auto r = index_offset(footer.bytes(), size);
  if (!r) return raise_codec_error(r.error());
  return PyLong_FromUnsignedLongLong(*r);
}

// A layout as a dict: the facts of stream_info and "offsets", every block's
// offset then where the blocks end.
PyObject* layout_dict(const FrameLayout& layout) {
  PyObject* offsets = PyList_New(static_cast<Py_ssize_t>(layout.offsets.size()));
  if (!offsets) return nullptr;
  for (std::size_t i = 0; i < layout.offsets.size(); ++i) {
    PyObject* v = PyLong_FromUnsignedLongLong(layout.offsets[i]);
    if (!v) {
      Py_DECREF(offsets);
      return nullptr;
    }
    PyList_SET_ITEM(offsets, static_cast<Py_ssize_t>(i), v);
  }
  const StreamInfo& info = layout.info;
  PyObject* rate = info.sample_rate > 0 ? PyFloat_FromDouble(info.sample_rate) : (Py_INCREF(Py_None), Py_None);
  return Py_BuildValue("{s:i,s:s,s:O,s:n,s:n,s:n,s:n,s:N,s:n,s:O,s:N}", "version", 2, "dtype",
                       dtype_name(info.source), "framed", Py_True, "channels",
                       static_cast<Py_ssize_t>(info.channels), "samples", static_cast<Py_ssize_t>(info.samples),
                       "frame_size", static_cast<Py_ssize_t>(info.frame_size), "frames",
                       static_cast<Py_ssize_t>(info.frames), "sample_rate", rate, "stream_bytes",
                       static_cast<Py_ssize_t>(info.size), "samples_first", info.samples_first ? Py_True : Py_False,
                       "offsets", offsets);
}

// frame_layout(header, tail, size) -> dict (layout_dict).
PyObject* frame_layout_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "frame_layout() takes 3 arguments");
    return nullptr;
  }
  FrameLayout layout;
  if (!layout_from(args[0], args[1], args[2], layout)) return nullptr;
  return layout_dict(layout);
}

// window_range(header, tail, size, start, stop, channels) -> (first, last):
// the piece of a framed stream that holds every block of the window.
PyObject* window_range_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 6) {
    PyErr_SetString(PyExc_TypeError, "window_range() takes 6 arguments");
    return nullptr;
  }
  FrameLayout layout;
  if (!layout_from(args[0], args[1], args[2], layout)) return nullptr;
  const Py_ssize_t start = PyLong_AsSsize_t(args[3]), stop = PyLong_AsSsize_t(args[4]);
  if (PyErr_Occurred()) return nullptr;
  std::vector<std::size_t> channels;
  if (!channel_list(args[5], channels)) return nullptr;
  if (start < 0 || stop < 0) {
    PyErr_SetString(PyExc_ValueError, "start and stop must be >= 0");
    return nullptr;
  }
  const auto r = window_range(layout, static_cast<std::size_t>(start), static_cast<std::size_t>(stop), channels);
  if (!r) return raise_codec_error(r.error());
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(r->first), static_cast<unsigned long long>(r->last));
}

// recover_frames(read) -> dict: the complete frames of a framed stream cut
// anywhere after its header, read through read(offset, size) -> bytes (fewer
// only where the stream ends): layout_dict of the frames kept, with "end"
// (where their blocks end) and "stopped" (what ended the walk). The
// interpreter lock stays held: the walk calls back into Python.
PyObject* recover_frames_py(PyObject*, PyObject* read) {
  bool raised = false;
  const ReadAt reader = [&](std::uint64_t offset, std::span<std::uint8_t> into) -> Result<std::size_t> {
    PyObject* got = PyObject_CallFunction(read, "KK", static_cast<unsigned long long>(offset),
                                          static_cast<unsigned long long>(into.size()));
    std::size_t n = 0;
    {
      Buffer bytes;
      if (!got || !bytes.get(got, PyBUF_SIMPLE)) {
        Py_XDECREF(got);
        raised = true;
        return std::unexpected(TolvarineError::io("the read failed"));
      }
      n = std::min(into.size(), bytes.bytes().size());
      std::copy_n(bytes.bytes().begin(), n, into.begin());
    }
    Py_DECREF(got);
    return n;
  };
  const auto r = recover_frames(reader);
  if (raised) return nullptr;
  if (!r) return raise_codec_error(r.error());
  PyObject* facts = layout_dict(r->layout);
  if (!facts) return nullptr;
  PyObject* end = PyLong_FromUnsignedLongLong(r->end);
  PyObject* stopped = PyUnicode_FromString(r->stopped.c_str());
  if (!end || !stopped || PyDict_SetItemString(facts, "end", end) < 0 ||
      PyDict_SetItemString(facts, "stopped", stopped) < 0) {
    Py_XDECREF(end);
    Py_XDECREF(stopped);
    Py_DECREF(facts);
    return nullptr;
  }
  Py_DECREF(end);
  Py_DECREF(stopped);
  return facts;
}

// stream_info(stream) -> dict: version, dtype, framed, channels, samples,
// frame_size, frames, sample_rate (None when not recorded), stream_bytes,
// method, lossless, bound_counts, grid_step, samples_first (the writer's
// caller held (samples, channels)), and tolerance / rms_tolerance (the bound
// every block records, at most this; None when not recorded), for a
// version-2 stream.
PyObject* stream_info_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "stream_info() takes 1 argument");
    return nullptr;
  }
  Buffer stream;
  if (!stream.get(args[0], PyBUF_SIMPLE)) return nullptr;
  const std::span<const std::uint8_t> bytes = stream.bytes();
  const auto info = stream_info(bytes);
  if (!info) return raise_codec_error(info.error());
  PyObject* rate = info->sample_rate > 0 ? PyFloat_FromDouble(info->sample_rate) : (Py_INCREF(Py_None), Py_None);
  // Exact (quantum 1), within a bound in counts (2b + 1), or neither (0): a wavelet stream.
  const BlockFacts facts = block_facts(bytes);
  const std::uint64_t quantum = facts.largest_quantum;
  PyObject* bound = quantum > 1 ? PyLong_FromUnsignedLongLong((quantum - 1) / 2) : (Py_INCREF(Py_None), Py_None);
  PyObject* grid = facts.grid_step > 0 ? PyFloat_FromDouble(facts.grid_step) : (Py_INCREF(Py_None), Py_None);
  PyObject* tolerance = facts.tolerance > 0 ? PyFloat_FromDouble(facts.tolerance) : (Py_INCREF(Py_None), Py_None);
  PyObject* rms = facts.rms_tolerance > 0 ? PyFloat_FromDouble(facts.rms_tolerance) : (Py_INCREF(Py_None), Py_None);
  return Py_BuildValue("{s:i,s:s,s:O,s:n,s:n,s:n,s:n,s:N,s:n,s:s,s:O,s:N,s:N,s:O,s:N,s:N}", "version", 2, "dtype",
                       dtype_name(info->source), "framed", info->framed ? Py_True : Py_False, "channels",
                       static_cast<Py_ssize_t>(info->channels), "samples", static_cast<Py_ssize_t>(info->samples),
                       "frame_size", static_cast<Py_ssize_t>(info->frame_size), "frames",
                       static_cast<Py_ssize_t>(info->frames), "sample_rate", rate, "stream_bytes",
                       static_cast<Py_ssize_t>(info->size), "method", quantum ? "predict" : "wavelet", "lossless",
                       quantum == 1 ? Py_True : Py_False, "bound_counts", bound, "grid_step", grid,
                       "samples_first", info->samples_first ? Py_True : Py_False, "tolerance", tolerance,
                       "rms_tolerance", rms);
}

// decode_window(stream, out, start, stop, channels, threads): samples
// [start, stop) of the channels (a list, or None for all) into `out`, a
// writable C-contiguous float32/float64 buffer of len(channels) * (stop -
// start) samples, channel after channel.
//
// With four more arguments (header, tail, size, base) the stream is only
// part of a framed stream: its bytes from offset `base`, holding every block
// the window needs; header, tail and size give its layout (frame_layout).
PyObject* decode_window(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 6 && nargs != 10) {
    PyErr_SetString(PyExc_TypeError, "decode_window() takes 6 or 10 arguments");
    return nullptr;
  }
  std::optional<FrameLayout> layout;
  std::uint64_t base = 0;
  if (nargs == 10) {
    layout.emplace();
    if (!layout_from(args[6], args[7], args[8], *layout)) return nullptr;
    base = PyLong_AsUnsignedLongLong(args[9]);
    if (PyErr_Occurred()) return nullptr;
  }
  Buffer stream;
  if (!stream.get(args[0], PyBUF_SIMPLE)) return nullptr;
  const std::span<const std::uint8_t> bytes = stream.bytes();
  Buffer out;
  SampleType type;
  if (!pin_samples(args[1], out, type, true, kOutputTypes)) return nullptr;
  const Py_ssize_t start = PyLong_AsSsize_t(args[2]), stop = PyLong_AsSsize_t(args[3]);
  if (PyErr_Occurred()) return nullptr;
  if (start < 0 || stop < 0) {
    PyErr_SetString(PyExc_ValueError, "start and stop must be >= 0");
    return nullptr;
  }
  std::vector<std::size_t> channels;
  if (!channel_list(args[4], channels)) return nullptr;
  unsigned threads;
  if (!frame_threads(args[5], threads)) return nullptr;
  Result<void> result;
  Py_BEGIN_ALLOW_THREADS
  const auto lo = static_cast<std::size_t>(start), hi = static_cast<std::size_t>(stop);
  result = with_output(out, type, [&](auto to) {
    return layout ? decompress_window(*layout, bytes, base, lo, hi, channels, to, threads)
                  : decompress_window(bytes, lo, hi, channels, to, threads);
  });
  Py_END_ALLOW_THREADS
  if (!result) return raise_codec_error(result.error());
  Py_INCREF(args[1]);
  return args[1];
}


PyMethodDef methods[] = {
    {"encode_frames", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(encode_frames)),
     METH_VARARGS | METH_KEYWORDS,
     "encode_frames(samples, *, channels=1, tolerance=None, rms_tolerance=None, mode='small', method='cdf97', "
     "scale=11, frame_size=0, sample_rate=0.0, threads=None) -> bytes"},
    {"encode_blocks", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(encode_blocks_py)),
     METH_VARARGS | METH_KEYWORDS,
     "encode_blocks(samples, *, channels=1, tolerance=None, rms_tolerance=None, mode='small', method='cdf97', "
     "scale=11, frame_size=0, threads=None) -> [bytes]"},
    {"framed_header", framed_header_py, METH_VARARGS, "framed_header(dtype, channels, frame_size, sample_rate) -> bytes"},
    {"framed_trailer", framed_trailer_py, METH_VARARGS, "framed_trailer(samples, offsets) -> bytes"},
    {"index_offset", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(index_offset_py)), METH_FASTCALL,
     "index_offset(footer, size) -> int"},
    {"frame_layout", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(frame_layout_py)), METH_FASTCALL,
     "frame_layout(header, tail, size) -> dict"},
    {"recover_frames", recover_frames_py, METH_O, "recover_frames(read) -> dict"},
    {"window_range", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(window_range_py)), METH_FASTCALL,
     "window_range(header, tail, size, start, stop, channels) -> (first, last)"},
    {"stream_info", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(stream_info_py)), METH_FASTCALL,
     "stream_info(stream) -> dict"},
    {"decode_window", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(decode_window)), METH_FASTCALL,
     "decode_window(stream, out, start, stop, channels, threads[, header, tail, size, base]) -> out"},
    {"encode2", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(encode2)), METH_VARARGS | METH_KEYWORDS,
     "encode2(samples, *, scale=11, method='cdf97', threads=None) -> bytes"},
    {"encode_within", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(encode_within)),
     METH_VARARGS | METH_KEYWORDS,
     "encode_within(samples, *, tolerance=None, rms_tolerance=None, mode='small', method='cdf97', levels=0, "
     "threads=None) -> "
     "(bytes, max_error, rms_error, trials)"},
    {"encode_tuned", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(encode_tuned)), METH_FASTCALL,
     "encode_tuned(samples, method, scale, cutoff, coder, rounding, zero_below, levels, context_width, bound, "
     "passes, threads, assemble) -> (bytes or None, max_error, rms_error, passes)"},
    {"header", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(header)), METH_FASTCALL,
     "header(stream) -> dict"},
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(encode)), METH_FASTCALL,
     "encode(samples, method, scale, cutoff, coder, threads) -> bytes"},
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(decode)), METH_FASTCALL,
     "decode(stream, out, threads) -> numpy.ndarray"},
    {nullptr, nullptr, 0, nullptr},
};

// The format's constants the package's Python code needs.
int module_exec(PyObject* module) {
  if (PyModule_AddIntConstant(module, "HEADER_SIZE", static_cast<long>(kHeaderSize)) < 0) return -1;
  if (PyModule_AddIntConstant(module, "HEADER_SIZE2", static_cast<long>(kHeaderSize2)) < 0) return -1;
  if (PyModule_AddIntConstant(module, "FRAMED_HEADER_SIZE", static_cast<long>(kFramedHeaderSize)) < 0) return -1;
  if (PyModule_AddIntConstant(module, "FOOTER_SIZE", static_cast<long>(kFooterSize)) < 0) return -1;
  if (PyModule_AddIntConstant(module, "DEFAULT_FRAME_SIZE", static_cast<long>(kDefaultFrameSize)) < 0) return -1;
  if (PyModule_AddIntConstant(module, "MIN_FRAME_SIZE", static_cast<long>(kMinFrameSize)) < 0) return -1;
  if (PyModule_AddIntConstant(module, "MIN_SCALE", static_cast<long>(kMinScale)) < 0) return -1;
  return PyModule_AddIntConstant(module, "MAX_SCALE", static_cast<long>(kMaxScale));
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_engine_ext", "The GIL-free codec engine behind tolvarine._engine.", 0, methods,
    slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace tolvarine::py

PyMODINIT_FUNC PyInit__engine_ext(void) { return PyModuleDef_Init(&tolvarine::py::module_def); }
