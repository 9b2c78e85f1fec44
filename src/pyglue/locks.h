// Python locks (threading.Lock and the like) held from C++.
//
// Waiting for one gives the GIL up (the lock's own acquire does) and, on the
// main thread, wakes in slices to run signal handlers whatever the platform
// (a plain acquire is not interruptible on Windows); an error a handler
// raises ends the wait without the lock. Both guards call Python through the
// C API and hold the lock in a SafeRef, so they may run on daemon threads
// (safe_ref.h).
#pragma once

#include <pybind11/pybind11.h>

#include "pyglue/safe_ref.h"

namespace vp::glue {

namespace py = pybind11;

// A new threading.Lock.
py::object new_lock();

namespace capi {

// A new threading.Lock, for C API code (objects.h): a failure throws
// PyErrorSet.
SafeRef new_lock();

}  // namespace capi

// For C API code: acquire() and release() return false with the error
// pending (C API code that throws PyErrorSet throws it then). A lock still
// held at the end of the scope is released there, and an error pending then
// survives it.
class HeldLock {
 public:
  // `lock` may be empty with an error pending (a failed lookup): acquire()
  // then fails.
  explicit HeldLock(SafeRef lock) : lock_(std::move(lock)) {}
  ~HeldLock();
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  bool acquire();
  bool release();

 private:
  SafeRef lock_;
  bool held_ = false;
};

// For pybind11 code: holds the lock from construction to the end of the
// scope; a failure to acquire it is thrown.
class PyLockGuard {
 public:
  explicit PyLockGuard(const py::handle& lock);
  PyLockGuard(const PyLockGuard&) = delete;
  PyLockGuard& operator=(const PyLockGuard&) = delete;

 private:
  HeldLock held_;
};

}  // namespace vp::glue
