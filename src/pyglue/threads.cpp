#include "pyglue/threads.h"

namespace vp::glue {

py::object make_thread(py::object target, const char* name, bool daemon, py::tuple args) {
  py::object thread_type = py::module_::import("threading").attr("Thread");
  py::object name_arg = name != nullptr ? py::object(py::str(name)) : py::object(py::none());
  return thread_type(py::arg("target") = target, py::arg("name") = name_arg, py::arg("args") = args,
                     py::arg("daemon") = daemon);
}

py::object start_thread(py::object target, const char* name, bool daemon, py::tuple args) {
  py::object thread = make_thread(std::move(target), name, daemon, std::move(args));
  thread.attr("start")();
  return thread;
}

void run_before_thread_joins(py::object hook) {
  py::object threading = py::module_::import("threading");
  py::object register_hook = py::getattr(threading, "_register_atexit", py::none());
  if (register_hook.is_none()) {
    py::module_::import("atexit").attr("register")(hook);
    return;
  }
  try {
    register_hook(hook);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;  // already shutting down
  }
}

}  // namespace vp::glue
