// Building real Python classes whose methods are C++ functions.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace vp::glue {

namespace py = pybind11;

// Creates a class the way a class statement would (types.new_class), so that
// metaclasses such as ABCMeta come from the bases. `body` fills the class
// namespace; `__module__` and `__qualname__` are set before it runs.
py::object new_class(const std::string& name, const std::string& module, py::tuple bases,
                     const std::function<void(py::dict&)>& body, const char* doc = nullptr);

// A new exception class `module.name` deriving from `base`, with the given
// documentation string (none when null).
py::object new_exception(const std::string& module, const std::string& name, py::handle base,
                         const char* doc = nullptr);

// A function object for a class namespace: binds like a plain Python function
// (the instance becomes the first argument). pybind11 reserves the names
// "__init__" and "__setstate__" for constructors of its own classes; those are
// created as "_init" / "_setstate" and installed under the real name.
template <class F, class... Extra>
py::object method(const char* name, F&& f, const Extra&... extra) {
  std::string n(name);
  if (n == "__init__" || n == "__setstate__") n = n.substr(1, n.size() - 3);
  return py::cpp_function(std::forward<F>(f), py::name(n.c_str()), py::is_method(py::none()),
                          extra...);
}

// A function object that binds like a Python function and carries the
// attributes of one (`__name__`, `__qualname__`, `__module__`, `__doc__`), and
// `__isabstractmethod__` when `abstract` is set, so that ABCMeta treats it
// as an abstract method. `func` receives the instance as its first argument.
py::object described_function(py::object func, const std::string& name, const std::string& qualname,
                              const std::string& module, const char* doc, bool abstract);

// Keeps an object alive for the rest of the process without a destructor
// running after the interpreter is gone.
py::handle leak(py::object obj);

}  // namespace vp::glue
