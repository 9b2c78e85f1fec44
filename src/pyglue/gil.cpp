#include "pyglue/gil.h"

#include <pythread.h>

#include <atomic>

namespace vp::glue {

namespace py = pybind11;

namespace {

// threading.main_thread().ident through the C API (this may run on a daemon
// thread); 0, with no error left pending, when it cannot be read.
unsigned long read_main_ident() {
  SafeRef threading = steal(PyImport_ImportModule("threading"));
  SafeRef main =
      threading ? steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : SafeRef();
  SafeRef ident = main ? steal(PyObject_GetAttrString(main.get(), "ident")) : SafeRef();
  const unsigned long value = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return 0;
  }
  return value;
}

}  // namespace

bool on_main_thread() {
  static std::atomic<unsigned long> main_ident{0};
  unsigned long ident = main_ident.load(std::memory_order_relaxed);
  if (ident == 0) {
    ident = read_main_ident();
    main_ident.store(ident, std::memory_order_relaxed);
  }
  return ident != 0 && PyThread_get_thread_ident() == ident;
}

void check_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace vp::glue
