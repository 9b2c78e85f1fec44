// Calling Python through the C API, for code that may run on daemon threads.
//
// pybind11's wrappers give up their references in their destructors whatever
// the GIL state, which is unsafe when the interpreter ends a daemon thread
// with a forced unwind (see safe_ref.h). Code written with these helpers
// holds every reference in a SafeRef, reports a failed C API call (a Python
// error set) by throwing PyErrorSet, and turns that back into the C
// convention (null with the error set) at its entry point (`entry`). Its
// entry points are plain C functions (PyMethodDef), made into functions,
// methods and properties by `c_function`, `c_method` and `c_property`.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "pyglue/errors.h"
#include "pyglue/names.h"
#include "pyglue/safe_ref.h"

namespace vp::glue::capi {

using Ref = SafeRef;

// A C API call failed and left its Python error set.
struct PyErrorSet {};

// Takes over a new reference; throws PyErrorSet for null.
inline Ref own(PyObject* p) {
  if (p == nullptr) throw PyErrorSet{};
  return Ref::steal(p);
}

// A new reference to a borrowed one (null not allowed).
inline Ref ref(PyObject* p) {
  Py_INCREF(p);
  return Ref::steal(p);
}

// A C API status: throws PyErrorSet for a negative one; returns it otherwise.
inline int check(int status) {
  if (status < 0) throw PyErrorSet{};
  return status;
}

// Sets `type(message)` and throws PyErrorSet.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// bool(obj).
inline bool truth(PyObject* obj) { return check(PyObject_IsTrue(obj)) != 0; }

inline Ref attr(PyObject* obj, PyObject* name) { return own(PyObject_GetAttr(obj, name)); }
inline void set_attr(PyObject* obj, PyObject* name, PyObject* value) {
  check(PyObject_SetAttr(obj, name, value));
}

// f(*args), the arguments borrowed.
template <class... Args>
Ref call(PyObject* f, Args... args) {
  PyObject* argv[] = {nullptr, static_cast<PyObject*>(args)...};
  return own(
      PyObject_Vectorcall(f, argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.name(*args), the arguments borrowed.
template <class... Args>
Ref call_method(PyObject* obj, PyObject* name, Args... args) {
  PyObject* argv[] = {obj, static_cast<PyObject*>(args)...};
  return own(PyObject_VectorcallMethod(
      name, argv, (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

using Keywords = std::initializer_list<std::pair<const char*, PyObject*>>;

// f(*args, **keywords), everything borrowed.
Ref call_kw(PyObject* f, std::initializer_list<PyObject*> args, Keywords keywords);

// A dict of the given entries (values borrowed).
Ref dict(Keywords entries);

// A tuple of the given items (borrowed).
Ref tuple(std::initializer_list<PyObject*> items);

Ref str(std::string_view utf8);
Ref integer(std::int64_t value);
Ref real(double value);
inline Ref boolean(bool value) { return ref(value ? Py_True : Py_False); }
inline Ref none() { return ref(Py_None); }

// float(obj) as arithmetic sees it (floats, ints, __float__, __index__).
double to_double(PyObject* obj);
// An integer (anything with __index__) that fits 64 bits.
std::int64_t to_int64(PyObject* obj);
// str(obj) as UTF-8.
std::string to_utf8(PyObject* obj);

Ref import(const char* module);

// The current Python error taken out as an exception instance that carries
// its traceback (for logging it, or raising it again later); the error is
// cleared. Requires an error to be set.
Ref take_error();
// Sets `exception` (an instance) as the current error again.
void restore_error(Ref exception);

// Holds a Python lock (anything with acquire() and release()) for a scope.
// The release happens only while the thread holds the GIL (not in the
// forced unwind of interpreter exit), keeps a pending error, and reports its
// own failure as unraisable.
class LockHold {
 public:
  explicit LockHold(PyObject* lock);
  ~LockHold();
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

 private:
  PyObject* lock_;  // borrowed: the owner keeps the lock alive
};

// Runs `body` (returning a Ref) for a C entry point: the new reference it
// returns, or null with the Python error set for whatever it threw.
template <class Body>
PyObject* entry(Body&& body) {
  PyObject* result = nullptr;
  try {
    vp::glue::translate_exceptions([&] { result = body().release(); });
  } catch (const PyErrorSet&) {
    result = nullptr;
  }
  return result;
}

// PyArg_ParseTupleAndKeywords with a list of parameter names (the first
// one "self" for methods); throws PyErrorSet when the arguments do not fit.
template <class... Out>
void parse(PyObject* args, PyObject* kwargs, const char* format,
           std::initializer_list<const char*> names, Out*... out) {
  const char* list[16] = {};
  std::size_t i = 0;
  for (const char* name : names) list[i++] = name;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(list), out...)) {
    throw PyErrorSet{};
  }
}

// A METH_VARARGS | METH_KEYWORDS function as the PyCFunction of a PyMethodDef.
inline PyCFunction with_keywords(PyObject* (*f)(PyObject*, PyObject*, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// A function object for a module (the def must live as long as the process).
pybind11::object c_function(PyMethodDef* def, const char* module);
// A function object for a class namespace: binds to instances like a Python
// function, so the C function receives the instance as its first argument.
pybind11::object c_method(PyMethodDef* def, const char* module);
// Every entry of a null-terminated table as a method of a class namespace.
void add_methods(pybind11::dict& ns, PyMethodDef* table, const char* module);
// A static method of a class namespace.
pybind11::object c_static_method(PyMethodDef* def, const char* module);
// A read-only property whose getter is the C function (called with the
// instance as its only argument).
pybind11::object c_property(PyMethodDef* def, const char* module);

}  // namespace vp::glue::capi

// An attribute read and write with an interned name.
#define VP_GETATTR(obj, name) ::vp::glue::capi::attr((obj), VP_NAME(name).ptr())
#define VP_SETATTR(obj, name, value) ::vp::glue::capi::set_attr((obj), VP_NAME(name).ptr(), (value))
#define VP_CALL_METHOD(obj, name, ...) \
  ::vp::glue::capi::call_method((obj), VP_NAME(name).ptr(), ##__VA_ARGS__)
