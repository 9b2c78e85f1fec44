#include "pyglue/classes.h"

namespace vp::glue {

// A function wrapped in a property, classmethod or staticmethod is not told
// the class it was put in (only the wrapper is, and those do not pass it
// on): name it after the class here.
void place_functions(const py::object& cls) {
  py::module_ builtins = py::module_::import("builtins");
  const py::object property = builtins.attr("property");
  const py::object wrappers =
      py::make_tuple(builtins.attr("classmethod"), builtins.attr("staticmethod"));
  for (py::handle value : cls.attr("__dict__").attr("values")()) {
    py::list inner;
    if (py::isinstance(value, property)) {
      for (const char* part : {"fget", "fset", "fdel"}) inner.append(value.attr(part));
    } else if (py::isinstance(value, wrappers)) {
      inner.append(value.attr("__func__"));
    }
    // As for a function put in the class itself: one made for another class
    // keeps its name.
    for (py::handle function : inner) {
      if (is_function(function)) function.attr("__set_name__")(cls, function.attr("__name__"));
    }
  }
}

py::object new_class(const std::string& name, const std::string& module, py::tuple bases,
                     const std::function<void(py::dict&)>& body, const char* doc) {
  auto exec_body = py::cpp_function([&](py::dict ns) {
    ns["__module__"] = module;
    ns["__qualname__"] = name;
    if (doc != nullptr) ns["__doc__"] = doc;
    body(ns);
  });
  py::object cls =
      py::module_::import("types").attr("new_class")(name, bases, py::dict(), exec_body);
  place_functions(cls);
  return cls;
}

py::object new_exception(const std::string& module, const std::string& name, py::handle base,
                         const char* doc) {
  const std::string qualified = module + "." + name;
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base.ptr(), nullptr);
  if (cls == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(cls);
}

py::object property(py::object fget) {
  return py::module_::import("builtins").attr("property")(std::move(fget));
}

py::object class_method(py::object function) {
  return py::module_::import("builtins").attr("classmethod")(std::move(function));
}

py::object static_method(py::object function) {
  return py::module_::import("builtins").attr("staticmethod")(std::move(function));
}

py::handle leak(py::object obj) { return obj.release(); }

}  // namespace vp::glue
