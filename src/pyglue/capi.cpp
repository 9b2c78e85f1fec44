/*
 * Wraps C API calls so that each new reference lands in a Ref and a failure travels as PyErrorSet
 * while the Python error stays pending. The conversion and call helpers build on own and check,
 * while take_error and restore_error move a pending error out and back as one object. LockHold
 * ties a Python lock to a scope. The functions at the end turn PyMethodDef entries into objects
 * for modules and class namespaces, switching to pybind11's exception type because their callers
 * hold py::object.
 */
#include "pyglue/capi.h"

namespace vp::glue::capi {

namespace py = pybind11;

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw PyErrorSet{};
}

Ref dict(Keywords entries) {
  Ref d = own(PyDict_New());
  for (const auto& [key, value] : entries) check(PyDict_SetItemString(d.get(), key, value));
  return d;
}

Ref tuple(std::initializer_list<PyObject*> items) {
  Ref t = own(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyObject* item : items) {
    // PyTuple_SET_ITEM takes over a reference without adding one, so the borrowed item needs its
    // own first; otherwise destroying the tuple would give up the caller's reference.
    Py_INCREF(item);
    PyTuple_SET_ITEM(t.get(), i++, item);
  }
  return t;
}

Ref call_kw(PyObject* f, std::initializer_list<PyObject*> args, Keywords keywords) {
  Ref positional = tuple(args);
  Ref named = dict(keywords);
  return own(PyObject_Call(f, positional.get(), named.get()));
}

Ref str(std::string_view utf8) {
  return own(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}

Ref integer(std::int64_t value) { return own(PyLong_FromLongLong(value)); }

Ref real(double value) { return own(PyFloat_FromDouble(value)); }

double to_double(PyObject* obj) {
  const double value = PyFloat_AsDouble(obj);
  // -1.0 is both the failure mark and a valid result, so only a pending error tells them apart:
  // float -1.0 is returned normally.
  if (value == -1.0 && PyErr_Occurred() != nullptr) throw PyErrorSet{};
  return value;
}

std::int64_t to_int64(PyObject* obj) {
  // Going through __index__ refuses floats: 2.0 raises TypeError instead of being truncated, while
  // True gives 1.
  Ref index = own(PyNumber_Index(obj));
  const long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred() != nullptr) throw PyErrorSet{};
  return value;
}

std::string to_utf8(PyObject* obj) {
  Ref text = own(PyObject_Str(obj));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (data == nullptr) throw PyErrorSet{};
  return std::string(data, static_cast<std::size_t>(size));
}

Ref import(const char* module) { return own(PyImport_ImportModule(module)); }

Ref take_error() {
#if PY_VERSION_HEX >= 0x030C0000
  return own(PyErr_GetRaisedException());
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // The traceback has to be attached before its reference is dropped below, since only the value
  // is handed back.
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return own(value);
#endif
}

void restore_error(Ref exception) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception.release());
#else
  PyObject* value = exception.release();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  // PyErr_Restore takes over all three references. Py_TYPE only borrows, hence the increment;
  // PyException_GetTraceback already returns a new reference or null.
  Py_INCREF(type);
  PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

LockHold::LockHold(PyObject* lock) : lock_(lock) { VP_CALL_METHOD(lock_, "acquire"); }

LockHold::~LockHold() {
  if (!PyGILState_Check()) return;  // the forced unwind of interpreter exit
    // Keeps the error that ends the scope, if any, across the call (nothing
    // here may throw).
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* pending = PyErr_GetRaisedException();
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
#endif
  PyObject* done = PyObject_CallMethodNoArgs(lock_, VP_NAME("release").ptr());
  // Reporting also clears the failure of release, so the error put back below is the one pending
  // on entry, or none.
  if (done == nullptr) PyErr_WriteUnraisable(lock_);
  Py_XDECREF(done);
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(pending);
#else
  PyErr_Restore(type, value, traceback);
#endif
}

namespace {

py::object function_object(PyMethodDef* def, const char* module) {
  Ref name = str(module);
  return py::reinterpret_steal<py::object>(
      own(PyCFunction_NewEx(def, nullptr, name.get())).release());
}

}  // namespace

py::object c_function(PyMethodDef* def, const char* module) {
  try {
    return function_object(def, module);
  } catch (const PyErrorSet&) {
    throw py::error_already_set();
  }
}

py::object c_method(PyMethodDef* def, const char* module) {
  // A builtin function does not bind when looked up on an instance; the instance method wrapper
  // makes it receive the instance.
  py::object function = c_function(def, module);
  PyObject* method = PyInstanceMethod_New(function.ptr());
  if (method == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(method);
}

void add_methods(py::dict& ns, PyMethodDef* table, const char* module) {
  for (PyMethodDef* def = table; def->ml_name != nullptr; ++def)
    ns[def->ml_name] = c_method(def, module);
}

py::object c_static_method(PyMethodDef* def, const char* module) {
  py::object function = c_function(def, module);
  PyObject* method = PyStaticMethod_New(function.ptr());
  if (method == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(method);
}

py::object c_property(PyMethodDef* def, const char* module) {
  // No binding wrapper is needed here, as property itself passes the instance to its getter.
  py::object getter = c_function(def, module);
  return py::module_::import("builtins").attr("property")(getter);
}

}  // namespace vp::glue::capi
