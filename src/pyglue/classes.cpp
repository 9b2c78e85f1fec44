#include "pyglue/classes.h"

namespace vp::glue {

py::object new_class(const std::string& name, const std::string& module, py::tuple bases,
                     const std::function<void(py::dict&)>& body, const char* doc) {
  auto exec_body = py::cpp_function([&](py::dict ns) {
    ns["__module__"] = module;
    ns["__qualname__"] = name;
    if (doc != nullptr) ns["__doc__"] = doc;
    body(ns);
  });
  return py::module_::import("types").attr("new_class")(name, bases, py::dict(), exec_body);
}

py::object new_exception(const std::string& module, const std::string& name, py::handle base,
                         const char* doc) {
  const std::string qualified = module + "." + name;
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base.ptr(), nullptr);
  if (cls == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(cls);
}

py::handle leak(py::object obj) { return obj.release(); }

}  // namespace vp::glue
