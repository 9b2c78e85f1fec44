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

}  // namespace vp::glue
