// start(), the polling pool, stop() and force_stop(), and the start-up hook
// of the process clean-up mode (whose Linux part is process_cleanup.cpp).
#include <pybind11/pybind11.h>

#include <string>

#include "pyglue/gil.h"
#include "pyglue/hidden.h"
#include "pyglue/threads.h"
#include "vantor_protocol/base_runner/internal.h"

namespace py = pybind11;

namespace vantor_protocol::base_runner {

namespace {

// Keeps the stop messages from printing logging tracebacks at interpreter
// exit, when the handlers' streams may be closed already.
struct SuppressLoggingIOError {
  py::object saved;
};

void set_stop_flags(py::object& self) {
  self.attr("is_stop") = true;
  notify_stop();
  global("HealthProbeRequestHandler").attr("is_alive") = false;
}

void log_suppressed(const char* message) {
  py::object cm = global("_suppress_logging_io_error")();
  cm.attr("__enter__")();
  try {
    global("logger").attr("info")(message);
  } catch (py::error_already_set&) {
    cm.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  cm.attr("__exit__")(py::none(), py::none(), py::none());
}

void stop_tasks(py::object& self, bool wait) {
  PyLockGuard guard(self.attr("auto_annotation_tasks_lock"));
  py::list tasks(self.attr("auto_annotation_tasks").attr("values")());
  for (py::handle task : tasks) task.attr("stop")(py::arg("wait") = wait);
}

void cancel_live_calls(py::object& self) {
  py::list calls;
  {
    PyLockGuard guard(self.attr("_active_streams_lock"));
    calls = py::list(self.attr("_active_streams"));
  }
  for (py::handle call : calls) call.attr("cancel")();
}

py::object pool_of(py::object& self) {
  py::dict d = py::getattr(self, "__dict__");
  if (d.contains("pool")) return d["pool"];
  return py::none();
}

// What stop() does once the flags are set, in order: stop the tasks and wait
// for them, cancel the live calls, shut the polling pool down waiting for its
// threads, shut the abort executor down.
void stop_remaining(py::object self) {
  stop_tasks(self, /*wait=*/true);
  cancel_live_calls(self);
  py::object pool = pool_of(self);
  if (truthy(pool)) pool.attr("shutdown")(py::arg("wait") = true);
  global("shutdown_abort_executor")();
}

}  // namespace

py::object suppress_logging_io_error() {
  vp::glue::register_once([](py::module_& scope) {
    py::class_<SuppressLoggingIOError>(scope, "_suppress_logging_io_error")
        .def("__enter__",
             [](SuppressLoggingIOError& self) {
               py::module_ logging = py::module_::import("logging");
               self.saved = logging.attr("raiseExceptions");
               logging.attr("raiseExceptions") = false;
             })
        .def("__exit__", [](SuppressLoggingIOError& self, py::object, py::object, py::object) {
          py::module_::import("logging").attr("raiseExceptions") = self.saved;
          return false;
        });
  });
  return py::cast(SuppressLoggingIOError{});
}

void run_init_process(py::object self) {
  py::object log = self.attr("logger");
  if (!global_flag("VANTOR_ENABLE_PROCESS_CLEANUP")) {
    log.attr("info")("process cleanup not enabled");
    return;
  }
  const std::string platform = py::module_::import("sys").attr("platform").cast<std::string>();
  if (platform.rfind("linux", 0) != 0) {
    log.attr("warning")("VANTOR_ENABLE_PROCESS_CLEANUP is only supported on Linux.");
    return;
  }
  run_linux_process_cleanup(self);
}

namespace {

// How long a stopped runner's start() waits for its control thread.
constexpr double kControlJoinSeconds = 5.0;

}  // namespace

void start(py::object self) {
  StartScope running;
  self.attr("_run_init_process")();
  py::object log = self.attr("logger");
  py::object control;
  if (global_flag("VANTOR_CONTROL_CHANNEL_ENABLE")) {
    control = vp::glue::start_thread(global("_start_control_connection"), "control-connection",
                                     /*daemon=*/true, py::make_tuple(self));
    log.attr("info")("Control connection thread started");
  } else {
    log.attr("info")("Control connection thread disabled by VANTOR_CONTROL_CHANNEL_ENABLE");
  }
  // A stopped runner's start() returns once its control thread has ended
  // too (it ends within moments of the stop). That thread is a daemon: were
  // the process to exit while it still closes its call, the interpreter
  // would end it in the middle of that and the exit could crash.
  auto join_control = [&] {
    if (control && truthy(self.attr("is_stop"))) {
      control.attr("join")(py::arg("timeout") = kControlJoinSeconds);
    }
  };
  try {
    self.attr("_long_poll_loop")();
  } catch (py::error_already_set&) {
    join_control();
    throw;
  }
  join_control();
}

namespace {

// Waits for a polling thread's future to finish. On the main thread the wait
// wakes in short slices to run signal handlers: the kernel may hand SIGTERM
// to any thread of the process, and a main thread blocked in one long wait
// would then not run the runner's handler until the polling threads end,
// which they do only once it has run.
void await_polling_thread(py::handle future) {
  if (!vp::glue::on_main_thread()) return;
  py::object wait = py::module_::import("concurrent.futures").attr("wait");
  const double slice = std::chrono::duration<double>(vp::glue::kSignalSlice).count();
  py::list one;
  one.append(future);
  while (!truthy(future.attr("done")())) {
    wait(one, py::arg("timeout") = slice);
    vp::glue::check_signals();
  }
}

}  // namespace

void long_poll_loop(py::object self) {
  py::object log = self.attr("logger");
  py::object n = self.attr("num_parallel_polls");
  log.attr("info")("Starting %d threads...", n);
  try {
    py::object loop = py::cpp_function(
        [](py::object runner, bool is_primary_thread) {
          single_thread_loop(std::move(runner), is_primary_thread);
        },
        py::name("_single_thread_loop"), py::arg("self"), py::arg("is_primary_thread") = false);
    if (py::int_(n).cast<long long>() == 1) {
      single_thread_loop(self, true);
      return;
    }
    py::object pool = global("ThreadPoolExecutor")(py::arg("max_workers") = n);
    self.attr("pool") = pool;
    log.attr("debug")("Primary thread index: %d", 0);
    py::list futures;
    const long long count = py::int_(n).cast<long long>();
    for (long long i = 0; i < count; ++i) {
      // A stop that comes while the threads are still being started has shut
      // the pool down already: the threads not yet submitted would end at
      // once anyway, and submitting them would fail start().
      if (truthy(self.attr("is_stop"))) break;
      try {
        futures.append(pool.attr("submit")(loop, self, i == 0));
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError) || !truthy(self.attr("is_stop"))) throw;
        break;
      }
      py::object delay = global("TIME_DELAY_BETWEEN_THREAD_STARTS");
      std::string text = "Sleeping for " + py::str(delay).cast<std::string>() +
                         " second before starting thread %d";
      log.attr("debug")(text, i + 1);
      py::module_::import("time").attr("sleep")(delay);
    }
    for (py::handle future : futures) {
      await_polling_thread(future);
      log.attr("debug")(future.attr("result")());
    }
    pool.attr("shutdown")(py::arg("wait") = true);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    log.attr("info")("KeyboardInterrupt caught by main thread. Shutting down...");
    self.attr("force_stop")();
    py::module_::import("os").attr("_exit")(130);
  }
}

