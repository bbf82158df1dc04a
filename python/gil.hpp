// Small helpers shared by the extension module's units.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <mutex>

namespace tolvarine::py {

// Locks a process-wide mutex for a one-time initialisation. A thread that
// has to wait gives up the interpreter lock meanwhile, so the thread doing
// the work (which may run Python code, e.g. an import) can finish.
class InitLock {
 public:
  explicit InitLock(std::mutex& m) : m_(m) {
    if (!m_.try_lock()) {
      Py_BEGIN_ALLOW_THREADS
      m_.lock();
      Py_END_ALLOW_THREADS
    }
  }
  ~InitLock() { m_.unlock(); }
  InitLock(const InitLock&) = delete;
  InitLock& operator=(const InitLock&) = delete;

 private:
  std::mutex& m_;
};

}  // namespace tolvarine::py
