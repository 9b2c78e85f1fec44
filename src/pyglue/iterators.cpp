/*
 * Implements a Python iterator type on the C API whose behaviour comes from a pair of C++
 * functions, one for the next value and one for closing. make_iterator() moves the pair to the
 * heap and hands it to a new object, so register_iterator_type() has to run first. Each __next__
 * runs one step; an end or an error deletes the pair, and a null pointer then marks the sequence
 * as finished. close() and deallocation share one path that runs the close function only if the
 * sequence has not finished.
 */
#include "pyglue/iterators.h"

#include <utility>

#include "pyglue/errors.h"
#include "pyglue/safe_ref.h"

namespace vp::glue {

namespace {

struct IterObject {
  PyObject_HEAD IteratorSteps* steps;  // null once the sequence has finished
  // True while a step executes. A step may let go of the GIL or call back into Python, so another
  // call can arrive in the middle of it.
  bool running;
};

PyTypeObject* iterator_type = nullptr;

// A sequence that ended or raised has released what it held: only drop the
// steps (and what they captured).
void release_steps(IterObject* self) {
  IteratorSteps* steps = self->steps;
  // Cleared before the delete, because destroying the captures can run Python code that reaches
  // this iterator again; it then finds a finished sequence.
  self->steps = nullptr;
  delete steps;
}

// Closes a sequence that has not finished.
void finish(IterObject* self) {
  IteratorSteps* steps = self->steps;
  if (steps == nullptr) return;
  self->steps = nullptr;
  // Taken out first so that the step function and its captures are gone before close runs. With
  // the pointer already null, a second close() does nothing, even if this one throws.
  auto close = std::move(steps->close);
  delete steps;
  if (close) close();
}

PyObject* iter_next(PyObject* obj) {
  auto* self = reinterpret_cast<IterObject*>(obj);
  // Null without an error set is the protocol's end of iteration, so a finished iterator keeps
  // reporting the end.
  if (self->steps == nullptr) return nullptr;
  if (self->running) {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
  }
  self->running = true;
  // Clears the flag on every way out, including the error returns.
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{self->running};
  py::object value;
  const bool ok = translate_exceptions([&] {
    try {
      value = self->steps->next();
    } catch (py::stop_iteration&) {
      value = py::object();
    }
  });
  // Both cases finish the sequence; they differ only in whether an error is left pending for the
  // caller.
  if (!ok || !value) {
    release_steps(self);
    return nullptr;
  }
  return value.release().ptr();
}

PyObject* iter_close(PyObject* obj, PyObject*) {
  auto* self = reinterpret_cast<IterObject*>(obj);
  // Closing now would delete the function that is still executing.
  if (self->running) {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
  }
  if (!translate_exceptions([&] { finish(self); })) return nullptr;
  Py_RETURN_NONE;
}

void iter_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<IterObject*>(obj);
  PyTypeObject* type = Py_TYPE(obj);
  // The object may go while an error is propagating: keep that error.
  SafeRef propagating = take_error();
  if (!translate_exceptions([&] { finish(self); })) PyErr_WriteUnraisable(obj);
  restore_error(std::move(propagating));
  type->tp_free(obj);
  // An instance of a heap type holds a reference to its type. It is dropped last, since tp_free is
  // still read from the type above.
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
  // Ownership passes to the object only once it is allocated; until then a failure must delete the
  // pair here.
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
