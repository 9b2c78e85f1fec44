/*
 * Builds calls to Python logger methods from C++ and formats messages the way the logging module
 * does. The log_call() overloads meet in one function that resolves the logger, packs message and
 * arguments into a tuple and calls the level method, reporting failure as false with the error
 * pending. log_pending_error() builds on it to turn a pending error into a log line. The two
 * logging_text() variants share one formatter and differ only in how they throw.
 */
#include "pyglue/logging.h"

#include "pyglue/errors.h"
#include "pyglue/names.h"

namespace vp::glue {

py::object client_logger() { return py::module_::import("vantor.utils.logging").attr("logger"); }

bool debug_enabled(const py::handle& logger) {
  constexpr int kDebug = 10;  // logging.DEBUG
  // The default covers a logger without the method, which then counts as taking debug lines. Any
  // other lookup error is also replaced by the default or thrown by pybind11, and an error raised
  // by the call itself is thrown.
  py::object check = py::getattr(logger, VP_NAME("isEnabledFor"), py::none());
  if (check.is_none()) return true;
  return py::bool_(check(kDebug)).cast<bool>();
}

namespace {

SafeRef shared_logger() {
  SafeRef module = SafeRef::steal(PyImport_ImportModule("vantor.utils.logging"));
  if (!module) return module;
  return SafeRef::steal(PyObject_GetAttrString(module.get(), "logger"));
}

}  // namespace

bool log_call(PyObject* logger, const char* level, PyObject* message, PyObject* const* args,
              std::size_t count, PyObject* exc) {
  // Keeps the looked-up logger alive until the call is over, as `logger` is only a borrowed
  // pointer into it.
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
  // PyTuple_SET_ITEM steals a reference and the caller keeps its own, so each item is increfed
  // first. With count 2 the tuple has three slots: the message at 0 and the arguments at 1 and 2.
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
  // `keywords` is still null when there is no exception, which PyObject_Call accepts as no keyword
  // arguments.
  SafeRef done = SafeRef::steal(PyObject_Call(method.get(), positional.get(), keywords.get()));
  return static_cast<bool>(done);
}

bool log_call(PyObject* logger, const char* level, const char* message,
              std::initializer_list<PyObject*> args, PyObject* exc) {
  SafeRef text = SafeRef::steal(PyUnicode_FromString(message));
  if (!text) return false;
  return log_call(logger, level, text.get(), args.begin(), args.size(), exc);
}

void log_pending_error(PyObject* owner, const char* logger_attr, const char* message) {
  // Taken before anything else, since the lookup and the logging call must not run with an error
  // pending.
  SafeRef error = take_error();
  SafeRef logger = SafeRef::steal(PyObject_GetAttrString(owner, logger_attr));
  if (!logger || !log_call(logger.get(), "error", message, {}, error.get())) {
    PyErr_WriteUnraisable(owner);
  }
}

namespace {

// collections.abc.Mapping (borrowed, kept for the process), or null with the
// error pending.
PyObject* mapping_type() {
  static PyObject* mapping = nullptr;
  if (mapping == nullptr) {
    SafeRef abc = SafeRef::steal(PyImport_ImportModule("collections.abc"));
    PyObject* found = abc ? PyObject_GetAttrString(abc.get(), "Mapping") : nullptr;
    if (found == nullptr) return nullptr;
    detail::keep_first(mapping, found);
  }
  return mapping;
}

// The text of a logging call, or null with the error pending.
PyObject* format_logging_text(PyObject* message, PyObject* args) {
  SafeRef text = SafeRef::steal(PyObject_Str(message));
  // Without arguments no formatting takes place, so a bare percent sign as in "100%" survives. A
  // failed str() also leaves here, as null.
  if (!text || PyTuple_GET_SIZE(args) == 0) return text.release();
  PyObject* values = args;
  if (PyTuple_GET_SIZE(args) == 1) {
    PyObject* only = PyTuple_GET_ITEM(args, 0);
    PyObject* mapping = mapping_type();
    // -1 stands for a failed lookup as well as a failed check; both return null below with their
    // error pending.
    const int is_mapping = mapping != nullptr ? PyObject_IsInstance(only, mapping) : -1;
    const int non_empty = is_mapping == 1 ? PyObject_IsTrue(only) : 0;
    if (is_mapping < 0 || non_empty < 0) return nullptr;
    // With "%(a)s" and the single argument {"a": 1}, the dict itself is the right operand and the
    // text is "1". An empty dict stays inside the tuple, so "%s" gives "{}".
    if (non_empty == 1) values = only;
  }
  return PyUnicode_Format(text.get(), values);
}

}  // namespace

py::str logging_text(const py::handle& message, const py::handle& args) {
  PyObject* text = format_logging_text(message.ptr(), args.ptr());
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

SafeRef capi::logging_text(PyObject* message, PyObject* args) {
  PyObject* text = format_logging_text(message, args);
  if (text == nullptr) throw PyErrorSet{};
  return SafeRef::steal(text);
}

}  // namespace vp::glue
