// Daemon threads at interpreter exit: the package's one rule, and its tools.
//
// While the interpreter finalises, CPython (3.11 to 3.13) ends a daemon
// thread at its next attempt to take the GIL. With glibc that is a forced
// unwind of the thread's stack, which runs the destructors of its C++ frames
// without the GIL while the main thread tears the interpreter down: a Python
// reference given up then (a pybind11 object, the argument loaders of a
// pybind11 function) corrupts the interpreter, and an unwind that meets a
// noexcept frame, or a handler that does not rethrow it, aborts the process.
//
// The rule, for C++ that can run on a daemon thread (the package's own, gRPC's
// threads and the host's):
//   - No frame that holds a Python reference is unwound. Where the code takes
//     the GIL back itself, it parks the thread for good instead of letting it
//     be unwound, as CPython 3.14 does: GilRelease (gil.h) for a blocking
//     section, exit_safe for a call into the C API that may run Python code
//     (and so give the GIL up and take it back). The frames above a park may
//     hold anything; what exit_safe runs owns no reference of its own.
//   - Where a call into Python is not made through exit_safe, every frame the
//     unwind would cross holds its references in SafeRef, which gives a
//     reference up only while the GIL is held and leaks it otherwise (the
//     process is ending), and the function Python calls is a plain C
//     function, not a pybind11 one.
//   - Nothing catches the unwind without throwing it on.
//
// Code that follows it is written in one of two forms, each with its own
// helpers in this directory:
//   - pybind11 code (py::object, failures thrown as py::error_already_set)
//     whose calls into Python go through exit_safe: `call` and `call_method`
//     of calls.h, GilRelease for waits;
//   - C API code: plain C functions whose references are SafeRefs. It either
//     reports a failed call by its own result (null, -1) as the C API does,
//     or uses the helpers of namespace vp::glue::capi (objects.h, calls.h,
//     errors.h and the others), which throw PyErrorSet with the error left
//     pending and are turned back into a null result by capi::entry.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

namespace vp::glue {

namespace py = pybind11;

// Stops the calling thread for good, without unwinding it.
[[noreturn]] inline void park_for_good() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Inside a `catch (...)` handler: whether the exception being handled is that
// forced unwind. glibc's thread unwind is a foreign exception, not a C++ one:
// it has no C++ object (a handler that names abi::__forced_unwind binds a
// reference to null, undefined behaviour that UBSan reports), and
// std::current_exception() gives an empty pointer for it and only for it.
inline bool handling_forced_unwind() { return !std::current_exception(); }

// Runs `f` and returns its result; parks the thread if the interpreter ends
// it during `f`. `f` is a call into the C API and owns no Python reference:
// its own frame is unwound on the way to the park. C++ exceptions of `f`
// pass unchanged.
template <class F>
decltype(auto) exit_safe(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    if (handling_forced_unwind()) park_for_good();
    throw;
  }
}

// Whether the calling thread holds the GIL: callable on any thread, with or
// without a thread state, at every stage of the interpreter's exit.
// PyGILState_Check() is not that: once the interpreter has finalised and
// deleted its thread-state key (the C runtime's exit handlers may still be
// running), it answers yes on every thread, and a daemon thread ended then
// would free what its frames hold with no thread state at all (a fatal
// error). This thread holds the GIL when the thread state that holds it is
// this thread's own; after finalisation no thread state is this thread's.
inline bool holds_gil() {
#if PY_VERSION_HEX >= 0x030D0000
  PyThreadState* current = PyThreadState_GetUnchecked();
#else
  PyThreadState* current = _PyThreadState_UncheckedGet();
#endif
  return current != nullptr && current == PyGILState_GetThisThreadState();
}

// An owned reference that is safe to unwind through (see above).
class SafeRef {
 public:
  SafeRef() = default;
  // Takes over a new reference (null allowed: a failed C API call).
  static SafeRef steal(PyObject* p) {
    SafeRef r;
    r.p_ = p;
    return r;
  }
  static SafeRef borrow(PyObject* p) {
    Py_XINCREF(p);
    return steal(p);
  }
  ~SafeRef() { reset(); }
  SafeRef(SafeRef&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  SafeRef& operator=(SafeRef&& other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  SafeRef(const SafeRef&) = delete;
  SafeRef& operator=(const SafeRef&) = delete;

  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference over to the caller.
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  void reset() {
    if (p_ != nullptr && holds_gil()) Py_DECREF(p_);
    p_ = nullptr;
  }

 private:
  PyObject* p_ = nullptr;
};

// SafeRef::steal(p), for C API code that makes many references.
inline SafeRef steal(PyObject* p) { return SafeRef::steal(p); }

// The pending error as one exception value with its traceback attached, and
// no error pending any more; empty when none was pending.
SafeRef take_error();

// Makes an error taken by take_error() the pending error again (nothing
// when it is empty).
void restore_error(SafeRef error);

}  // namespace vp::glue
