// The extension module: its definition, exec slot and the two entry functions.
// It converts between Python objects and the codec core; no codec logic here.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <vector>

#include "python/errors.hpp"
#include "python/numpy_access.hpp"
#include "python/options.hpp"
#include "src/v1/compressor.hpp"
#include "src/v1/decompressor.hpp"

namespace tolvarine::py {
namespace {

// Binds fast-call arguments to parameters by position and keyword, with the
// interpreter's usual messages. `out` receives borrowed references (null for
// parameters not given).
bool bind_arguments(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    const char* const* names, Py_ssize_t nparams, Py_ssize_t nrequired,
                    PyObject** out) {
  // The count is checked before anything is copied, because out has room for exactly nparams
  // entries and the next loop fills them from args.
  if (nargs > nparams) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd argument%s (%zd given)", fname, nparams,
                 nparams == 1 ? "" : "s", nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nparams; ++i) out[i] = i < nargs ? args[i] : nullptr;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  // Keyword values follow the positional ones in args, in the order of kwnames. For
  // compress_signal(a, options=o), nargs is 1 and kwnames holds one name, so args[1] is o and goes
  // to out[1].
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t index = -1;
    for (Py_ssize_t i = 0; i < nparams; ++i) {
      if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
        index = i;
        break;
      }
    }
    if (index < 0) {
      PyErr_Format(PyExc_TypeError, "'%S' is an invalid keyword argument for %s()", key, fname);
      return false;
    }
    // A filled slot means the parameter is already bound. compress_signal(a, data=b) stops here
    // with index 0 and reports position 1.
    if (out[index]) {
      PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zd)",
                   fname, names[index], index + 1);
      return false;
    }
    out[index] = args[nargs + k];
  }
  // The required parameters are the first nrequired names. Later slots may stay null, so callers
  // test them before use.
  for (Py_ssize_t i = 0; i < nrequired; ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", fname,
                   names[i], i + 1);
      return false;
    }
  }
  return true;
}

// Copies the buffer into a new bytes object; null with an exception set when Python cannot create
// it.
PyObject* bytes_from(const ByteBuffer& buffer) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.data()),
                                   static_cast<Py_ssize_t>(buffer.size()));
}

// Works in a fixed order: bind, read the options, check the array, compress. Until the Py_INCREF
// only borrowed references are held, so the early exits release nothing; after it, each exit has
// to drop data first.
PyObject* compress_signal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"data", "options"};
  PyObject* bound[2];
  if (!bind_arguments("compress_signal", args, nargs, kwnames, names, 2, 1, bound)) return nullptr;
  PyObject* data = bound[0];
  PyObject* options = bound[1];

  CompressionConfig config;  // Cdf97, 11, Low, Auto
  if (options && options != Py_None) {
    PyTypeObject* type = options_type();
    if (!type) return nullptr;
    // options_config reads the record through a plain cast, so an object of another class must be
    // turned away before that call.
    if (!PyObject_TypeCheck(options, type)) {
      PyErr_Format(PyExc_TypeError,
                   "compress_signal() argument 'options' must be TolvrCompressionOptions or None, not %.200s",
                   Py_TYPE(options)->tp_name);
      return nullptr;
    }
    config = options_config(options);
  }

  const NumpyApi* np = numpy_api();
  if (!np) return nullptr;
  bool is_float32 = false;
  bool is_float64 = false;
  // The class test has to come first, since nd and descr are read by casting to ArrayFields.
  // has_dtype has three outcomes: on -1 an exception is already set, and it must reach the caller
  // instead of the ValueError below.
  if (PyObject_TypeCheck(data, np->array_type) && reinterpret_cast<ArrayFields*>(data)->nd == 1) {
    const int f32 = has_dtype(*np, data, kNpyFloat);
    if (f32 < 0) return nullptr;
    is_float32 = f32 == 1;
    if (!is_float32) {
      const int f64 = has_dtype(*np, data, kNpyDouble);
      if (f64 < 0) return nullptr;
      is_float64 = f64 == 1;
    }
  }
  if (!is_float32 && !is_float64) {
    PyErr_SetString(PyExc_ValueError, "expected a 1-D float32 or float64 NumPy array");
    return nullptr;
  }

  Py_INCREF(data);  // held for the rest of the call
  const ArrayFields* array = reinterpret_cast<ArrayFields*>(data);
  const std::size_t n = static_cast<std::size_t>(array->dimensions[0]);
  // The samples are read as n adjacent values starting at data, so a stepped view such as a[::2]
  // of a longer array is refused. With one dimension either contiguity flag is enough. An empty
  // array has nothing to read and skips the test.
  if (n > 0) {
    const int layout = kArrayCContiguous | kArrayFContiguous;
    if (!(array->flags & kArrayAligned) || !(array->flags & layout) || !array->data) {
      Py_DECREF(data);
      PyErr_SetString(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
      return nullptr;
    }
  }

  Result<ByteBuffer> result;
  if (n == 0) {
    result = compress({}, config);
  } else if (is_float32) {
    result = compress(std::span<const float>(reinterpret_cast<const float*>(array->data), n), config);
  } else {
    // The codec takes float32, so float64 input goes through a temporary copy. The nothrow form
    // turns a failed allocation into a null that can be reported as MemoryError after data is
    // released.
    std::unique_ptr<float[]> converted(new (std::nothrow) float[n]);
    if (!converted) {
      Py_DECREF(data);
      return PyErr_NoMemory();
    }
    const double* src = reinterpret_cast<const double*>(array->data);
    for (std::size_t i = 0; i < n; ++i) converted[i] = static_cast<float>(src[i]);
    result = compress(std::span<const float>(converted.get(), n), config);
  }
  // The result holds its own bytes, so the array can be released before either exit below.
  Py_DECREF(data);
  if (!result) return raise_codec_error(result.error());
  return bytes_from(*result);
}

