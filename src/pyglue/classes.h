// Building real Python classes whose methods are C++ functions.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

#include "pyglue/functions.h"

namespace vp::glue {

namespace py = pybind11;

// Creates a class the way a class statement would (types.new_class), so that
// metaclasses such as ABCMeta come from the bases. `body` fills the class
// namespace; `__module__` and `__qualname__` are set before it runs. The
// functions of functions.h in it take the class's qualified name, also those
// wrapped in a property, classmethod or staticmethod.
py::object new_class(const std::string& name, const std::string& module, py::tuple bases,
                     const std::function<void(py::dict&)>& body, const char* doc = nullptr);

// A new exception class `module.name` deriving from `base`, with the given
// documentation string (none when null).
py::object new_exception(const std::string& module, const std::string& name, py::handle base,
                         const char* doc = nullptr);

// property(fget): a read-only property over a function of functions.h.
py::object property(py::object fget);

// classmethod(function).
py::object class_method(py::object function);

// staticmethod(function).
py::object static_method(py::object function);

// Names the functions of functions.h that `cls` holds wrapped in a property,
// classmethod or staticmethod after it, as new_class does: for a class made
// another way (dataclasses.make_dataclass). Those put in the class itself
// are named by the class statement's own __set_name__ calls.
void place_functions(const py::object& cls);

// Keeps an object alive for the rest of the process without a destructor
// running after the interpreter is gone.
py::handle leak(py::object obj);

}  // namespace vp::glue
