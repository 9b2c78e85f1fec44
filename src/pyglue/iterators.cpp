#include "pyglue/iterators.h"

#include <new>
#include <stdexcept>
#include <utility>

namespace vp::glue {

namespace {

struct IterObject {
  PyObject_HEAD IteratorSteps* steps;  // null once the sequence has finished
  bool running;
};

PyTypeObject* iterator_type = nullptr;

// A sequence that ended or raised has released what it held: only drop the
// steps (and what they captured).
void release_steps(IterObject* self) {
  IteratorSteps* steps = self->steps;
  self->steps = nullptr;
  delete steps;
}

// Closes a sequence that has not finished.
void finish(IterObject* self) {
  IteratorSteps* steps = self->steps;
  if (steps == nullptr) return;
  self->steps = nullptr;
  auto close = std::move(steps->close);
  delete steps;
  if (close) close();
}

// Sets the Python error for a C++ exception as pybind11 would for a bound
// function.
void set_error_from_current() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, "std::bad_alloc");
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
  }
}

PyObject* iter_next(PyObject* obj) {
  auto* self = reinterpret_cast<IterObject*>(obj);
  if (self->steps == nullptr) return nullptr;
  if (self->running) {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
  }
  self->running = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{self->running};
  try {
    py::object value = self->steps->next();
    if (!value) {
      release_steps(self);
      return nullptr;
    }
    return value.release().ptr();
  } catch (py::stop_iteration&) {
    release_steps(self);
    return nullptr;
  } catch (py::error_already_set&) {
    release_steps(self);
    set_error_from_current();
    return nullptr;
  } catch (std::exception&) {
    release_steps(self);
    set_error_from_current();
    return nullptr;
  }
}

PyObject* iter_close(PyObject* obj, PyObject*) {
  auto* self = reinterpret_cast<IterObject*>(obj);
  if (self->running) {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
  }
  try {
    finish(self);
  } catch (std::exception&) {
    set_error_from_current();
    return nullptr;
  }
  Py_RETURN_NONE;
}

void iter_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<IterObject*>(obj);
  PyTypeObject* type = Py_TYPE(obj);
  // The object may go while an error is propagating: keep that error.
  PyObject *err_type, *err_value, *err_trace;
  PyErr_Fetch(&err_type, &err_value, &err_trace);
  try {
    finish(self);
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("closing an unfinished iterator");
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    PyErr_WriteUnraisable(obj);
  }
  PyErr_Restore(err_type, err_value, err_trace);
  type->tp_free(obj);
  Py_DECREF(type);
}

PyMethodDef iter_methods[] = {
    {"close", iter_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot iter_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iter_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iter_next)},
    {Py_tp_methods, iter_methods},
    {0, nullptr},
};

PyType_Spec iter_spec = {
    "vantor_protocol.iterator", sizeof(IterObject), 0, Py_TPFLAGS_DEFAULT, iter_slots,
};

}  // namespace

void register_iterator_type(py::module_& scope) {
  if (iterator_type != nullptr) return;
  PyObject* type = PyType_FromSpec(&iter_spec);
  if (type == nullptr) throw py::error_already_set();
  // Leaked on purpose: the type lives as long as the process.
  iterator_type = reinterpret_cast<PyTypeObject*>(type);
  scope.attr("iterator") = py::handle(type);
}

py::object make_iterator(IteratorSteps steps) {
  auto* holder = new IteratorSteps(std::move(steps));
  PyObject* obj = iterator_type->tp_alloc(iterator_type, 0);
  if (obj == nullptr) {
    delete holder;
    throw py::error_already_set();
  }
  auto* self = reinterpret_cast<IterObject*>(obj);
  self->steps = holder;
  self->running = false;
  return py::reinterpret_steal<py::object>(obj);
}

}  // namespace vp::glue
