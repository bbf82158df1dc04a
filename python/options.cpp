/*
 * Defines the Python class that carries compression options and turns bad arguments into Python
 * exceptions. Construction has two passes: the arguments are first converted in parameter order,
 * then checked against the tables of accepted names and the scale range, so a wrong type in a
 * later parameter is reported before an unknown name in an earlier one. An instance is allocated
 * only once the whole configuration is valid. The class itself is made once under a mutex and kept
 * for the life of the process. Messages that repeat the caller's text pass through an escaping
 * step that consults Python's unicodedata module.
 */
#include "python/options.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "python/gil.hpp"
#include "src/common/error.hpp"
#include "src/common/format.hpp"

namespace tolvarine::py {
namespace {

// Instance layout: the configuration sits by value behind the object header. options_new writes it
// once, and options_config copies it out.
struct OptionsObject {
  PyObject_HEAD
  CompressionConfig config;
};

// Characters that extend a grapheme without being combining marks (Mn, Me).
bool is_other_grapheme_extend(Py_UCS4 c) {
  static constexpr std::pair<Py_UCS4, Py_UCS4> ranges[] = {
      {0x09BE, 0x09BE}, {0x09D7, 0x09D7}, {0x0B3E, 0x0B3E}, {0x0B57, 0x0B57}, {0x0BBE, 0x0BBE},
      {0x0BD7, 0x0BD7}, {0x0CC2, 0x0CC2}, {0x0CD5, 0x0CD6}, {0x0D3E, 0x0D3E}, {0x0D57, 0x0D57},
      {0x0DCF, 0x0DCF}, {0x0DDF, 0x0DDF}, {0x1B35, 0x1B35}, {0x200C, 0x200C}, {0x302E, 0x302F},
      {0xFF9E, 0xFF9F}, {0x1133E, 0x1133E}, {0x11357, 0x11357}, {0x114B0, 0x114B0},
      {0x114BD, 0x114BD}, {0x115AF, 0x115AF}, {0x11930, 0x11930}, {0x1D165, 0x1D165},
      {0x1D16E, 0x1D172}, {0xE0020, 0xE007F}};
  // Both ends of a range belong to it; a single character is written as a range with equal ends.
  for (const auto& [lo, hi] : ranges)
    if (c >= lo && c <= hi) return true;
  return false;
}

// Whether a character is written as \u{hex}: grapheme extenders and the
// control, format, surrogate, private-use, unassigned and separator
// categories, the plain space excepted. Uses the interpreter's Unicode database.
int needs_unicode_escape(PyObject* category_fn, Py_UCS4 c) {
  // The space belongs to category Zs, which the test below escapes, so it has to be let through
  // first. The result is 1 for escape, 0 for plain and -1 with an exception set.
  if (c == 0x20) return 0;
  if (is_other_grapheme_extend(c)) return 1;
  PyObject* ch = PyUnicode_FromOrdinal(static_cast<int>(c));
  if (!ch) return -1;
  PyObject* cat = PyObject_CallOneArg(category_fn, ch);
  Py_DECREF(ch);
  if (!cat) return -1;
  const char* s = PyUnicode_AsUTF8(cat);
  int result = -1;
  if (s) {
    const std::string_view v(s);
    result = v == "Mn" || v == "Me" || v == "Cc" || v == "Cf" || v == "Cs" || v == "Co" ||
             v == "Cn" || v == "Zl" || v == "Zp" || v == "Zs";
  }
  Py_DECREF(cat);
  return result;
}

// Appends one character as UTF-8, in one to four bytes by its size. U+00E9 takes the second
// branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9. Surrogates do not get here, because quoted
// escapes category Cs, so the text stays valid UTF-8.
void append_utf8(std::string& out, Py_UCS4 c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The caller's text as a quoted, escaped string literal for a message.
bool quoted(PyObject* text, std::string& out) {
  PyObject* unicodedata = PyImport_ImportModule("unicodedata");
  if (!unicodedata) return false;
  PyObject* category_fn = PyObject_GetAttrString(unicodedata, "category");
  Py_DECREF(unicodedata);
  if (!category_fn) return false;
  out = "\"";
  const Py_ssize_t n = PyUnicode_GetLength(text);
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  bool ok = true;
  for (Py_ssize_t i = 0; i < n && ok; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    // The continue statements belong to the for loop, so a character with a short escape skips the
    // category lookup.
    switch (c) {
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    const int esc = needs_unicode_escape(category_fn, c);
    if (esc < 0) {
      ok = false;
    } else if (esc) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      append_utf8(out, c);
    }
  }
  Py_DECREF(category_fn);
  out += "\"";
  // On false an exception is set and out holds only part of the text, so it must not be used.
  return ok;
}

// Raises ValueError with the quoted text between the two fragments, for example Unknown method
// "haar" followed by the accepted names. It returns null on every path, so callers can return its
// result directly; if quoting fails, that exception stands instead.
PyObject* unknown_value(const char* before, PyObject* text, const char* after) {
  std::string q;
  if (!quoted(text, q)) return nullptr;
  const std::string message = std::string(before) + q + after;
  PyObject* msg = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (msg) {
    PyErr_SetObject(PyExc_ValueError, msg);
    Py_DECREF(msg);
  }
  return nullptr;
}

// The constant false lets bool functions return the call directly.
bool wrong_type(const char* param, const char* expected, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "TolvrCompressionOptions() argument '%s' must be %s, not %.200s", param,
               expected, Py_TYPE(got)->tp_name);
  return false;
}

// Pass 1 for a text parameter.
bool text_of(const char* param, PyObject* obj, std::string_view& out) {
  if (!PyUnicode_Check(obj)) return wrong_type(param, "str", obj);
  Py_ssize_t size = 0;
  // The view points into the UTF-8 form cached inside the str object, so it is valid only while
  // that object lives; the constructor's arguments keep it alive until options_new returns. A lone
  // surrogate cannot be encoded and fails here.
  const char* s = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!s) return false;
  out = std::string_view(s, static_cast<std::size_t>(size));
  return true;
}

// Linear search for an exact, case-sensitive match. The view's length takes part in the
// comparison, so text with an embedded zero character does not match a shorter name. Without a
// match, out keeps its value.
template <typename Enum, std::size_t N>
bool lookup(std::string_view text, const std::pair<const char*, Enum> (&table)[N], Enum& out) {
  for (const auto& [name, value] : table) {
    if (text == name) {
      out = value;
      return true;
    }
  }
  return false;
}

PyObject* options_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"method", "scale", "cutoff", "coder", nullptr};
  PyObject* method_obj = nullptr;
  PyObject* scale_obj = nullptr;
  PyObject* cutoff_obj = nullptr;
  PyObject* coder_obj = nullptr;
  // The bar makes the four parameters optional, and one that is not given leaves its pointer null.
  // The references are borrowed.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOO:TolvrCompressionOptions",
                                   const_cast<char**>(kwlist), &method_obj, &scale_obj,
                                   &cutoff_obj, &coder_obj))
    return nullptr;

  // Pass 1: conversion, in parameter order.
  std::string_view method = "cdf97", cutoff = "low", coder;
  bool coder_is_auto = true;
  long scale = 11;
  if (method_obj && !text_of("method", method_obj, method)) return nullptr;
  if (scale_obj) {
    scale = PyLong_AsLong(scale_obj);
    // -1 may be a real value, so the pending exception decides. A TypeError is replaced by one
    // that names the parameter; other errors, such as overflow of a long, pass through unchanged.
    if (scale == -1 && PyErr_Occurred()) {
      if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        wrong_type("scale", "int", scale_obj);
      }
      return nullptr;
    }
    if (scale < 0) {
      PyErr_SetString(PyExc_OverflowError, "unsigned byte integer is less than minimum");
      return nullptr;
    }
    // Together with the test for negatives this keeps scale in 0..255, so the narrowing casts in
    // pass 2 cannot change it. A scale of 300 is an OverflowError, whereas one that fits a byte
    // but is outside the supported range becomes a ValueError later.
    if (scale > 255) {
      PyErr_SetString(PyExc_OverflowError, "unsigned byte integer is greater than maximum");
      return nullptr;
    }
  }
  // None is not a default here: for cutoff, as for method, it raises TypeError. Only coder takes
  // None, with the same meaning as leaving it out.
  if (cutoff_obj && !text_of("cutoff", cutoff_obj, cutoff)) return nullptr;
  if (coder_obj && coder_obj != Py_None) {
    if (!PyUnicode_Check(coder_obj)) return wrong_type("coder", "str or None", coder_obj), nullptr;
    if (!text_of("coder", coder_obj, coder)) return nullptr;
    coder_is_auto = false;
  }

  // Pass 2: validation, method, cut-off, scale, coder.
  static constexpr std::pair<const char*, CompressionMethod> kMethods[] = {
      {"cdf53", CompressionMethod::Cdf53}, {"cdf97", CompressionMethod::Cdf97},
      {"db4", CompressionMethod::Db4}, {"sym4", CompressionMethod::Sym4}};
  static constexpr std::pair<const char*, CutoffLevel> kCutoffs[] = {
      {"low", CutoffLevel::Low}, {"medium", CutoffLevel::Medium}, {"high", CutoffLevel::High}};
  static constexpr std::pair<const char*, EntropyCoder> kCoders[] = {
      {"auto", EntropyCoder::Auto}, {"deflate", EntropyCoder::Deflate}, {"arans", EntropyCoder::Arans}};
  CompressionConfig config;
  // method_obj cannot be null on failure, because the default name is in the table and always
  // matches. The same holds for cutoff_obj below, and coder_obj is set whenever coder_is_auto is
  // false.
  if (!lookup(method, kMethods, config.method))
    return unknown_value("Unknown method ", method_obj, ", expected 'cdf97' or 'cdf53' or 'db4' or 'sym4'");
  if (!lookup(cutoff, kCutoffs, config.cutoff))
    return unknown_value("Unknown cutoff level ", cutoff_obj, ", expected 'low' or 'medium' or 'high'");
  if (scale < kMinScale || scale > kMaxScale) {
    const std::string text = TolvarineError::unsupported_scale(static_cast<std::uint8_t>(scale)).to_string();
    PyErr_SetString(PyExc_ValueError, text.c_str());
    return nullptr;
  }
  config.scale = static_cast<std::uint8_t>(scale);
  config.coder = EntropyCoder::Auto;
  if (!coder_is_auto && !lookup(coder, kCoders, config.coder))
    return unknown_value("Unknown coder ", coder_obj, ", expected 'auto', 'deflate', 'arans'");

  // The base allocator gets an empty tuple because object.__new__ rejects extra arguments when a
  // class overrides __new__.
  PyObject* no_args = PyTuple_New(0);
  if (!no_args) return nullptr;
  PyObject* self = PyBaseObject_Type.tp_new(type, no_args, nullptr);
  Py_DECREF(no_args);
  if (!self) return nullptr;
  reinterpret_cast<OptionsObject*>(self)->config = config;
  return self;
}

