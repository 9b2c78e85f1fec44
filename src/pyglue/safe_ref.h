// Owned Python references for code that runs on daemon threads.
//
// When the interpreter finalises, a daemon thread that takes the GIL back (at
// the end of any blocking call, or when the eval loop hands the GIL over) is
// ended by a forced unwind that runs the destructors of the C++ frames on its
// stack without the GIL. pybind11's wrappers (py::object, the temporaries of
// its attribute and call expressions, the argument loaders of its functions)
// give up their references in their destructors whatever the GIL state, and
// doing that while the main thread tears the interpreter down corrupts it.
//
// So code that runs on a daemon thread across Python calls calls Python
// through the C API and keeps its references in `SafeRef`, which releases a
// reference only while the calling thread holds the GIL and otherwise leaks
// it (the process is exiting). Functions that such a thread enters from
// Python are plain C functions (PyMethodDef), not pybind11 functions.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace vp::glue {

namespace py = pybind11;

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
    if (p_ != nullptr && PyGILState_Check()) Py_DECREF(p_);
    p_ = nullptr;
  }

 private:
  PyObject* p_ = nullptr;
};

// A py::object over a reference that a SafeRef keeps, for helpers that take
// `const py::object&`; like SafeRef it gives its own reference up only while
// the GIL is held.
class ObjectArg {
 public:
  explicit ObjectArg(PyObject* p) : obj_(py::reinterpret_borrow<py::object>(p)) {}
  ~ObjectArg() {
    if (!PyGILState_Check()) obj_.release();
  }
  ObjectArg(const ObjectArg&) = delete;
  ObjectArg& operator=(const ObjectArg&) = delete;
  const py::object& get() const { return obj_; }

 private:
  py::object obj_;
};

}  // namespace vp::glue
