// The TolvrCompressionOptions class: four Python values parsed and validated
// into one CompressionConfig.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "src/common/config.hpp"

namespace tolvarine::py {

// The class, created once per process on first need (thread-safe). Borrowed;
// null with an exception set on failure.
PyTypeObject* options_type();

// The record held by an instance of the class.
CompressionConfig options_config(PyObject* options);

}  // namespace tolvarine::py
