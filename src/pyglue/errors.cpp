#include "pyglue/errors.h"

#include <new>
#include <stdexcept>

#include "pyglue/safe_ref.h"

namespace vp::glue {

void register_error_translator() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const PyErrorSet&) {
      set_error(std::current_exception());
    }
  });
}

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

void raise(const py::handle& type, const std::string& message) {
  // Raise an instance of exactly this class: pybind11 mis-handles a built-in
  // error that was set under a base class of its real type.
  py::object exc = type(message);
  raise_instance(exc);
}

void raise_instance(const py::handle& exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

void set_error(const std::exception_ptr& error) {
  // The order matters: the standard classes derive from one another.
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const PyErrorSet&) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "a C API call failed without setting an error");
    }
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::domain_error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::length_error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::out_of_range& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const std::range_error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::overflow_error& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "Caught an unknown exception!");
  }
}

void write_unraisable(const std::exception_ptr& error, const py::handle& context) {
  set_error(error);
  // The hook runs Python code: a daemon thread may be ended in it.
  exit_safe([&] { PyErr_WriteUnraisable(context.ptr()); });
}

py::object value_with_traceback(const py::error_already_set& error) {
  py::object value = error.value();
  const py::object& trace = error.trace();
  if (trace && !trace.is_none() && PyTraceBack_Check(trace.ptr())) {
    PyException_SetTraceback(value.ptr(), trace.ptr());
  }
  return value;
}

void drop_tracebacks(PyObject* exc) {
  // A chain that loops back on itself ends at the first exception seen again;
  // the bound keeps a pathological chain from taking long. Dropping a
  // traceback frees frames, whose finalisers run: the exceptions still to
  // visit are held by strong references meanwhile.
  constexpr int kMaxChain = 64;
  const PyObject* seen[kMaxChain];  // compared by address only
  int count = 0;
  SafeRef pending[kMaxChain];
  int todo = 0;
  if (exc != nullptr) pending[todo++] = SafeRef::borrow(exc);
  while (todo > 0 && count < kMaxChain) {
    SafeRef current = std::move(pending[--todo]);
    if (!PyExceptionInstance_Check(current.get())) continue;
    bool again = false;
    for (int i = 0; i < count && !again; ++i) again = seen[i] == current.get();
    if (again) continue;
    seen[count++] = current.get();
    SafeRef cause = SafeRef::steal(PyException_GetCause(current.get()));
    SafeRef context = SafeRef::steal(PyException_GetContext(current.get()));
    for (SafeRef* linked : {&cause, &context}) {
      if (*linked && todo < kMaxChain) pending[todo++] = std::move(*linked);
    }
    PyException_SetTraceback(current.get(), Py_None);
  }
}

std::string traceback_text(const py::handle& value) {
  py::object lines = py::module_::import("traceback").attr("format_exception")(value);
  return py::str("").attr("join")(lines).cast<std::string>();
}

namespace capi {

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw PyErrorSet{};
}

}  // namespace capi

}  // namespace vp::glue
