#include "pyglue/locks.h"

#include <chrono>

#include "pyglue/gil.h"
#include "pyglue/objects.h"

namespace vp::glue {

namespace {

// threading.Lock(), or null with the error pending.
PyObject* make_lock() {
  SafeRef threading = steal(PyImport_ImportModule("threading"));
  return threading ? PyObject_CallMethod(threading.get(), "Lock", nullptr) : nullptr;
}

}  // namespace

py::object new_lock() { return checked(make_lock()); }

SafeRef capi::new_lock() { return capi::checked(make_lock()); }

HeldLock::~HeldLock() {
  if (!held_ || !PyGILState_Check()) return;
  SafeRef pending = take_error();
  if (!release()) PyErr_WriteUnraisable(lock_.get());
  restore_error(std::move(pending));
}

bool HeldLock::acquire() {
  if (!lock_) return false;
  if (!on_main_thread()) {
    SafeRef done = steal(PyObject_CallMethod(lock_.get(), "acquire", nullptr));
    held_ = static_cast<bool>(done);
    return held_;
  }
  const double slice = std::chrono::duration<double>(kSignalSlice).count();
  for (;;) {
    SafeRef got = steal(PyObject_CallMethod(lock_.get(), "acquire", "Od", Py_True, slice));
    if (!got) return false;
    const int taken = PyObject_IsTrue(got.get());
    if (taken < 0) return false;
    if (taken == 1) {
      held_ = true;
      return true;
    }
    if (PyErr_CheckSignals() != 0) return false;
  }
}

bool HeldLock::release() {
  held_ = false;
  SafeRef done = steal(PyObject_CallMethod(lock_.get(), "release", nullptr));
  return static_cast<bool>(done);
}

PyLockGuard::PyLockGuard(const py::handle& lock) : held_(SafeRef::borrow(lock.ptr())) {
  if (!held_.acquire()) throw py::error_already_set();
}

}  // namespace vp::glue
