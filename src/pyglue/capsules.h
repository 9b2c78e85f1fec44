// C++ state kept on a Python object: a value of any C++ type in a capsule
// that owns it (and destroys it with the capsule, under the GIL). Made for
// attributes such as `_core`, that hold what Python does not see. The name
// is checked on every read, so that a capsule of another kind is refused.
//
// The value lives on the heap inside the capsule; a value that more than the
// capsule must keep alive (a thread that may outlive the object) is a
// std::shared_ptr, copied out by the reader.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "pyglue/errors.h"
#include "pyglue/safe_ref.h"

namespace vp::glue {

namespace py = pybind11;

namespace detail {

// A new capsule owning `value`, or null with the error pending. `name` must
// live as long as the process (a string literal).
template <class T>
PyObject* new_capsule(T value, const char* name) {
  T* held = new T(std::move(value));
  PyObject* capsule = PyCapsule_New(held, name, [](PyObject* self) {
    delete static_cast<T*>(PyCapsule_GetPointer(self, PyCapsule_GetName(self)));
  });
  if (capsule == nullptr) delete held;
  return capsule;
}

template <class T>
T* capsule_pointer(PyObject* capsule, const char* name) {
  return static_cast<T*>(PyCapsule_GetPointer(capsule, name));
}

}  // namespace detail

// A capsule named `name` owning `value`.
template <class T>
py::object capsule_of(T value, const char* name) {
  PyObject* capsule = detail::new_capsule(std::move(value), name);
  if (capsule == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(capsule);
}

// The value a capsule named `name` owns; a ValueError for anything else.
template <class T>
T& capsule_value(const py::handle& capsule, const char* name) {
  T* value = detail::capsule_pointer<T>(capsule.ptr(), name);
  if (value == nullptr) throw py::error_already_set();
  return *value;
}

namespace capi {

// The same for C API code (objects.h): failures throw PyErrorSet.
template <class T>
SafeRef capsule_of(T value, const char* name) {
  PyObject* capsule = detail::new_capsule(std::move(value), name);
  if (capsule == nullptr) throw PyErrorSet{};
  return SafeRef::steal(capsule);
}

template <class T>
T& capsule_value(PyObject* capsule, const char* name) {
  T* value = detail::capsule_pointer<T>(capsule, name);
  if (value == nullptr) throw PyErrorSet{};
  return *value;
}

}  // namespace capi

}  // namespace vp::glue
