// Python exceptions from C++, and the one translation of C++ failures into
// Python errors.
//
// Every C++ failure that reaches Python is translated by the same table,
// pybind11's own for the functions it binds, so that a failure reads the same
// whichever way it leaves the extension (a bound function, an iterator step,
// a job of the waiting pool, a module's load):
//
//   py::error_already_set                    the Python error it holds
//   PyErrorSet                               the Python error already pending
//   py::builtin_exception (py::value_error)  its own Python type
//   std::bad_alloc                           MemoryError
//   std::domain_error, std::invalid_argument,
//   std::length_error, std::range_error      ValueError
//   std::out_of_range                        IndexError
//   std::overflow_error                      OverflowError
//   any other std::exception                 RuntimeError(what())
//   anything else                            RuntimeError("Caught an unknown exception!")
//
// The interpreter's forced unwind of an exiting daemon thread is never
// caught here (see safe_ref.h).
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>
#include <utility>

#include "pyglue/safe_ref.h"

namespace vp::glue {

namespace py = pybind11;

// Thrown by code written with the C API when a call failed and left its
// Python error pending (cheaper than py::error_already_set, and holds no
// reference, so it is safe on a daemon thread's forced unwind).
struct PyErrorSet {};

// Makes pybind11's dispatcher translate PyErrorSet by the table too (the
// error already pending), for every function it binds. Called once while
// the package loads.
void register_error_translator();

// Raises `type(message)` as a Python exception.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// Raises an instance of the given (Python-level) exception class.
[[noreturn]] void raise(const py::handle& type, const std::string& message);

// Raises the exception instance `exc` as it is: its own class, with its
// traceback, cause and context.
[[noreturn]] void raise_instance(const py::handle& exc);

// Sets the pending Python error for `error` by the table above.
void set_error(const std::exception_ptr& error);

// Runs `body`; returns true when it completes. Whatever it throws becomes
// the pending Python error (by the table) and false is returned: for entry
// points written with the C API, which report failure by a null result.
template <class Body>
bool translate_exceptions(Body&& body) {
  try {
    body();
    return true;
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    if (!error) throw;  // the forced unwind of an exiting daemon thread
    set_error(error);
  }
  return false;
}

// Runs `body`; a C++ failure other than a Python error is thrown on as the
// py::error_already_set the table makes of it, so that callers that sort
// errors by their Python class see every error as the host would.
template <class Body>
void as_python_errors(Body&& body) {
  if (!translate_exceptions(std::forward<Body>(body))) throw py::error_already_set();
}

// Reports `error` (translated by the table) to sys.unraisablehook, with
// `context` as the object in whose handling it arose.
void write_unraisable(const std::exception_ptr& error, const py::handle& context);

// The error's value with the traceback that was fetched with it: pybind11
// keeps the two apart, and exc_info and traceback formatting read the
// value's own __traceback__.
py::object value_with_traceback(const py::error_already_set& error);

// Drops the tracebacks of the exception `exc` and of the exceptions it
// chains to (its cause and context), once nothing will format them any
// more. An object raised by its own method (a gRPC call is its own
// RpcError) holds itself through its traceback's frames: kept, it would be
// freed only by the cycle collector, perhaps during the interpreter's
// finalisation, when gRPC's daemon threads may have ended holding the lock
// that the call's finaliser takes. C API only: safe without a pending error.
void drop_tracebacks(PyObject* exc);

// ---- The text of an error --------------------------------------------------
//
// Whatever the runner shows of an error (a failure output's fields, a line of
// its log, a task's notice), it reads through these, which give text whatever
// the error is:
// - an error whose __str__ raises, or gives something that is not text,
//   reads as its type's name and a note that its text could not be read,
//   with what reading it raised: "BadError (its text could not be read:
//   ValueError: no text)";
// - lone surrogates (what os.fsdecode makes of bytes that are not UTF-8, and
//   which UTF-8, so protobuf, cannot encode) come in their backslash-escaped
//   form, \udcff, and the rest as it was.
// Only what asks the thread or the process to end (an error that is not an
// Exception, such as KeyboardInterrupt) leaves them.

// str(value), as above.
py::str error_text(const py::handle& value);
// repr(value), the same way: for a value that a message shows.
py::str repr_text(const py::handle& value);
// The str `text` with its lone surrogates backslash-escaped (`text` itself
// when it has none).
py::str encodable(const py::handle& text);

// What a log line may take as its message for `error`: the error itself
// (the logging module prints it) when its text can be read, else
// error_text(error). A logging call whose message cannot be printed fails in
// the caller's thread, not in the handler.
py::object log_message(const py::handle& error);

// The most of an error's text that a message the runner sends carries, in
// characters. A failure output carries an error's text several times over
// (details, internal details, the traceback's last line, and the model's
// output for the failure status repeats them); bounded, it stays far below
// the largest request the API takes.
inline constexpr Py_ssize_t kLongestSentErrorText = 64 * 1024;
// What ends a text that was cut, as it ends a shortened output text.
inline constexpr const char* kCutMark = "\n\n[TRUNCATED - output exceeded size limit]";
// `text` cut to its first `longest` characters followed by kCutMark when it
// is longer; else `text` itself.
py::str shortened(const py::str& text, Py_ssize_t longest = kLongestSentErrorText);
// shortened(error_text(value)): an error's text for a message the runner sends.
py::str sent_error_text(const py::handle& value);

// traceback.format_exception(value) joined into one text, made encodable as
// above; an error whose traceback cannot be formatted gives its type's name
// and a note of that, on one line.
std::string traceback_text(const py::handle& value);

namespace capi {

// Sets `type(message)` as the pending error and throws PyErrorSet.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// The body of a plain C entry point: runs `body`, which returns a SafeRef,
// and returns the new reference it holds, or null with the pending error
// that the table makes of whatever `body` threw.
template <class Body>
PyObject* entry(Body&& body) {
  PyObject* result = nullptr;
  if (!translate_exceptions([&] { result = body().release(); })) result = nullptr;
  return result;
}

}  // namespace capi

}  // namespace vp::glue
