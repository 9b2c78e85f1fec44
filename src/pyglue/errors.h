// Raising Python exceptions from C++ and converting C++ failures at the
// boundary of the extension.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vp::glue {

namespace py = pybind11;

// Raises `type(message)` as a Python exception.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// Raises an instance of the given (Python-level) exception class.
[[noreturn]] void raise(const py::handle& type, const std::string& message);

// The exception object of a caught Python error with its traceback attached,
// for logging calls (exc_info=...) made after C++ caught it: sys.exc_info()
// is empty by then.
py::object exception_with_traceback(const py::error_already_set& error);

// Converts whatever `body` throws into the pending Python error and returns
// false; returns true when it completes. For entry points that must hand an
// exception to the interpreter unchanged (module initialisation).
template <class Body>
bool translate_exceptions(Body&& body) {
  try {
    body();
    return true;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return false;
}

}  // namespace vp::glue
