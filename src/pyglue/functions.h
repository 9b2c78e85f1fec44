// C++ methods that need what a Python function object carries: annotations,
// and a __dict__ for decorators such as abc.abstractmethod (which sets
// __isabstractmethod__). pybind11's function objects have neither.
#pragma once

#include <pybind11/pybind11.h>

namespace vp::glue {

namespace py = pybind11;

// Wraps `method` (a vp::glue::method object) in an object that binds to
// instances like a Python function, forwards calls unchanged, and has a
// __dict__ holding __wrapped__, __name__, __doc__ and `annotations` as
// __annotations__ (for example {"return": bool}). Put in a class namespace,
// it takes __qualname__ and __module__ from the class being created.
py::object annotated_method(py::object method, py::dict annotations);

// A function object over a plain C function: what code that must be safe on
// daemon threads is entered through (safe_ref.h). `module` is its
// __module__.
py::object c_function(PyMethodDef* def, const char* module);

// The same, binding to instances like a Python function when it is put in a
// class.
py::object c_method(PyMethodDef* def, const char* module);

}  // namespace vp::glue
