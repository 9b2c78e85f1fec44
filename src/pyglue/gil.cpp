#include "pyglue/gil.h"

#include <pythread.h>

#include <atomic>

namespace vp::glue {

namespace py = pybind11;

bool on_main_thread() {
  static std::atomic<unsigned long> main_ident{0};
  unsigned long ident = main_ident.load(std::memory_order_relaxed);
  if (ident == 0) {
    ident =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    main_ident.store(ident, std::memory_order_relaxed);
  }
  return PyThread_get_thread_ident() == ident;
}

void check_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace vp::glue
