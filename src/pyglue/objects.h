// Small operations on Python objects, spelled once for the whole package.
#pragma once

#include <pybind11/pybind11.h>

namespace vp::glue {

namespace py = pybind11;

// `bool(value)`, as `if value:` tests it.
inline bool truthy(const py::handle& value) {
  const int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// isinstance(value, type).
inline bool is_instance(const py::handle& value, const py::handle& type) {
  const int r = PyObject_IsInstance(value.ptr(), type.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The new reference that a C API call returned, owned; a null result (the
// call failed) throws the pending error.
inline py::object checked(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

}  // namespace vp::glue
