#include "pyglue/functions.h"

#include <string>

#include "pyglue/classes.h"

namespace vp::glue {

namespace {

// The wrapper class, created on first use (always with the GIL held, so
// there is no race) and kept for the life of the process.
py::handle wrapper_class() {
  static py::handle cls;
  static py::handle method_type;
  if (cls) return cls;
  method_type = leak(py::module_::import("types").attr("MethodType"));
  py::object created =
      new_class("cpp_method", "vantor_protocol", py::make_tuple(), [](py::dict& ns) {
        ns["__call__"] = method("__call__", [](py::object self, py::args args, py::kwargs kwargs) {
          return self.attr("__wrapped__")(*args, **kwargs);
        });
        // Reached on the class the wrapper itself comes back, like a plain
        // function; reached on an instance it is bound to it.
        ns["__get__"] = method(
            "__get__",
            [](py::object self, py::object obj, py::object) -> py::object {
              if (obj.is_none()) return self;
              return method_type(self, obj);
            },
            py::arg("obj"), py::arg("type") = py::none());
        ns["__set_name__"] =
            method("__set_name__", [](py::object self, py::object owner, py::str name) {
              self.attr("__qualname__") = py::str(std::string(py::str(owner.attr("__qualname__"))) +
                                                  "." + std::string(name));
              self.attr("__module__") = owner.attr("__module__");
            });
        ns["__repr__"] = method("__repr__", [](py::object self) {
          return py::str("<function " + std::string(py::str(self.attr("__qualname__"))) + ">");
        });
      });
  cls = leak(std::move(created));
  return cls;
}

}  // namespace

py::object annotated_method(py::object method, py::dict annotations) {
  py::object wrapper = wrapper_class()();
  py::object name = method.attr("__name__");
  wrapper.attr("__wrapped__") = method;
  wrapper.attr("__name__") = name;
  wrapper.attr("__qualname__") = name;
  wrapper.attr("__doc__") = py::none();
  wrapper.attr("__annotations__") = annotations;
  return wrapper;
}

py::object c_function(PyMethodDef* def, const char* module) {
  py::str module_name(module);
  PyObject* function = PyCFunction_NewEx(def, nullptr, module_name.ptr());
  if (function == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(function);
}

py::object c_method(PyMethodDef* def, const char* module) {
  py::object function = c_function(def, module);
  PyObject* bound = PyInstanceMethod_New(function.ptr());
  if (bound == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(bound);
}

}  // namespace vp::glue
