// Threads that Python can see: real threading.Thread objects, so that names,
// daemon flags, threading.enumerate() and threading.excepthook behave as for
// threads written in Python.
#pragma once

#include <pybind11/pybind11.h>

#include "pyglue/safe_ref.h"

namespace vp::glue {

namespace py = pybind11;

// A threading.Thread (not started) running `target(*args)`. A null `name`
// keeps Python's default naming ("Thread-N (target name)").
py::object make_thread(py::object target, const char* name, bool daemon,
                       py::tuple args = py::tuple());

// make_thread(...) followed by start(); returns the thread.
py::object start_thread(py::object target, const char* name, bool daemon,
                        py::tuple args = py::tuple());

// Registers `hook` (called without arguments) to run when the interpreter
// begins to exit, before it joins its non-daemon threads: with threading's
// own exit hooks, as the host's executors do, or with atexit on a host
// without them. Once the interpreter is shutting down nothing is registered.
void run_before_thread_joins(py::object hook);

// thread.is_alive(), false for None (a thread not made yet).
bool is_alive(const py::handle& thread);
// Whether `thread` is threading.current_thread().
bool is_current_thread(const py::handle& thread);

// thread.join(timeout), for a thread (None allowed) that is alive and is
// not the calling one: a stop that waits for its thread may come from that
// very thread (from the function it runs), which cannot wait for itself and
// ends once its function returns anyway. A `timeout` of None waits without
// limit. The join runs under exit_safe (safe_ref.h).
void join_unless_current(const py::handle& thread, const py::handle& timeout = py::none());

// Takes the workers of a concurrent.futures thread pool out of the joins
// the interpreter's exit makes: the exit waits for every pool worker to
// finish its job, which for a call with a long deadline of its own may be
// long after the pool's owner gave up on it. For a pool of daemon workers
// whose owner bounds their work itself. Does nothing on a host that keeps no
// such list.
void leave_out_of_exit_joins(const py::handle& pool);

namespace capi {

// make_thread() for C API code (objects.h): the thread (not started) runs
// `target()`; a failure throws PyErrorSet.
SafeRef make_thread(PyObject* target, const char* name, bool daemon);

// is_alive() for C API code.
bool is_alive(PyObject* thread);

// join_unless_current() for C API code.
void join_unless_current(PyObject* thread, PyObject* timeout = Py_None);

}  // namespace capi

}  // namespace vp::glue
