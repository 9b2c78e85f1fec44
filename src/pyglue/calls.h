// Calls into Python from C++ code that may run on a daemon thread.
//
// A call into Python may give the GIL up and take it back at any point (the
// eval loop, blocking calls), and that is where CPython ends a daemon thread
// of an exiting interpreter (safe_ref.h). Which helper to use:
//   - pybind11 code calls through `call` and `call_method`: they run the call
//     under exit_safe, so the thread is parked right where the unwind would
//     start, as a thread stopped in CPython's own C frames would be, and the
//     C++ frames above (holding py::objects) are never unwound. `capture`
//     keeps handling that calls into Python out of a C++ handler.
//   - C API code, whose frames hold only SafeRefs and which Python enters as
//     plain C functions, calls through capi::call and capi::call_method
//     (arguments borrowed, the result a SafeRef, a failed call thrown as
//     PyErrorSet): there the unwind may pass, since nothing it crosses gives
//     up a reference without the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "pyglue/errors.h"
#include "pyglue/names.h"
#include "pyglue/objects.h"
#include "pyglue/safe_ref.h"

namespace vp::glue {

namespace py = pybind11;

// Runs `f` and hands back what it threw (a Python error or a C++ failure),
// so that handling that calls into Python runs outside a C++ handler: an
// exit unwind that starts while a handler is active cannot be caught.
template <class F>
std::exception_ptr capture(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (py::error_already_set&) {
    return std::current_exception();
  } catch (const std::exception&) {
    return std::current_exception();
  }
  return nullptr;
}

// fn(*args, **kwargs); an error of the call is thrown as error_already_set.
inline py::object call(const py::handle& fn, const py::handle& args = py::tuple(),
                       const py::handle& kwargs = py::handle()) {
  PyObject* kw = kwargs && PyDict_GET_SIZE(kwargs.ptr()) > 0 ? kwargs.ptr() : nullptr;
  return checked(exit_safe([&] { return PyObject_Call(fn.ptr(), args.ptr(), kw); }));
}

// obj.name(*args, **kwargs).
inline py::object call_method(const py::handle& obj, const char* name,
                              const py::handle& args = py::tuple(),
                              const py::handle& kwargs = py::handle()) {
  return call(obj.attr(name), args, kwargs);
}

// fn(*args, **dict(zip(names, values))) without a keyword dictionary:
// `names` is a tuple of interned keyword names made once, for hot paths:
//   call_kw(fn, {}, VP_ONCE(py::make_tuple(VP_NAME("a"), VP_NAME("b"))), {x, y}).
inline py::object call_kw(const py::handle& fn, std::initializer_list<py::handle> args,
                          const py::handle& names, std::initializer_list<py::handle> values) {
  constexpr std::size_t kMost = 8;
  const std::size_t n = args.size() + values.size();
  if (n > kMost || PyTuple_GET_SIZE(names.ptr()) != static_cast<Py_ssize_t>(values.size())) {
    throw std::invalid_argument("call_kw: argument count");
  }
  PyObject* argv[kMost + 1] = {nullptr};
  std::size_t i = 1;
  for (const py::handle& a : args) argv[i++] = a.ptr();
  for (const py::handle& v : values) argv[i++] = v.ptr();
  return checked(exit_safe([&] {
    return PyObject_Vectorcall(fn.ptr(), argv + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                               names.ptr());
  }));
}

// A keyword-argument dictionary: kwargs({{"wait", py::bool_(true)}}).
inline py::dict kwargs(std::initializer_list<std::pair<const char*, py::object>> items) {
  py::dict d;
  for (const auto& item : items) d[item.first] = item.second;
  return d;
}

// obj.name(*args) by an interned name, the arguments borrowed: a new
// reference, or null with the error pending, for C API code that reports a
// failure by its return value.
template <class... Args>
PyObject* vectorcall_method(PyObject* obj, PyObject* name, Args... args) {
  PyObject* argv[] = {obj, static_cast<PyObject*>(args)...};
  return PyObject_VectorcallMethod(name, argv,
                                   (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

namespace capi {

// (name, value) pairs, the values borrowed.
using Keywords = std::initializer_list<std::pair<const char*, PyObject*>>;

// A dict of the given entries: kwargs({{"timeout", seconds}}).
SafeRef kwargs(Keywords entries);

// f(*args), the arguments borrowed.
template <class... Args>
SafeRef call(PyObject* f, Args... args) {
  PyObject* argv[] = {nullptr, static_cast<PyObject*>(args)...};
  return checked(
      PyObject_Vectorcall(f, argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// f(*args, **keywords), everything borrowed: call(f, {a}, {{"key", v}}).
SafeRef call(PyObject* f, std::initializer_list<PyObject*> args, Keywords keywords);

// obj.name(*args), the arguments borrowed.
template <class... Args>
SafeRef call_method(PyObject* obj, PyObject* name, Args... args) {
  return checked(vectorcall_method(obj, name, args...));
}

}  // namespace capi

}  // namespace vp::glue

// obj.name(*args) from C API code, by an interned name.
#define VP_CALL_METHOD(obj, name, ...) \
  ::vp::glue::capi::call_method((obj), VP_NAME(name).ptr(), ##__VA_ARGS__)
