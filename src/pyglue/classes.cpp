#include "pyglue/classes.h"

#include "pyglue/hidden.h"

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

namespace {

struct Described {
  py::object func;
};

}  // namespace

py::object described_function(py::object func, const std::string& name, const std::string& qualname,
                              const std::string& module, const char* doc, bool abstract) {
  register_once([](py::module_& scope) {
    py::class_<Described>(scope, "function", py::dynamic_attr())
        .def("__call__", [](Described& self, py::args args,
                            py::kwargs kwargs) { return self.func(*args, **kwargs); })
        .def(
            "__get__",
            [](py::object self, py::object instance, py::object /*owner*/) {
              if (instance.is_none()) return self;
              PyObject* bound = PyMethod_New(self.ptr(), instance.ptr());
              if (bound == nullptr) throw py::error_already_set();
              return py::reinterpret_steal<py::object>(bound);
            },
            py::arg("instance"), py::arg("owner") = py::none());
  });
  py::object obj = py::cast(Described{std::move(func)});
  obj.attr("__name__") = name;
  obj.attr("__qualname__") = qualname;
  obj.attr("__module__") = module;
  obj.attr("__doc__") = doc != nullptr ? py::object(py::str(doc)) : py::object(py::none());
  if (abstract) obj.attr("__isabstractmethod__") = true;
  return obj;
}

}  // namespace vp::glue
