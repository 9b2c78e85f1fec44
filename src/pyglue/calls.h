// Calls into Python from C++ code that may run on a daemon thread.
//
// While the interpreter finalises, CPython ends a daemon thread that tries to
// take the GIL back; with glibc that is a forced unwind, which would run the
// destructors of the Python references held in every C++ frame above, without
// the GIL, while the main thread tears the interpreter down. A call into
// Python may give the GIL up and take it back at any point (the eval loop,
// blocking calls), so such calls go through `call`, which catches the unwind
// right where it starts and parks the thread, as a thread stopped in
// CPython's own C frames would be, before any C++ frame is unwound.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <initializer_list>
#include <utility>

#include "pyglue/gil.h"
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
inline py::object call(py::handle fn, const py::tuple& args = py::tuple(),
                       const py::dict& kwargs = py::dict()) {
  PyObject* kw = PyDict_GET_SIZE(kwargs.ptr()) > 0 ? kwargs.ptr() : nullptr;
  PyObject* result = exit_safe([&] { return PyObject_Call(fn.ptr(), args.ptr(), kw); });
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// obj.name(*args, **kwargs).
inline py::object call_method(py::handle obj, const char* name, const py::tuple& args = py::tuple(),
                              const py::dict& kwargs = py::dict()) {
  return call(obj.attr(name), args, kwargs);
}

// A keyword-argument dictionary: kwargs({{"wait", py::bool_(true)}}).
inline py::dict kwargs(std::initializer_list<std::pair<const char*, py::object>> items) {
  py::dict d;
  for (const auto& item : items) d[item.first] = item.second;
  return d;
}

}  // namespace vp::glue