// An instance of a heap type holds a reference to its type. The type is read before the memory is
// freed and released afterwards, since self cannot be touched once tp_free has run.
void options_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

std::mutex g_type_mutex;
std::atomic<PyTypeObject*> g_type{nullptr};

}  // namespace

PyTypeObject* options_type() {
  // The fast path takes no lock. The second load under the mutex catches a thread that created the
  // class while this one waited, so only one class is ever published.
  if (PyTypeObject* t = g_type.load(std::memory_order_acquire)) return t;
  InitLock lock(g_type_mutex);
  if (PyTypeObject* t = g_type.load(std::memory_order_acquire)) return t;
  static char doc[] = "TolvrCompressionOptions(method=\"cdf97\", scale=11, cutoff=\"low\", coder=None)\n--\n\n";
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(options_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(options_dealloc)},
      {Py_tp_doc, doc},
      {0, nullptr},
  };
  // The part before the dot becomes the class's __module__. Without the base-type flag Python code
  // cannot subclass it.
  static PyType_Spec spec = {"builtins.TolvrCompressionOptions", sizeof(OptionsObject), 0,
                             Py_TPFLAGS_DEFAULT, slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (!type) return nullptr;
  // The reference from PyType_FromSpec stays with g_type and is not released, which is why callers
  // may treat the result as borrowed.
  g_type.store(reinterpret_cast<PyTypeObject*>(type), std::memory_order_release);
  return reinterpret_cast<PyTypeObject*>(type);
}

// Does no type check; the caller must have confirmed the class, as compress_signal does.
CompressionConfig options_config(PyObject* options) {
  return reinterpret_cast<OptionsObject*>(options)->config;
}

}  // namespace tolvarine::py
