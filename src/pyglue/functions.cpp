#include "pyglue/functions.h"

#include <structmember.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "pyglue/errors.h"
#include "pyglue/objects.h"
#include "pyglue/safe_ref.h"

namespace vp::glue {

namespace {

// The function object: the body it calls, its __dict__, and the parameter
// list of its signature: a tuple of (name, kind[, default]), kind being the
// name of an inspect.Parameter kind, or null for a plain C body, whose own
// text signature serves.
struct FunctionObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  PyObject* body;
  PyObject* dict;
  PyObject* parameters;
  PyObject* defaults;  // null, or a dict of defaults a C body's text signature cannot spell
  bool placed;         // named after its class already: a later class does not rename it
};

FunctionObject* as_function(PyObject* obj) { return reinterpret_cast<FunctionObject*>(obj); }

py::object build_signature(FunctionObject* f);

// pybind11 refuses a call whose arguments do not fit with "<body
// name>(): incompatible function arguments" and a list of C++ types.
// Replaced by what Python says of a function of that signature, which names
// the parameter: "BaseRunner.__init__() missing a required argument:
// 'runner_id'". A call whose arguments fit the signature but not the types
// keeps pybind11's message.
void explain_bad_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  SafeRef error = take_error();
  const bool explained = translate_exceptions([&] {
    if (std::string(py::str(py::handle(error.get()))).find("incompatible function arguments") ==
        std::string::npos) {
      return;
    }
    py::object signature = build_signature(as_function(callable));
    py::tuple positional(PyVectorcall_NARGS(nargsf));
    for (Py_ssize_t i = 0; i < PyVectorcall_NARGS(nargsf); ++i) {
      positional[i] = py::reinterpret_borrow<py::object>(args[i]);
    }
    py::dict keywords;
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      keywords[PyTuple_GET_ITEM(kwnames, i)] =
          py::reinterpret_borrow<py::object>(args[PyVectorcall_NARGS(nargsf) + i]);
    }
    try {
      signature.attr("bind")(*positional, **keywords);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_TypeError)) throw;
      py::object qualname = py::handle(callable).attr("__qualname__");
      // Signature.bind says "multiple values for argument 'x'"; a call says
      // "got multiple values ...".
      std::string why = error_text(e.value());
      if (why.rfind("multiple values", 0) == 0) why = "got " + why;
      PyErr_Format(PyExc_TypeError, "%S() %s", qualname.ptr(), why.c_str());
      throw py::error_already_set();
    }
  });
  if (explained) restore_error(std::move(error));
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  PyObject* result = PyObject_Vectorcall(as_function(callable)->body, args, nargsf, kwnames);
  if (result == nullptr && as_function(callable)->parameters != nullptr &&
      PyErr_ExceptionMatches(PyExc_TypeError)) {
    explain_bad_call(callable, args, nargsf, kwnames);
  }
  return result;
}

// Reached on a class, the function itself; reached on an instance, a method
// bound to it.
PyObject* function_get(PyObject* self, PyObject* instance, PyObject*) {
  if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  FunctionObject* f = as_function(self);
  Py_VISIT(f->body);
  Py_VISIT(f->dict);
  Py_VISIT(f->parameters);
  Py_VISIT(f->defaults);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int function_clear(PyObject* self) {
  FunctionObject* f = as_function(self);
  Py_CLEAR(f->body);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->parameters);
  Py_CLEAR(f->defaults);
  return 0;
}

void function_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  function_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
  SafeRef qualname = steal(PyObject_GetAttrString(self, "__qualname__"));
  if (!qualname) return nullptr;
  return PyUnicode_FromFormat("<function %S at %p>", qualname.get(), self);
}

// __qualname__ "<owner's qualname>.<name>" and the owner's __module__.
bool set_owner(PyObject* function, PyObject* owner, PyObject* name) {
  as_function(function)->placed = true;
  SafeRef owner_qualname = steal(PyObject_GetAttrString(owner, "__qualname__"));
  SafeRef module = steal(PyObject_GetAttrString(owner, "__module__"));
  SafeRef qualname =
      owner_qualname ? steal(PyUnicode_FromFormat("%S.%S", owner_qualname.get(), name)) : SafeRef();
  return qualname && module &&
         PyObject_SetAttrString(function, "__qualname__", qualname.get()) == 0 &&
         PyObject_SetAttrString(function, "__module__", module.get()) == 0;
}

