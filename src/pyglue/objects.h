// Small operations on Python objects, spelled once for the whole package.
//
// Each comes in the form for pybind11 code (vp::glue: py::handle in,
// py::object out, a failed call thrown as py::error_already_set) and, where
// C API code needs it, in the form for C API code that holds its references
// in SafeRef (vp::glue::capi: PyObject* in, SafeRef out, a failed call thrown
// as PyErrorSet with its error left pending; see safe_ref.h for which code
// is written which way).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "pyglue/errors.h"
#include "pyglue/names.h"
#include "pyglue/safe_ref.h"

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

// obj.<name> with `name` a str (VP_NAME), without an accessor object: for
// hot paths that read many attributes.
inline py::object get(const py::handle& obj, const py::handle& name) {
  return checked(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

// float(value) as arithmetic sees it (floats, ints, __float__, __index__).
inline double to_double(const py::handle& value) {
  const double result = PyFloat_AsDouble(value.ptr());
  if (result == -1.0 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  return result;
}

namespace capi {

// The new reference that a C API call returned, owned; null throws.
inline SafeRef checked(PyObject* result) {
  if (result == nullptr) throw PyErrorSet{};
  return SafeRef::steal(result);
}

// A C API status: a negative one throws; any other is returned.
inline int check(int status) {
  if (status < 0) throw PyErrorSet{};
  return status;
}

inline bool truthy(PyObject* value) { return check(PyObject_IsTrue(value)) == 1; }

inline bool is_instance(PyObject* value, PyObject* type) {
  return check(PyObject_IsInstance(value, type)) == 1;
}

inline SafeRef attr(PyObject* obj, PyObject* name) { return checked(PyObject_GetAttr(obj, name)); }
inline void set_attr(PyObject* obj, PyObject* name, PyObject* value) {
  check(PyObject_SetAttr(obj, name, value));
}

// A tuple of the given items (borrowed).
SafeRef tuple(std::initializer_list<PyObject*> items);

SafeRef str(std::string_view utf8);
SafeRef integer(std::int64_t value);
SafeRef real(double value);
inline SafeRef boolean(bool value) { return SafeRef::borrow(value ? Py_True : Py_False); }
inline SafeRef none() { return SafeRef::borrow(Py_None); }

double to_double(PyObject* value);
// An integer (anything with __index__) that fits 64 bits.
std::int64_t to_int64(PyObject* value);
// str(value) as UTF-8.
std::string to_utf8(PyObject* value);

SafeRef import(const char* module);

}  // namespace capi

}  // namespace vp::glue

// An attribute read and write of C API code, by an interned name.
#define VP_GETATTR(obj, name) ::vp::glue::capi::attr((obj), VP_NAME(name).ptr())
#define VP_SETATTR(obj, name, value) ::vp::glue::capi::set_attr((obj), VP_NAME(name).ptr(), (value))
