#include "pyglue/locks.h"

#include <chrono>

#include "pyglue/calls.h"
#include "pyglue/gil.h"
#include "pyglue/names.h"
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
  if (!held_ || !holds_gil()) return;
  SafeRef pending = take_error();
  if (!release()) PyErr_WriteUnraisable(lock_.get());
  restore_error(std::move(pending));
}

namespace {

// 1 when `got` (a new reference, or null) says the lock was taken, 0 when
// not, -1 with the error pending.
int taken(PyObject* got) {
  SafeRef result = steal(got);
  return result ? PyObject_IsTrue(result.get()) : -1;
}

PyObject* acquire_name() { return VP_NAME("acquire").ptr(); }

}  // namespace

bool HeldLock::acquire() {
  if (!lock_) return false;
  // An uncontended lock is taken at once, without a wait to set up.
  const int at_once = taken(vectorcall_method(lock_.get(), acquire_name(), Py_False));
  if (at_once != 0) {
    held_ = at_once == 1;
    return held_;
  }
  if (!on_main_thread()) {
    held_ = taken(vectorcall_method(lock_.get(), acquire_name())) == 1;
    return held_;
  }
  SafeRef slice = steal(PyFloat_FromDouble(std::chrono::duration<double>(kSignalSlice).count()));
  if (!slice) return false;
  for (;;) {
    const int got = taken(vectorcall_method(lock_.get(), acquire_name(), Py_True, slice.get()));
    if (got < 0) return false;
    if (got == 1) {
      held_ = true;
      return true;
    }
    if (PyErr_CheckSignals() != 0) return false;
  }
}

bool HeldLock::release() {
  held_ = false;
  SafeRef done = steal(vectorcall_method(lock_.get(), VP_NAME("release").ptr()));
  return static_cast<bool>(done);
}

PyLockGuard::PyLockGuard(const py::handle& lock) : held_(SafeRef::borrow(lock.ptr())) {
  if (!held_.acquire()) throw py::error_already_set();
}

}  // namespace vp::glue