// __set_name__(owner, name), called when the class the function is put in is
// made. Like a Python function, one keeps the name of the class it was made
// for when another class borrows it.
PyObject* function_set_name(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "__set_name__() takes 2 arguments (%zd given)", nargs);
    return nullptr;
  }
  if (!as_function(self)->placed && !set_owner(self, args[0], args[1])) return nullptr;
  Py_RETURN_NONE;
}

// The signature of a plain C body: its text signature, with the defaults
// given by with_defaults() in place of the "..." that stand for them.
py::object c_body_signature(FunctionObject* f, const py::module_& inspect) {
  py::object signature = inspect.attr("signature")(py::handle(f->body));
  if (f->defaults == nullptr) return signature;
  py::dict defaults = py::reinterpret_borrow<py::dict>(f->defaults);
  py::list parameters;
  for (py::handle parameter : signature.attr("parameters").attr("values")()) {
    py::object name = parameter.attr("name");
    parameters.append(defaults.contains(name)
                          ? parameter.attr("replace")(py::arg("default") = defaults[name])
                          : py::reinterpret_borrow<py::object>(parameter));
  }
  return signature.attr("replace")(py::arg("parameters") = parameters);
}

py::object build_signature(FunctionObject* f) {
  py::module_ inspect = py::module_::import("inspect");
  py::object signature;
  if (f->parameters == nullptr) {
    signature = c_body_signature(f, inspect);
  } else {
    py::object parameter = inspect.attr("Parameter");
    py::list parameters;
    for (py::handle entry : py::handle(f->parameters)) {
      py::tuple spec = py::reinterpret_borrow<py::tuple>(entry);
      py::object kind = parameter.attr(spec[1]);
      parameters.append(spec.size() > 2 ? parameter(spec[0], kind, py::arg("default") = spec[2])
                                        : parameter(spec[0], kind));
    }
    signature = inspect.attr("Signature")(parameters);
  }
  py::object annotations = py::handle(f->dict).attr("get")("__annotations__");
  if (!annotations.is_none() && annotations.contains("return")) {
    signature = signature.attr("replace")(py::arg("return_annotation") = annotations["return"]);
  }
  return signature;
}

// __signature__, read by inspect.signature: made on each read, so that a
// later change of __annotations__ shows.
PyObject* function_signature(PyObject* self, void*) {
  py::object signature;
  if (!translate_exceptions([&] { signature = build_signature(as_function(self)); })) {
    return nullptr;
  }
  return signature.release().ptr();
}

PyMethodDef function_methods[] = {
    {"__set_name__", c_body(&function_set_name), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__signature__", &function_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_methods, function_methods},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// A method descriptor (obj.method() calls it with obj first, without making
// a bound method), immutable, with vectorcall.
PyType_Spec function_spec = {
    "vantor_protocol.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

// Made on first use, always with the GIL held; it lives as long as the
// process.
PyTypeObject* function_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    PyObject* made = PyType_FromSpec(&function_spec);
    if (made == nullptr) throw py::error_already_set();
    type = reinterpret_cast<PyTypeObject*>(made);
  }
  return type;
}

py::object make_function(const py::handle& body, py::object parameters, const char* name,
                         const char* module, py::object doc) {
  PyTypeObject* type = function_type();
  py::object made = checked(type->tp_alloc(type, 0));
  FunctionObject* f = as_function(made.ptr());
  f->vectorcall = &function_vectorcall;
  f->placed = false;
  f->body = Py_NewRef(body.ptr());
  f->parameters = parameters ? parameters.release().ptr() : nullptr;
  f->defaults = nullptr;
  f->dict = checked(PyDict_New()).release().ptr();
  py::dict attributes = py::reinterpret_borrow<py::dict>(f->dict);
  attributes["__name__"] = name;
  attributes["__qualname__"] = name;
  attributes["__module__"] =
      module != nullptr ? py::object(py::str(module)) : py::object(py::none());
  attributes["__doc__"] = std::move(doc);
  attributes["__annotations__"] = py::dict();
  return made;
}

// The record pybind11 keeps for a function it made (argument names and
// defaults, *args, **kwargs, keyword-only and positional-only counts): what
// its own error messages and docstrings are built from. It is pybind11's
// internal structure, read here and nowhere else.
const py::detail::function_record& record_of(const py::handle& body) {
  py::handle function = py::detail::get_function(body);
  PyObject* self = function && PyCFunction_Check(function.ptr())
                       ? PyCFunction_GET_SELF(function.ptr())
                       : nullptr;
  if (self == nullptr || !PyCapsule_CheckExact(self) ||
      !py::detail::is_function_record_capsule(py::reinterpret_borrow<py::capsule>(self))) {
    throw std::logic_error("not a pybind11 function");
  }
  return *py::reinterpret_borrow<py::capsule>(self).get_pointer<py::detail::function_record>();
}

// The parameter list of a pybind11 function, from the argument names and
// defaults it was made with.
py::tuple parameters_of(const py::detail::function_record& rec, const char* name) {
  const std::size_t named = rec.nargs - rec.has_args - rec.has_kwargs;
  const bool self_only = rec.args.empty() && rec.is_method && named == 1;
  if (!self_only && rec.args.size() != named) {
    throw std::logic_error(std::string("every parameter of ") + name + " needs a py::arg name");
  }
  py::list parameters;
  auto add_var_positional = [&] { parameters.append(py::make_tuple("args", "VAR_POSITIONAL")); };
  for (std::size_t i = 0; i < named; ++i) {
    if (rec.has_args && i == rec.nargs_pos) add_var_positional();
    const char* kind = i < rec.nargs_pos_only ? "POSITIONAL_ONLY"
                       : i < rec.nargs_pos    ? "POSITIONAL_OR_KEYWORD"
                                              : "KEYWORD_ONLY";
    const char* parameter = self_only ? "self" : rec.args[i].name;
    const py::handle value = self_only ? py::handle() : rec.args[i].value;
    parameters.append(value ? py::make_tuple(parameter, kind, value)
                            : py::make_tuple(parameter, kind));
  }
  if (rec.has_args && rec.nargs_pos >= named) add_var_positional();
  if (rec.has_kwargs) parameters.append(py::make_tuple("kwargs", "VAR_KEYWORD"));
  return py::tuple(parameters);
}

}  // namespace

