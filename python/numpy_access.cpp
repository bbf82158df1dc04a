/*
 * Reaches NumPy through the function table in its _ARRAY_API capsule and uses it to test array
 * dtypes and to wrap decoded samples as arrays. numpy_api fills one process-wide table under a
 * mutex and publishes a pointer to it, and later calls read only that pointer. array_adopting
 * moves a vector to the heap, hands it to a capsule and makes that capsule the array's base, so
 * the samples live exactly as long as something refers to them.
 */
#include "python/numpy_access.hpp"

#include <new>
#include <type_traits>
#include <vector>

#include <atomic>
#include <mutex>

#include "python/gil.hpp"

namespace tolvarine::py {
namespace {

// Slots of the functions in NumPy's C-API table.
constexpr int kSlotArrayType = 2;
constexpr int kSlotDescrFromType = 45;
constexpr int kSlotNewFromDescr = 94;
constexpr int kSlotEquivTypes = 182;
constexpr int kSlotSetBaseObject = 282;

// The mutex guards the filling of g_numpy_table. g_numpy stays null until the table is complete,
// so a non-null pointer means every field can be read without the lock.
std::mutex g_numpy_mutex;
std::atomic<const NumpyApi*> g_numpy{nullptr};
NumpyApi g_numpy_table;

// numpy._core.multiarray from NumPy 2 on, numpy.core.multiarray before.
PyObject* multiarray_module() {
  PyObject* numpy = PyImport_ImportModule("numpy");
  if (!numpy) return nullptr;
  PyObject* version = PyObject_GetAttrString(numpy, "__version__");
  // Each step runs only if the one before it succeeded, so the first failure leaves its exception
  // set and the rest null. The releases below can then be shared by success and failure.
  PyObject* lib = version ? PyObject_GetAttrString(numpy, "lib") : nullptr;
  PyObject* cls = lib ? PyObject_GetAttrString(lib, "NumpyVersion") : nullptr;
  PyObject* parsed = cls ? PyObject_CallOneArg(cls, version) : nullptr;
  PyObject* major_obj = parsed ? PyObject_GetAttrString(parsed, "major") : nullptr;
  Py_XDECREF(parsed);
  Py_XDECREF(cls);
  Py_XDECREF(lib);
  Py_XDECREF(version);
  Py_DECREF(numpy);
  if (!major_obj) return nullptr;
  const long major = PyLong_AsLong(major_obj);
  Py_DECREF(major_obj);
  // -1 is also a valid long, so only a pending exception marks a failed conversion.
  if (major == -1 && PyErr_Occurred()) return nullptr;
  return PyImport_ImportModule(major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray");
}

}  // namespace

const NumpyApi* numpy_api() {
  if (const NumpyApi* api = g_numpy.load(std::memory_order_acquire)) return api;
  InitLock lock(g_numpy_mutex);
  // Another thread may have filled the table while this one waited for the mutex.
  if (const NumpyApi* api = g_numpy.load(std::memory_order_acquire)) return api;
  PyObject* multiarray = multiarray_module();
  if (!multiarray) return nullptr;
  PyObject* capsule = PyObject_GetAttrString(multiarray, "_ARRAY_API");
  Py_DECREF(multiarray);
  if (!capsule) return nullptr;
  // The name passed must equal the capsule's own, and NumPy creates this capsule without one.
  void** table = static_cast<void**>(PyCapsule_GetPointer(capsule, nullptr));
  if (!table) {
    Py_DECREF(capsule);
    return nullptr;
  }
  // The capsule stays referenced for the life of the process, like the table.
  g_numpy_table.array_type = static_cast<PyTypeObject*>(table[kSlotArrayType]);
  g_numpy_table.descr_from_type =
      reinterpret_cast<decltype(NumpyApi::descr_from_type)>(table[kSlotDescrFromType]);
  g_numpy_table.equiv_types = reinterpret_cast<decltype(NumpyApi::equiv_types)>(table[kSlotEquivTypes]);
  g_numpy_table.new_from_descr =
      reinterpret_cast<decltype(NumpyApi::new_from_descr)>(table[kSlotNewFromDescr]);
  g_numpy_table.set_base_object =
      reinterpret_cast<decltype(NumpyApi::set_base_object)>(table[kSlotSetBaseObject]);
  // The release store comes last, so a thread that loads the pointer also sees the fields written
  // above. A failure before this point stores nothing, and the next call tries again.
  g_numpy.store(&g_numpy_table, std::memory_order_release);
  return &g_numpy_table;
}

int has_dtype(const NumpyApi& api, PyObject* array, int type_num) {
  PyObject* descr = reinterpret_cast<ArrayFields*>(array)->descr;
  PyObject* wanted = api.descr_from_type(type_num);
  if (!wanted) return -1;
  // Comparing pointers settles the usual case without a call, as NumPy shares its built-in
  // descriptors. A byte-swapped float32 is not equivalent and gives 0.
  const int same = descr == wanted || api.equiv_types(descr, wanted);
  Py_DECREF(wanted);
  return same;
}

namespace {
constexpr const char* kSamplesCapsule = "tolvarine.samples";

// Capsule destructor. T must be the type the vector was created with, and the name must match the
// one given to PyCapsule_New, or the pointer is not handed back.
template <typename T>
void free_samples(PyObject* capsule) {
  delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, kSamplesCapsule));
}

// NumPy's type number for each sample type (its C type's, as NumPy numbers them).
template <typename T>
constexpr int type_number() {
  // The last branch goes by the width of long: 8 bytes, as on 64-bit Linux, gives 7, while 4
  // bytes, as on Windows, gives 9.
  if constexpr (std::is_same_v<T, float>) return kNpyFloat;
  else if constexpr (std::is_same_v<T, double>) return kNpyDouble;
  else if constexpr (std::is_same_v<T, std::int8_t>) return 1;    // NPY_BYTE
  else if constexpr (std::is_same_v<T, std::uint8_t>) return 2;   // NPY_UBYTE
  else if constexpr (std::is_same_v<T, std::int16_t>) return 3;   // NPY_SHORT
  else if constexpr (std::is_same_v<T, std::uint16_t>) return 4;  // NPY_USHORT
  else if constexpr (std::is_same_v<T, std::int32_t>) return 5;   // NPY_INT
  else if constexpr (std::is_same_v<T, std::uint32_t>) return 6;  // NPY_UINT
  else return sizeof(long) == 8 ? 7 : 9;                          // NPY_LONG, or NPY_LONGLONG
}

template <typename T>
PyObject* adopting(std::vector<T>&& samples_in) {
  // The array adopts the decoded samples; the capsule, its base, frees them.
  auto* samples = new (std::nothrow) std::vector<T>(std::move(samples_in));
  if (!samples) return PyErr_NoMemory();
  // An empty vector may have no storage, and NumPy allocates its own buffer when given a null
  // pointer. Reserving one element gives it an address to adopt while the size stays 0.
  if (samples->data() == nullptr) {
    try {
      samples->reserve(1);
    } catch (...) {
      delete samples;
      return PyErr_NoMemory();
    }
  }
  // From here on the capsule owns the vector, so later failures only drop the capsule. Before that
  // the vector is deleted by hand.
  PyObject* owner = PyCapsule_New(samples, kSamplesCapsule, free_samples<T>);
  if (!owner) {
    delete samples;
    return nullptr;
  }
  const NumpyApi* np = numpy_api();
  PyObject* descr = np ? np->descr_from_type(type_number<T>()) : nullptr;
  if (!descr) {
    Py_DECREF(owner);
    return nullptr;
  }
  const Py_ssize_t dims[1] = {static_cast<Py_ssize_t>(samples->size())};
  const Py_ssize_t strides[1] = {sizeof(T)};
  // NumPy takes over the reference to descr even when the call fails, so it is not released here.
  PyObject* array = np->new_from_descr(np->array_type, descr, 1, dims, strides, samples->data(),
                                       kArrayWriteable, nullptr);
  if (!array) {
    Py_DECREF(owner);
    return nullptr;
  }
  if (np->set_base_object(array, owner) < 0) {  // steals owner
    Py_DECREF(array);
    return nullptr;
  }
  return array;
}
}  // namespace

#define TOLV_ADOPTING(T) \
  PyObject* array_adopting(std::vector<T>&& samples) { return adopting(std::move(samples)); }
TOLV_EACH_SAMPLE(TOLV_ADOPTING)
#undef TOLV_ADOPTING

}  // namespace tolvarine::py
