// Logging through the platform client library's shared logger
// (vantor.utils.logging.logger), with %-style arguments as the logging module
// expects them, so that formatting happens only for lines that are emitted.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>
#include <utility>

#include "pyglue/errors.h"
#include "pyglue/safe_ref.h"

namespace vp::glue {

namespace py = pybind11;

// The shared logger, looked up on each call so that a host that replaces it
// is honoured.
py::object client_logger();

// Whether `logger` takes debug lines: logger.isEnabledFor(logging.DEBUG), or
// true for a logger object without that method (a stand-in of the host's).
// For code that makes many debug lines at once and asks once for them all.
bool debug_enabled(const py::handle& logger);

// logger.<level>(message, *args), with exc_info=exc when `exc` is not null,
// on `logger`, or on the shared logger when `logger` is null. Returns false
// with the error pending. Calls Python through the C API only and holds its
// references in SafeRef, so it may run on a daemon thread (safe_ref.h).
bool log_call(PyObject* logger, const char* level, PyObject* message, PyObject* const* args,
              std::size_t count, PyObject* exc = nullptr);
bool log_call(PyObject* logger, const char* level, const char* message,
              std::initializer_list<PyObject*> args = {}, PyObject* exc = nullptr);

// Takes the pending error and logs it with its traceback, as
// owner.<logger_attr>.error(message, exc_info=error); a failure of that (the
// lookup or the logging) goes to sys.unraisablehook with `owner` as its
// object. For C API code (safe_ref.h): leaves no error pending.
void log_pending_error(PyObject* owner, const char* logger_attr, const char* message);

namespace capi {

// Runs `body` (C API code, failures thrown as PyErrorSet) for a loop of a
// thread that must outlive its turns' errors: an ordinary error (an
// Exception) is logged by log_pending_error() and false returned; the exit
// and interrupt kinds, which end the thread, are thrown on as PyErrorSet.
// True when `body` completed.
template <class Body>
bool logging_errors(PyObject* owner, const char* logger_attr, const char* message, Body&& body) {
  if (translate_exceptions(std::forward<Body>(body))) return true;
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PyErrorSet{};
  log_pending_error(owner, logger_attr, message);
  return false;
}

}  // namespace capi

// The text of a logging call: str(message) % args, applied as the logging
// module applies a call's arguments (a single non-empty mapping is used as
// the mapping), or str(message) without arguments. Arguments that do not fit
// the message raise the formatting's own TypeError, ValueError or KeyError.
py::str logging_text(const py::handle& message, const py::handle& args);

namespace capi {

// logging_text() for C API code (objects.h).
SafeRef logging_text(PyObject* message, PyObject* args);

}  // namespace capi

namespace detail {

template <class Message, class... Args>
void log_line(const char* level, const py::handle& exc, Message&& message, Args&&... args) {
  const py::tuple values =
      py::make_tuple(std::forward<Message>(message), std::forward<Args>(args)...);
  PyObject** items = &PyTuple_GET_ITEM(values.ptr(), 0);
  // Parks a daemon thread that the exiting interpreter ends inside the
  // logging call, so that the references of this frame are never unwound.
  const bool logged = exit_safe(
      [&] { return log_call(nullptr, level, items[0], items + 1, sizeof...(Args), exc.ptr()); });
  if (!logged) throw py::error_already_set();
}

}  // namespace detail

// logger.<level>(message, *args) on the shared logger. Needs the GIL.
template <class Message, class... Args>
void log(const char* level, Message&& message, Args&&... args) {
  detail::log_line(level, py::handle(), std::forward<Message>(message),
                   std::forward<Args>(args)...);
}

// logger.exception(message, *args, exc_info=exc): an error line with the
// traceback of `exc`, which C++ caught (sys.exc_info() is empty by then).
template <class Message, class... Args>
void log_exception(const py::handle& exc, Message&& message, Args&&... args) {
  detail::log_line("exception", exc, std::forward<Message>(message), std::forward<Args>(args)...);
}

}  // namespace vp::glue
