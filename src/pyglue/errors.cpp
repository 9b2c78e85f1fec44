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

namespace {

bool is_surrogate(Py_UCS4 c) { return c >= 0xD800 && c <= 0xDFFF; }

// The new str reference a C API call returned; null throws its error.
py::str owned_str(PyObject* text) {
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

// `text` (a str, or a subclass) as a plain str that UTF-8 can encode: a new
// reference, or null with the error pending.
PyObject* encodable_text(PyObject* text) {
  SafeRef plain = steal(PyUnicode_FromObject(text));
  if (!plain || PyUnicode_MAX_CHAR_VALUE(plain.get()) < 0xD800) return plain.release();
  const int kind = PyUnicode_KIND(plain.get());
  const void* data = PyUnicode_DATA(plain.get());
  const Py_ssize_t length = PyUnicode_GET_LENGTH(plain.get());
  bool any = false;
  for (Py_ssize_t i = 0; i < length && !any; ++i) any = is_surrogate(PyUnicode_READ(kind, data, i));
  if (!any) return plain.release();
  SafeRef bytes = steal(PyUnicode_AsEncodedString(plain.get(), "utf-8", "backslashreplace"));
  if (!bytes) return nullptr;
  return PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()),
                              "strict");
}

// What reading an object's text raised, taken from the pending error: its
// type's name and, when that reads cleanly, its own text.
std::string what_was_raised() {
  SafeRef error = take_error();
  std::string said = error ? Py_TYPE(error.get())->tp_name : "an unknown error";
  if (!error) return said;
  SafeRef text = steal(PyObject_Str(error.get()));
  SafeRef clean = text ? steal(encodable_text(text.get())) : SafeRef();
  Py_ssize_t size = 0;
  const char* utf8 = clean ? PyUnicode_AsUTF8AndSize(clean.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
  } else if (size > 0) {
    said += ": " + std::string(utf8, static_cast<std::size_t>(size));
  }
  return said;
}

// `read(value)` (PyObject_Str or PyObject_Repr) made readable as errors.h
// says; `what` names the text in the note ("text", "repr").
py::str readable(const py::handle& value, PyObject* (*read)(PyObject*), const char* what) {
  SafeRef text = steal(read(value.ptr()));
  if (text) text = steal(encodable_text(text.get()));
  if (text) return py::reinterpret_steal<py::str>(text.release());
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  const std::string note = std::string(Py_TYPE(value.ptr())->tp_name) + " (its " + what +
                           " could not be read: " + what_was_raised() + ")";
  return owned_str(PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size())));
}

}  // namespace

py::str error_text(const py::handle& value) { return readable(value, PyObject_Str, "text"); }

py::str repr_text(const py::handle& value) { return readable(value, PyObject_Repr, "repr"); }

py::object log_message(const py::handle& error) {
  SafeRef text = steal(PyObject_Str(error.ptr()));
  if (text) return py::reinterpret_borrow<py::object>(error);
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
  return error_text(error);
}

py::str encodable(const py::handle& text) { return owned_str(encodable_text(text.ptr())); }

py::str shortened(const py::str& text, Py_ssize_t longest) {
  if (PyUnicode_GET_LENGTH(text.ptr()) <= longest) return text;
  py::str kept = owned_str(PyUnicode_Substring(text.ptr(), 0, longest));
  return owned_str(PyUnicode_Concat(kept.ptr(), py::str(kCutMark).ptr()));
}

py::str sent_error_text(const py::handle& value) { return shortened(error_text(value)); }

std::string traceback_text(const py::handle& value) {
  try {
    py::object lines = py::module_::import("traceback").attr("format_exception")(value);
    return std::string(encodable(py::str("").attr("join")(lines)));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    e.restore();
    return std::string(Py_TYPE(value.ptr())->tp_name) +
           " (its traceback could not be formatted: " + what_was_raised() + ")\n";
  }
}

namespace capi {

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw PyErrorSet{};
}

}  // namespace capi

}  // namespace vp::glue
