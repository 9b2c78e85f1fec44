/*
 * Builds an owned argument tuple and keyword dict from borrowed values and calls a Python object
 * with them, a failed step leaving as an exception.
 */
#include "pyglue/calls.h"

namespace vp::glue::capi {

SafeRef kwargs(Keywords entries) {
  SafeRef d = checked(PyDict_New());
  for (const auto& [key, value] : entries) check(PyDict_SetItemString(d.get(), key, value));
  return d;
}

SafeRef call(PyObject* f, std::initializer_list<PyObject*> args, Keywords keywords) {
  SafeRef positional = tuple(args);
  SafeRef named = kwargs(keywords);
  return checked(PyObject_Call(f, positional.get(), named.get()));
}

}  // namespace vp::glue::capi
