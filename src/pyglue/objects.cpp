/*
 * Makes and converts Python values for C API code: new references go straight into a SafeRef, and
 * a failed call throws PyErrorSet with its Python error left pending.
 */
#include "pyglue/objects.h"

namespace vp::glue::capi {

SafeRef tuple(std::initializer_list<PyObject*> items) {
  SafeRef t = checked(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyObject* item : items) {
    // PyTuple_SET_ITEM takes over a reference and the items are borrowed, so each needs one more
    // first.
    Py_INCREF(item);
    PyTuple_SET_ITEM(t.get(), i++, item);
  }
  return t;
}

SafeRef str(std::string_view utf8) {
  return checked(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}

SafeRef integer(std::int64_t value) { return checked(PyLong_FromLongLong(value)); }

SafeRef real(double value) { return checked(PyFloat_FromDouble(value)); }

double to_double(PyObject* value) {
  const double result = PyFloat_AsDouble(value);
  // -1.0 is also a valid value; only a pending error makes it a failure.
  if (result == -1.0 && PyErr_Occurred() != nullptr) throw PyErrorSet{};
  return result;
}

std::int64_t to_int64(PyObject* value) {
  SafeRef index = checked(PyNumber_Index(value));
  const long long result = PyLong_AsLongLong(index.get());
  if (result == -1 && PyErr_Occurred() != nullptr) throw PyErrorSet{};
  return result;
}

std::string to_utf8(PyObject* value) {
  SafeRef text = checked(PyObject_Str(value));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (data == nullptr) throw PyErrorSet{};
  // Copied while `text` still owns the buffer; the explicit size keeps embedded null characters.
  return std::string(data, static_cast<std::size_t>(size));
}

SafeRef import(const char* module) { return checked(PyImport_ImportModule(module)); }

}  // namespace vp::glue::capi
