// Names and objects made once per process for hot paths.
//
// A lookup by a C string (`obj.attr("name")`, PyObject_GetAttrString) builds
// and hashes a new str each time; an interned name made once is compared by
// identity in the dictionaries it meets.
#pragma once

#include <pybind11/pybind11.h>

namespace vp::glue {

// A new reference to the interned str `text`; throws on failure.
inline PyObject* intern(const char* text) {
  PyObject* name = PyUnicode_InternFromString(text);
  if (name == nullptr) throw pybind11::error_already_set();
  return name;
}

// The interned str of `text`, borrowed: made on the first call with that
// text and kept for the process. For helpers that take a name as a C string
// on hot paths; a literal is found by its address, any other text by its
// characters. Every distinct text is kept, so it is for the code's own
// names, not for names that come with data. Needs the GIL; throws on failure.
PyObject* cached_name(const char* text);

}  // namespace vp::glue

namespace vp::glue::detail {

// Keeps `made` (a new reference) in `slot`, unless another thread filled the
// slot first: then `made` is dropped. Returns what the slot holds.
inline PyObject* keep_first(PyObject*& slot, PyObject* made) {
  if (slot == nullptr) {
    slot = made;
  } else {
    Py_DECREF(made);
  }
  return slot;
}

}  // namespace vp::glue::detail

// Both are kept in plain statics set under the GIL rather than in C++
// guarded statics: making the value may call into Python, which can let
// another thread run, and a second thread would then wait on the guard with
// the GIL held. At worst two threads make the value and one copy is dropped.

// The interned str of a literal, made on first use and kept for the process
// (leaked on purpose: it is never freed at interpreter exit either).
#define VP_NAME(text)                                                                            \
  ([]() -> ::pybind11::handle {                                                                  \
    static PyObject* vp_name_ = nullptr;                                                         \
    if (vp_name_ == nullptr) ::vp::glue::detail::keep_first(vp_name_, ::vp::glue::intern(text)); \
    return ::pybind11::handle(vp_name_);                                                         \
  }())

// The value of `expr` (a py::object), made on first use and kept for the
// process. Only for what never changes once made: imported modules, the
// functions of standard modules and the constants of the API's modules.
#define VP_ONCE(expr)                                                                     \
  ([&]() -> ::pybind11::handle {                                                          \
    static PyObject* vp_once_ = nullptr;                                                  \
    if (vp_once_ == nullptr) {                                                            \
      ::vp::glue::detail::keep_first(vp_once_, ::pybind11::object(expr).release().ptr()); \
    }                                                                                     \
    return ::pybind11::handle(vp_once_);                                                  \
  }())
