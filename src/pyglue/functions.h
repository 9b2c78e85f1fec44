// Python-visible functions and methods whose bodies are C++.
//
// Every function the package binds in a module or a class namespace is made
// here, so that each carries what a Python function carries: __name__,
// __qualname__, __module__, __doc__, a signature that inspect.signature and
// help() read, __annotations__, and a __dict__ (for abc.abstractmethod's
// __isabstractmethod__, functools.wraps and the like). Put in a class, one
// binds to instances as a Python function does; its __qualname__ is then
// "<class>.<name>". A call goes straight to the body, without an extra
// Python frame.
//
// The signature comes from the parameter list the body is made with (the
// py::arg names and defaults pybind11 is given), or for a plain C body from
// its own text signature ("name(a, b=1)\n--\n\n" at the start of its
// documentation), so that the defaults are written once.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

#include "pyglue/errors.h"

namespace vp::glue {

namespace py = pybind11;

namespace detail {

// Wraps `body`, a pybind11 function, as the package's function object.
py::object wrap_pybind11_function(py::object body, const char* name, const char* module);

// pybind11 reserves "__init__" and "__setstate__" for constructors of its own
// classes: a body for either is made under another name.
const char* body_name(const char* name);

}  // namespace detail

// A module-level function `module.name` over `f`; `extra` are pybind11's
// function attributes (py::arg, py::kw_only, a documentation string, ...).
template <class F, class... Extra>
py::object function(const char* module, const char* name, F&& f, const Extra&... extra) {
  py::cpp_function body(std::forward<F>(f), py::name(detail::body_name(name)), extra...);
  return detail::wrap_pybind11_function(std::move(body), name, module);
}

// A function for a class namespace, binding like a Python function (the
// instance becomes the first parameter, `self`). Its __qualname__ and
// __module__ are taken from the class it is put in when the class is made
// (types.new_class); for one set on a class afterwards, or wrapped in a
// property, call place_in().
template <class F, class... Extra>
py::object method(const char* name, F&& f, const Extra&... extra) {
  py::cpp_function body(std::forward<F>(f), py::name(detail::body_name(name)),
                        py::is_method(py::none()), extra...);
  return detail::wrap_pybind11_function(std::move(body), name, nullptr);
}

// The same over a plain C function: what code that must be safe on daemon
// threads is entered through (safe_ref.h). `def->ml_doc` starts with the
// text signature ("name(a, b=1)\n--\n\n"), which names the parameters as
// Python passes them (a method's first one is self). The def must live as
// long as the process.
py::object c_function(PyMethodDef* def, const char* module);
// A method over a plain C function. With `bound`, the C function receives
// `bound` first (as PyCFunction's self) and the method's arguments after it,
// so that one C function can serve several methods that differ in one value.
py::object c_method(PyMethodDef* def, const py::handle& bound = py::handle());
// c_method() of every entry of a table that ends with a null entry, each put
// in `ns` under its own name.
void add_methods(py::dict& ns, PyMethodDef* table);

// A plain C function of any calling convention (METH_VARARGS |
// METH_KEYWORDS, METH_FASTCALL, ...) as the PyCFunction of a PyMethodDef.
template <class F>
PyCFunction c_body(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Whether `obj` is a function made here.
bool is_function(const py::handle& obj);

// Sets __qualname__ to "<owner's qualname>.<name>" and __module__ to the
// owner's, as a class statement does for the functions it defines.
void place_in(const py::handle& function, const py::handle& owner);

// Declares the type of the result (`-> type`): __annotations__["return"].
py::object returns(py::object function, const py::handle& type);

// Marks the function abstract for abc.ABCMeta (__isabstractmethod__).
py::object abstract(py::object function);

// Gives the parameters of a function over a plain C body the defaults that a
// text signature cannot spell (a timedelta, a value read while the module
// loads): the text signature writes each as "...", and `defaults` maps the
// parameter names to the values its signature shows. Returns the function.
py::object with_defaults(py::object function, py::dict defaults);

namespace capi {

// The calling convention of a plain C body that takes keyword arguments
// (read by parse() below).
inline constexpr int kVarargsKeywords = METH_VARARGS | METH_KEYWORDS;

// The arguments of a METH_VARARGS | METH_KEYWORDS function, by
// PyArg_ParseTupleAndKeywords with the parameter names given as a list (a
// method's first one "self"); arguments that do not fit throw PyErrorSet.
template <class... Out>
void parse(PyObject* args, PyObject* kwargs, const char* format,
           std::initializer_list<const char*> names, Out*... out) {
  constexpr std::size_t kMostNames = 15;
  if (names.size() > kMostNames) throw std::logic_error("parse(): too many parameter names");
  const char* list[kMostNames + 1] = {};
  std::size_t i = 0;
  for (const char* name : names) list[i++] = name;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(list), out...)) {
    throw PyErrorSet{};
  }
}

}  // namespace capi

}  // namespace vp::glue
