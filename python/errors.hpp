// Codec errors as Python exceptions, for both extension modules.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "src/common/error.hpp"

namespace tolvarine::py {

// Sets ValueError with the error's display text; returns null for the caller to return.
inline PyObject* raise_codec_error(const TolvarineError& error) {
  const std::string text = error.to_string();
  PyObject* msg = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (msg) {
    PyErr_SetObject(PyExc_ValueError, msg);
    Py_DECREF(msg);
  }
  return nullptr;
}

}  // namespace tolvarine::py
