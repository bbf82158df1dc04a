// The few NumPy C-API entry points the module uses, taken at run time from
// the _ARRAY_API capsule so that one build serves NumPy 1.x and 2.x. No NumPy
// header is needed: the table's slot numbers and the array object's leading
// fields are stable across those versions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <vector>

#include "src/common/samples.hpp"

namespace tolvarine::py {

constexpr int kNpyFloat = 11;
constexpr int kNpyDouble = 12;
constexpr int kArrayCContiguous = 0x0001;
constexpr int kArrayFContiguous = 0x0002;
constexpr int kArrayAligned = 0x0100;
constexpr int kArrayWriteable = 0x0400;

// The leading fields of NumPy's array object.
struct ArrayFields {
  PyObject_HEAD
  char* data;
  int nd;
  Py_ssize_t* dimensions;
  Py_ssize_t* strides;
  PyObject* base;
  PyObject* descr;
  int flags;
};

struct NumpyApi {
  PyTypeObject* array_type;
  PyObject* (*descr_from_type)(int type_num);
  unsigned char (*equiv_types)(PyObject* a, PyObject* b);
  PyObject* (*new_from_descr)(PyTypeObject* subtype, PyObject* descr, int nd, const Py_ssize_t* dims,
                              const Py_ssize_t* strides, void* data, int flags, PyObject* obj);
  int (*set_base_object)(PyObject* array, PyObject* base);
};

// The table, imported on first use (thread-safe); null with an exception set
// when NumPy cannot be imported.
const NumpyApi* numpy_api();

// True when `array` (a NumPy array) has the dtype of `type_num`: the very
// descriptor or one NumPy counts as equivalent. -1 with an exception set on failure.
int has_dtype(const NumpyApi& api, PyObject* array, int type_num);

// A new 1-D array of the samples' type that adopts them without copying
// (its base object frees them). Null with an exception set on failure.
#define TOLV_ADOPTING(T) PyObject* array_adopting(std::vector<T>&& samples);
TOLV_EACH_SAMPLE(TOLV_ADOPTING)
#undef TOLV_ADOPTING

}  // namespace tolvarine::py
