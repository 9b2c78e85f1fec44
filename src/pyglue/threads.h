// Threads that Python can see: real threading.Thread objects, so that names,
// daemon flags, threading.enumerate() and threading.excepthook behave as for
// threads written in Python.
#pragma once

#include <pybind11/pybind11.h>

namespace vp::glue {

namespace py = pybind11;

// A threading.Thread (not started) running `target(*args)`. A null `name`
// keeps Python's default naming ("Thread-N (target name)").
py::object make_thread(py::object target, const char* name, bool daemon,
                       py::tuple args = py::tuple());

// make_thread(...) followed by start(); returns the thread.
py::object start_thread(py::object target, const char* name, bool daemon,
                        py::tuple args = py::tuple());

}  // namespace vp::glue
