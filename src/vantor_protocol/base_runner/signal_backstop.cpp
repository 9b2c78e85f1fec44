// The runner's side of the SIGTERM backstop (signal_backstop_core.h): which
// handler it runs for the signals the main thread does not get to, and how
// long a stop may take before the process ends regardless.
#include <pybind11/pybind11.h>

#include <chrono>
#include <csignal>
#include <cstdint>

#include "pyglue/calls.h"
#include "pyglue/safe_ref.h"
#include "vantor_protocol/base_runner/internal.h"
#include "vantor_protocol/base_runner/signal_backstop_core.h"

namespace py = pybind11;

namespace vantor_protocol::base_runner {

namespace {

using vp::glue::exit_safe;
using vp::glue::SafeRef;

// Beyond the grace period and the stop's own last wait, what a stop may
// take (the tasks' stop, the pool's shut-down) before the backstop counts
// it as one that never finishes.
constexpr auto kHardLimitMargin = std::chrono::seconds(10);
// Signals handled at once: the first stops the runner, a second forces it.
constexpr std::uint64_t kMostRuns = 2;

// The handler the backstop runs; read and replaced with the GIL held.
SafeRef& target() {
  static SafeRef* handler = new SafeRef;  // kept to the end of the process
  return *handler;
}

// The handler, when it is still the one installed for SIGTERM, called as
// the signal would have: target(SIGTERM, None).
void run_target(std::uint64_t count) {
  SafeRef signal = SafeRef::steal(PyImport_ImportModule("signal"));
  SafeRef signum = SafeRef::steal(PyLong_FromLong(SIGTERM));
  SafeRef current = signal && signum ? SafeRef::steal(exit_safe([&] {
    return PyObject_CallMethod(signal.get(), "getsignal", "O", signum.get());
  }))
                                     : SafeRef();
  if (!current) {
    PyErr_WriteUnraisable(nullptr);
    return;
  }
  if (current.get() != target().get()) return;  // the host has its own now
  for (std::uint64_t i = 0; i < count && i < kMostRuns; ++i) {
    SafeRef done = SafeRef::steal(exit_safe([&] {
      return PyObject_CallFunctionObjArgs(current.get(), signum.get(), Py_None, nullptr);
    }));
    if (!done) PyErr_WriteUnraisable(current.get());
  }
}

// On a thread of the backstop's own, not known to Python.
void run_unhandled(std::uint64_t count) {
  if (!Py_IsInitialized()) return;
  const PyGILState_STATE gil = exit_safe([] { return PyGILState_Ensure(); });
  run_target(count);
  PyGILState_Release(gil);
}

}  // namespace

void install_sigterm_backstop(py::object& self, const py::object& before) {
  if (before.is_none() || !before.equal(self.attr("stop"))) return;
  py::module_ signal = py::module_::import("signal");
  py::object handler = signal.attr("getsignal")(signal.attr("SIGTERM"));
  target() = SafeRef::borrow(handler.ptr());
  const double grace = py::float_(self.attr("stop_grace_period_sec")).cast<double>();
  signal_backstop::Settings settings;
  settings.hard_limit =
      settings.handler_delay + StopState::grace_of_seconds(grace) + kHardLimitMargin;
  settings.on_unhandled = &run_unhandled;
  signal_backstop::install(std::move(settings));
}

}  // namespace vantor_protocol::base_runner