void stop(py::object self, py::object signum, py::object /*frame*/) {
  set_stop_flags(self);
  log_suppressed("Stopping runner...");
  if (!signum.is_none() && vp::glue::on_main_thread()) {
    // Running as a signal handler: it interrupted the main thread between two
    // bytecodes of whatever it was doing, which may hold a lock that the
    // remaining steps need (the task table's or the live calls' lock while a
    // single polling loop runs there, gRPC's own lock of a call being
    // created). Waiting for it here would wait for this very thread, so the
    // remaining steps run, in order, on a thread of their own; it is not a
    // daemon, so the interpreter lets it finish before it exits.
    vp::glue::start_thread(py::cpp_function(&stop_remaining, py::name("stop")), "runner-stop",
                           /*daemon=*/false, py::make_tuple(self));
    return;
  }
  stop_remaining(self);
}

void force_stop(py::object self, py::object /*signum*/, py::object /*frame*/) {
  set_stop_flags(self);
  log_suppressed("Force stopping runner...");
  stop_tasks(self, /*wait=*/false);
  cancel_live_calls(self);
  py::object pool = pool_of(self);
  if (truthy(pool)) {
    pool.attr("shutdown")(py::arg("wait") = false, py::arg("cancel_futures") = true);
  }
}

}  // namespace vantor_protocol::base_runner