namespace detail {

const char* body_name(const char* name) {
  if (std::strcmp(name, "__init__") == 0) return "_init";
  if (std::strcmp(name, "__setstate__") == 0) return "_setstate";
  return name;
}

py::object wrap_pybind11_function(py::object body, const char* name, const char* module) {
  const py::detail::function_record& rec = record_of(body);
  py::object doc = rec.doc != nullptr && rec.doc[0] != '\0' ? py::object(py::str(rec.doc))
                                                            : py::object(py::none());
  return make_function(py::detail::get_function(body), parameters_of(rec, name), name, module,
                       std::move(doc));
}

}  // namespace detail

namespace {

py::object c_function_bound(PyMethodDef* def, const char* module, const py::handle& bound) {
  py::object module_name = module != nullptr ? py::object(py::str(module)) : py::object(py::none());
  py::object body = checked(PyCFunction_NewEx(def, bound.ptr(), module_name.ptr()));
  return make_function(body, py::object(), def->ml_name, module, body.attr("__doc__"));
}

}  // namespace

py::object c_function(PyMethodDef* def, const char* module) {
  return c_function_bound(def, module, py::handle());
}

py::object c_method(PyMethodDef* def, const py::handle& bound) {
  return c_function_bound(def, nullptr, bound);
}

void add_methods(py::dict& ns, PyMethodDef* table) {
  for (PyMethodDef* def = table; def->ml_name != nullptr; ++def) ns[def->ml_name] = c_method(def);
}

bool is_function(const py::handle& obj) { return Py_IS_TYPE(obj.ptr(), function_type()) != 0; }

void place_in(const py::handle& function, const py::handle& owner) {
  if (!is_function(function))
    throw py::type_error("place_in() needs a function made by functions.h");
  if (!set_owner(function.ptr(), owner.ptr(), function.attr("__name__").ptr())) {
    throw py::error_already_set();
  }
}

py::object returns(py::object function, const py::handle& type) {
  function.attr("__annotations__")["return"] = type;
  return function;
}

py::object with_defaults(py::object function, py::dict defaults) {
  if (!is_function(function) || as_function(function.ptr())->parameters != nullptr) {
    throw py::type_error("with_defaults() needs a function over a plain C body");
  }
  FunctionObject* f = as_function(function.ptr());
  Py_XSETREF(f->defaults, defaults.release().ptr());
  return function;
}

py::object abstract(py::object function) {
  function.attr("__isabstractmethod__") = true;
  return function;
}

}  // namespace vp::glue
