// start() and the polling pool, the context manager of the stop messages,
// and the start-up hook of the process clean-up mode (whose Linux part is
// process_cleanup.cpp). stop() and force_stop() are in stopping.cpp.
#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "pyglue/gil.h"
#include "pyglue/hidden.h"
#include "pyglue/names.h"
#include "pyglue/threads.h"
#include "vantor_protocol/base_runner/internal.h"
#include "vantor_protocol/base_runner/stop_state_core.h"

namespace py = pybind11;

namespace vantor_protocol::base_runner {

namespace {

// Keeps the stop messages from printing logging tracebacks at interpreter
// exit, when the handlers' streams may be closed already.
struct SuppressLoggingIOError {
  py::object saved;
};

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
  // This runner's start(), as its stop sees it.
  struct RunnerStart {
    StopState& st;
    explicit RunnerStart(StopState& s) : st(s) { st.start_entered(); }
    ~RunnerStart() { st.start_left(); }
  } runner_start{stop_state(self)};
  py::object sigterm_before;
  if (vp::glue::on_main_thread()) {
    py::module_ signal = py::module_::import("signal");
    sigterm_before = signal.attr("getsignal")(signal.attr("SIGTERM"));
  }
  self.attr("_run_init_process")();
  if (sigterm_before) install_sigterm_backstop(self, sigterm_before);
  py::object log = self.attr("logger");
  py::object control;
  if (global_flag("VANTOR_CONTROL_CHANNEL_ENABLE")) {
    control =
        vp::glue::start_thread(global(VP_NAME("_start_control_connection")), "control-connection",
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

// Raised by the done callbacks of the futures start() waits for.
struct Wakeup {
  std::mutex mutex;
  std::condition_variable raised;
  bool up = false;

  void raise() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      up = true;
    }
    raised.notify_all();
  }

  // Waits at most `slice`; returns (and lowers) whether it was raised.
  bool wait(std::chrono::steady_clock::duration slice) {
    std::unique_lock<std::mutex> lock(mutex);
    const bool was = raised.wait_for(lock, slice, [this] { return up; });
    up = false;
    return was;
  }
};

// Waits for a polling thread's future to finish; returns false when the
// runner's stop has given up on the items in flight first (their threads
// may never end). The wait is a C++ one, without the GIL, woken by the
// done callbacks of both futures (`wakeup`).
// On the main thread it wakes in short slices to run signal handlers: the
// kernel may hand SIGTERM to any thread of the process, and a main thread
// blocked in one long wait would then not run the runner's handler until
// the polling threads end, which they do only once it has run.
bool await_polling_thread(py::handle future, py::handle abandoned, Wakeup& wakeup) {
  while (!truthy(future.attr(VP_NAME("done"))())) {
    if (truthy(abandoned.attr(VP_NAME("done"))())) return false;
    vp::glue::interruptible_wait(
        [&](std::chrono::steady_clock::duration slice) { return wakeup.wait(slice); },
        std::chrono::steady_clock::duration::zero(), /*forever=*/true);
  }
  return true;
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
    py::object pool = global(VP_NAME("ThreadPoolExecutor"))(py::arg("max_workers") = n);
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
      py::object delay = global(VP_NAME("TIME_DELAY_BETWEEN_THREAD_STARTS"));
      std::string text = "Sleeping for " + py::str(delay).cast<std::string>() +
                         " second before starting thread %d";
      log.attr("debug")(text, i + 1);
      py::module_::import("time").attr("sleep")(delay);
    }
    py::object abandoned = abandoned_future(self);
    auto wakeup = std::make_shared<Wakeup>();
    py::cpp_function on_done([wakeup](py::handle) { wakeup->raise(); }, py::name("_wake_start"));
    // Once per start(): the runner's future keeps its callbacks until it is
    // done. The callbacks share `wakeup`, which may outlive this call.
    abandoned.attr(VP_NAME("add_done_callback"))(on_done);
    for (py::handle future : futures) future.attr(VP_NAME("add_done_callback"))(on_done);
    bool all_ended = true;
    for (py::handle future : futures) {
      if (!await_polling_thread(future, abandoned, *wakeup)) {
        all_ended = false;
        break;
      }
      log.attr("debug")(future.attr("result")());
    }
    // A thread still inside the model with an item the stop gave up on is
    // not waited for.
    if (all_ended) {
      pool.attr("shutdown")(py::arg("wait") = true);
    } else {
      pool.attr("shutdown")(py::arg("wait") = false, py::arg("cancel_futures") = true);
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    log.attr("info")("KeyboardInterrupt caught by main thread. Shutting down...");
    self.attr("force_stop")();
    py::module_::import("os").attr("_exit")(130);
  }
}

}  // namespace vantor_protocol::base_runner
