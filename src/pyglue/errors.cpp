#include "pyglue/errors.h"

namespace vp::glue {

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

void raise(const py::handle& type, const std::string& message) {
  // Raise an instance of exactly this class: pybind11 mis-handles a built-in
  // error that was set under a base class of its real type.
  py::object exc = type(message);
  PyErr_SetObject(type.ptr(), exc.ptr());
  throw py::error_already_set();
}

py::object exception_with_traceback(const py::error_already_set& error) {
  const py::object& value = error.value();
  const py::object& trace = error.trace();
  if (value && trace && PyTraceBack_Check(trace.ptr()) && PyExceptionInstance_Check(value.ptr())) {
    PyException_SetTraceback(value.ptr(), trace.ptr());
  }
  return value;
}

}  // namespace vp::glue