PyObject* decompress_signal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"data"};
  PyObject* data;
  if (!bind_arguments("decompress_signal", args, nargs, kwnames, names, 1, 1, &data)) return nullptr;
  // Only bytes and its subclasses pass; a bytearray or memoryview raises TypeError. The span below
  // points straight into the object, which the caller's argument keeps alive during the decode.
  if (!PyBytes_Check(data)) {
    PyErr_Format(PyExc_TypeError, "decompress_signal() argument 'data' must be bytes, not %.200s",
                 Py_TYPE(data)->tp_name);
    return nullptr;
  }
  auto result = decompress(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(PyBytes_AsString(data)),
      static_cast<std::size_t>(PyBytes_Size(data))));
  if (!result) return raise_codec_error(result.error());
  return array_adopting(std::move(*result));
}

// The two flags make the interpreter call with four arguments, which is why the pointer is cast
// through a generic function type. The docstring text before the -- line becomes the signature
// Python shows. Function objects keep a pointer to this record, so it must have static lifetime.
PyMethodDef compress_def = {
    "compress_signal", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(compress_signal)),
    METH_FASTCALL | METH_KEYWORDS,
    "compress_signal(data, options=None)\n--\n\nCompress a 1-D float32 **or** float64 NumPy array into "
    "Tolvarine `bytes`.\n\nfloat64 input is downcast to float32 before compression (the codec works "
    "in\nf32 internally and always reconstructs f32 on decompress)."};

PyMethodDef decompress_def = {
    "decompress_signal", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(decompress_signal)),
    METH_FASTCALL | METH_KEYWORDS,
    "decompress_signal(data)\n--\n\nDecompress a Tolvarine bytes object into a 1-D float32 NumPy array."};

// Appends the name to the module's __all__ (made on first use) and sets the attribute.
int add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    // Only a missing attribute leads to a new list; another error from the lookup is passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyList_New(0);
    if (!all) return -1;
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return -1;
    }
  }
  if (!PyList_Check(all)) {
    Py_DECREF(all);
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return -1;
  }
  // The list and the module take their own references, so the caller still owns name and value and
  // releases them itself.
  const int rc = PyList_Append(all, name);
  Py_DECREF(all);
  if (rc < 0) return -1;
  return PyObject_SetAttr(module, name, value);
}

// The module is bound as the function's self and its name becomes the function's __module__. The
// attribute name is read back from the function, so it follows the PyMethodDef.
int add_function(PyObject* module, PyMethodDef* def) {
  PyObject* modname = PyModule_GetNameObject(module);
  if (!modname) return -1;
  PyObject* fn = PyCMethod_New(def, module, modname, nullptr);
  Py_DECREF(modname);
  if (!fn) return -1;
  PyObject* name = PyObject_GetAttrString(fn, "__name__");
  const int rc = name ? add_to_module(module, name, fn) : -1;
  Py_XDECREF(name);
  Py_DECREF(fn);
  return rc;
}

// Fills a freshly created module. The order of the three additions is the order of the names in
// __all__, and the first failure makes the import fail with its exception. The type is borrowed
// from options_type and is not released here.
int module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "expected a module object");
    return -1;
  }
  PyTypeObject* type = options_type();
  if (!type) return -1;
  PyObject* name = PyUnicode_FromString("TolvrCompressionOptions");
  if (!name) return -1;
  const int rc = add_to_module(module, name, reinterpret_cast<PyObject*>(type));
  Py_DECREF(name);
  if (rc < 0) return -1;
  if (add_function(module, &compress_def) < 0) return -1;
  return add_function(module, &decompress_def);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// A state size of 0 means the module keeps no state of its own; the class and the NumPy table are
// held per process elsewhere.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tolvarine", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace tolvarine::py

// Returns the definition, not a module: with multi-phase initialisation the interpreter creates
// the module itself and then runs the exec slot.
PyMODINIT_FUNC PyInit_tolvarine(void) { return PyModuleDef_Init(&tolvarine::py::module_def); }
