#include "pyglue/logging.h"

namespace vp::glue {

py::object client_logger() { return py::module_::import("vantor.utils.logging").attr("logger"); }

namespace {

SafeRef shared_logger() {
  SafeRef module = SafeRef::steal(PyImport_ImportModule("vantor.utils.logging"));
  if (!module) return module;
  return SafeRef::steal(PyObject_GetAttrString(module.get(), "logger"));
}

}  // namespace

bool log_call(PyObject* logger, const char* level, PyObject* message, PyObject* const* args,
              std::size_t count, PyObject* exc) {
  SafeRef shared;
  if (logger == nullptr) {
    shared = shared_logger();
    if (!shared) return false;
    logger = shared.get();
  }
  SafeRef method = SafeRef::steal(PyObject_GetAttrString(logger, level));
  if (!method) return false;
  SafeRef positional = SafeRef::steal(PyTuple_New(static_cast<Py_ssize_t>(count + 1)));
  if (!positional) return false;
  Py_INCREF(message);
  PyTuple_SET_ITEM(positional.get(), 0, message);
  for (std::size_t i = 0; i < count; ++i) {
    Py_INCREF(args[i]);
    PyTuple_SET_ITEM(positional.get(), static_cast<Py_ssize_t>(i + 1), args[i]);
  }
  SafeRef keywords;
  if (exc != nullptr) {
    keywords = SafeRef::steal(PyDict_New());
    if (!keywords || PyDict_SetItemString(keywords.get(), "exc_info", exc) < 0) return false;
  }
  SafeRef done = SafeRef::steal(PyObject_Call(method.get(), positional.get(), keywords.get()));
  return static_cast<bool>(done);
}

bool log_call(PyObject* logger, const char* level, const char* message,
              std::initializer_list<PyObject*> args, PyObject* exc) {
  SafeRef text = SafeRef::steal(PyUnicode_FromString(message));
  if (!text) return false;
  return log_call(logger, level, text.get(), args.begin(), args.size(), exc);
}

}  // namespace vp::glue
