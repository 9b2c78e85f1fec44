#include "pyglue/locks.h"

#include <chrono>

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
  if (!held_ || !PyGILState_Check()) return;
  SafeRef pending = take_error();
  if (!release()) PyErr_WriteUnraisable(lock_.get());
  restore_error(std::move(pending));
}

namespace {

// lock.acquire(*args) by the interned name, the arguments borrowed; null
// with the error pending.
PyObject* call_acquire(PyObject* lock, PyObject* blocking = nullptr, PyObject* timeout = nullptr) {
  PyObject* argv[] = {lock, blocking, timeout};
  const std::size_t argc = blocking == nullptr ? 1 : timeout == nullptr ? 2 : 3;
  return PyObject_VectorcallMethod(VP_NAME("acquire").ptr(), argv,
                                   argc | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// 1 when `got` (a new reference, or null) says the lock was taken, 0 when
// not, -1 with the error pending.
int taken(PyObject* got) {
  SafeRef result = steal(got);
  return result ? PyObject_IsTrue(result.get()) : -1;
}

}  // namespace

bool HeldLock::acquire() {
  if (!lock_) return false;
  // An uncontended lock is taken at once, without a wait to set up.
  const int at_once = taken(call_acquire(lock_.get(), Py_False));
  if (at_once != 0) {
    held_ = at_once == 1;
    return held_;
  }
  if (!on_main_thread()) {
    held_ = taken(call_acquire(lock_.get())) == 1;
    return held_;
  }
  static PyObject* slice = nullptr;
  if (slice == nullptr) {
    PyObject* made = PyFloat_FromDouble(std::chrono::duration<double>(kSignalSlice).count());
    if (made == nullptr) return false;
    detail::keep_first(slice, made);
  }
  for (;;) {
    const int got = taken(call_acquire(lock_.get(), Py_True, slice));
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
  PyObject* argv[] = {lock_.get()};
  SafeRef done = steal(PyObject_VectorcallMethod(VP_NAME("release").ptr(), argv,
                                                 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  return static_cast<bool>(done);
}

PyLockGuard::PyLockGuard(const py::handle& lock) : held_(SafeRef::borrow(lock.ptr())) {
  if (!held_.acquire()) throw py::error_already_set();
}

}  // namespace vp::glue
