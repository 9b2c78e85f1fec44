// stop() and force_stop(): how a runner stops taking work, lets the items
// in flight finish for at most its grace period, and what it does with
// those it gives up on; the exit-time stop.
#include <pybind11/pybind11.h>

#include <pythread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "pyglue/durations.h"
#include "pyglue/gil.h"
#include "pyglue/hidden.h"
#include "pyglue/names.h"
#include "pyglue/safe_ref.h"
#include "pyglue/settings.h"
#include "pyglue/threads.h"
#include "vantor_protocol/base_runner/internal.h"
#include "vantor_protocol/base_runner/signal_backstop_core.h"
#include "vantor_protocol/base_runner/stop_state_core.h"

namespace py = pybind11;

namespace vantor_protocol::base_runner {

namespace {

constexpr double kDefaultGraceSeconds = 25.0;
// How long the exit-time stop waits for a start() (typically on a daemon
// thread) to return before the interpreter goes on finalising.
constexpr double kExitWaitForStartSeconds = 10.0;
// Under SIGTERM, how long the stop gives start() to return once it has
// given up on the items in flight, before it ends the process itself.
constexpr auto kStartReturnAfterAbandon = std::chrono::milliseconds(500);

// Set once the interpreter has begun to exit: a runner that was never
// started then stops without a word.
std::atomic<bool> g_exiting{false};

// Per runner, on the runner as `_stop_state`. `abandoned` is a
// concurrent.futures.Future that the stop completes when it gives up on
// the items in flight, so that start() stops waiting for their threads.
struct StopStateHolder {
  std::shared_ptr<StopState> state = std::make_shared<StopState>();
  py::object abandoned;
};

StopStateHolder& holder(py::handle runner) {
  vp::glue::register_once(
      [](py::module_& scope) { py::class_<StopStateHolder>(scope, "StopState"); });
  vp::glue::SafeRef d =
      vp::glue::SafeRef::steal(PyObject_GetAttr(runner.ptr(), VP_NAME("__dict__").ptr()));
  if (!d) throw py::error_already_set();
  py::handle key = VP_NAME("_stop_state");
  PyObject* found = PyDict_GetItemWithError(d.get(), key.ptr());  // borrowed
  if (found == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    // A runner whose construction did not get this far.
    StopStateHolder made;
    made.abandoned = py::module_::import("concurrent.futures").attr("Future")();
    py::object obj = py::cast(std::move(made));
    if (PyDict_SetItem(d.get(), key.ptr(), obj.ptr()) != 0) throw py::error_already_set();
    return obj.cast<StopStateHolder&>();  // the dict keeps it alive
  }
  return py::handle(found).cast<StopStateHolder&>();
}

bool is_sigterm(const py::object& signum) {
  if (!PyLong_Check(signum.ptr())) return false;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(signum.ptr(), &overflow);
  return overflow == 0 && value == SIGTERM;
}

StopState::ThreadId this_thread() { return PyThread_get_thread_ident(); }

std::string joined(const std::vector<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) {
    if (!text.empty()) text += ", ";
    text += id.empty() ? "(no id)" : id;
  }
  return text;
}

void set_stop_flags(py::object& self) {
  self.attr("is_stop") = true;
  notify_stop();
  global(VP_NAME("HealthProbeRequestHandler")).attr("is_alive") = false;
}

void log_suppressed(const char* message) {
  py::object cm = global(VP_NAME("_suppress_logging_io_error"))();
  cm.attr("__enter__")();
  try {
    global(VP_NAME("logger")).attr("info")(message);
  } catch (py::error_already_set&) {
    cm.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  cm.attr("__exit__")(py::none(), py::none(), py::none());
}

// Tells a task when its waiting stop must be over: a time.monotonic()
// instant, on the task as `_stop_deadline`.
void set_stop_deadline(const py::handle& task, StopState::Clock::time_point deadline) {
  const double left = std::chrono::duration<double>(deadline - StopState::Clock::now()).count();
  task.attr("_stop_deadline") = vp::glue::monotonic_time() + std::max(left, 0.0);
}

// Stops every task; a waiting stop ends by `deadline`, the end of the grace
// period of the runner's first stop: the tasks and the items in flight share
// it, so that the whole stop ends within the grace period. A task being
// started holds the task-table lock (its video probe may wait a minute on a
// source that never answers), so its start is ended first, without the lock.
void stop_tasks(py::object& self, bool wait, StopState::Clock::time_point deadline = {}) {
  py::module_::import("vantor_protocol.auto_annotation_task").attr("_interrupt_starts")(self);
  PyLockGuard guard(self.attr("auto_annotation_tasks_lock"));
  py::list tasks(self.attr("auto_annotation_tasks").attr("values")());
  for (py::handle task : tasks) {
    if (wait) set_stop_deadline(task, deadline);
    task.attr("stop")(py::arg("wait") = wait);
    signal_backstop::stop_progress();
  }
  py::list finished;
  for (auto entry : py::dict(self.attr("auto_annotation_tasks"))) {
    if (truthy(entry.second.attr("is_done")())) finished.append(entry.first);
  }
  drop_tasks(self.attr("auto_annotation_tasks"), finished, /*stop_them=*/false);
}

// Cancels the live calls of a snapshot; with `keep_in_flight`, not those
// that carry an item in flight.
void cancel_live_calls(py::object& self, bool keep_in_flight) {
  py::list calls;
  {
    PyLockGuard guard(self.attr("_active_streams_lock"));
    calls = py::list(self.attr("_active_streams"));
  }
  const StopState& st = stop_state(self);
  for (py::handle call : calls) {
    if (keep_in_flight && st.in_flight(call_key(call))) continue;
    call.attr("cancel")();
  }
}

py::object pool_of(py::object& self) {
  py::dict d = py::getattr(self, "__dict__");
  if (d.contains("pool")) return d["pool"];
  return py::none();
}

// Shuts the polling pool down, waiting for its threads unless one of them
// is still inside the model with an item the stop gave up on.
void shut_pool_down(py::object& self) {
  py::object pool = pool_of(self);
  if (!truthy(pool)) return;
  if (stop_state(self).idle()) {
    pool.attr("shutdown")(py::arg("wait") = true);
  } else {
    pool.attr("shutdown")(py::arg("wait") = false, py::arg("cancel_futures") = true);
  }
}

double grace_seconds(py::object& self) {
  py::object value = py::getattr(self, "stop_grace_period_sec", py::none());
  return value.is_none() ? kDefaultGraceSeconds : py::float_(value).cast<double>();
}

py::str seconds_text(double seconds) { return py::str("{:g}").attr("format")(seconds); }

// Ends the process at once with `status`: what is still inside the model
// cannot be interrupted, and the interpreter would wait for it for ever.
// `what` says what the model is still doing, `ids` for which items or tasks.
[[noreturn]] void end_process(const char* what, const std::vector<std::string>& ids, int status) {
  logger().attr("error")("Exiting with status %d: %s: %s", status, what, joined(ids));
  py::module_ sys = py::module_::import("sys");
  for (const char* stream : {"stdout", "stderr"}) {
    try {
      py::object s = sys.attr(stream);
      if (!s.is_none()) s.attr("flush")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
  py::module_::import("os").attr("_exit")(status);
  std::abort();  // not reached
}

constexpr const char* kModelHoldsItems =
    "the model is still working on the items the stop gave up on";
constexpr const char* kModelHoldsTasks =
    "the model is still predicting a frame of the auto-annotation tasks the stop gave up on";

// The tasks whose thread the model still holds after the stop gave up on it.
std::vector<std::string> tasks_held_by_model(py::object& self) {
  std::vector<std::string> ids;
  py::dict d = py::getattr(self, "__dict__");
  if (!d.contains("auto_annotation_tasks_lock")) return ids;
  PyLockGuard guard(d["auto_annotation_tasks_lock"]);
  py::object table = d["auto_annotation_tasks"];
  py::list tasks(table.attr("values")());
  for (py::handle task : tasks) {
    py::object held = py::getattr(task, "_model_holds_thread", py::none());
    if (!held.is_none() && truthy(held())) ids.push_back(py::str(task.attr("task_id")));
  }
  return ids;
}

// The wait for the items in flight. Returns whether they all finished;
// otherwise the stop has given up on them, as force_stop() would.
// `announced` says whether the items waited for were logged already (they
// are logged once).
bool drain(py::object& self, StopStateHolder& h, bool& announced) {
  StopState& st = *h.state;
  const StopState::ThreadId me = this_thread();
  if (st.drain_status(me) == StopState::Drain::kDrained) return true;
  const std::vector<std::string> waiting = st.in_flight_ids();
  if (!waiting.empty() && !announced) {
    announced = true;
    logger().attr("info")("Waiting up to %s s for the items in flight to finish: %s",
                          seconds_text(grace_seconds(self)), joined(waiting));
  }
  // The outcome is the one the wait saw end: a status read again afterwards
  // may already count an item taken since (see wait_drain). A wait that ran
  // to the deadline reads it once more: expired, unless it ended just then.
  StopState::Drain outcome = StopState::Drain::kPending;
  const bool ended = vp::glue::interruptible_wait(
      [&](std::chrono::steady_clock::duration slice) {
        outcome = st.wait_drain(me, slice);
        return outcome != StopState::Drain::kPending;
      },
      st.drain_deadline() - StopState::Clock::now());
  if (!ended) outcome = st.drain_status(me);
  if (outcome == StopState::Drain::kDrained) return true;

  const std::vector<std::string> left = st.in_flight_ids();
  cancel_live_calls(self, /*keep_in_flight=*/false);
  stop_tasks(self, /*wait=*/false);
  st.abandon();
  if (!truthy(h.abandoned.attr("done")())) h.abandoned.attr("set_result")(py::none());
  if (!left.empty()) {
    if (outcome == StopState::Drain::kForced) {
      logger().attr("warning")("Stopping without waiting; giving up on the items in flight: %s",
                               joined(left));
    } else {
      logger().attr("warning")(
          "The stop grace period of %s s has ended; giving up on the items in flight: %s",
          seconds_text(grace_seconds(self)), joined(left));
    }
  }
  return false;
}

// The first stop once the flags are set, in order: stop the tasks and wait
// for them, cancel the calls that wait for work, wait for the items in
// flight (at most the grace period), shut the polling pool down waiting for
// its threads, shut the abort executor down. Under SIGTERM, a model that
// does not return within the grace period does not keep the process alive.
void stop_first(py::object self, bool under_signal) {
  StopStateHolder& h = holder(self);
  std::shared_ptr<StopState> st = h.state;
  struct Finish {
    StopState& st;
    ~Finish() {
      st.finish();
      signal_backstop::stop_finished();
    }
  } finish{*st};
  stop_tasks(self, /*wait=*/true, st->drain_deadline());
  cancel_live_calls(self, /*keep_in_flight=*/true);
  // An item that a cancelled call had already handed over may be taken after
  // the wait saw nothing in flight: it is waited for too, within the same
  // grace period.
  bool announced = false;
  while (drain(self, h, announced) &&
         st->drain_status(this_thread()) != StopState::Drain::kDrained) {
  }
  signal_backstop::stop_progress();
  shut_pool_down(self);
  global(VP_NAME("shutdown_abort_executor"))();
  if (!under_signal || st->idle()) return;
  // start() returns once the stop has given up; when it cannot (the model
  // holds the thread it runs on), the process ends here.
  bool returned;
  {
    vp::glue::GilRelease nogil;
    returned = st->wait_starts_left(kStartReturnAfterAbandon);
  }
  if (!returned && !st->idle()) end_process(kModelHoldsItems, st->in_flight_ids(), 1);
}

// A stop after the first one has finished: its steps again, without a word,
// and within the first one's grace period: what that stop gave up on is not
// waited for again.
void stop_again(py::object self) {
  struct Finish {
    ~Finish() { signal_backstop::stop_finished(); }
  } finish;
  stop_tasks(self, /*wait=*/true, stop_state(self).drain_deadline());
  cancel_live_calls(self, /*keep_in_flight=*/false);
  shut_pool_down(self);
  global(VP_NAME("shutdown_abort_executor"))();
}

// Waits until the first stop, under way on another thread, has finished.
void wait_for_first_stop(StopState& st) {
  vp::glue::interruptible_wait(
      [&](std::chrono::steady_clock::duration slice) { return st.wait_finished(slice); },
      std::chrono::steady_clock::duration::zero(), /*forever=*/true);
}

}  // namespace

StopState& stop_state(py::handle runner) { return *holder(runner).state; }

std::shared_ptr<StopState> shared_stop_state(py::handle runner) { return holder(runner).state; }

py::object abandoned_future(py::handle runner) { return holder(runner).abandoned; }

StopState::Key call_key(py::handle call) { return reinterpret_cast<StopState::Key>(call.ptr()); }

void make_stop_state(py::object& self) {
  double grace = kDefaultGraceSeconds;
  if (auto text = vp::glue::getenv("VANTOR_STOP_GRACE_PERIOD_SEC")) {
    grace = vp::glue::float_setting("VANTOR_STOP_GRACE_PERIOD_SEC", *text).cast<double>();
    if (!(grace > 0) || !std::isfinite(grace)) {
      PyErr_Format(PyExc_ValueError,
                   "VANTOR_STOP_GRACE_PERIOD_SEC must be a positive number of seconds, not %R",
                   text->ptr());
      throw py::error_already_set();
    }
  }
  self.attr("stop_grace_period_sec") = grace;
  holder(self);
}

int stop_cancelled(PyObject* runner, PyObject* call, PyObject* error) {
  using vp::glue::exit_safe;
  using vp::glue::SafeRef;
  if (call == nullptr || call == Py_None || error == nullptr) return 0;
  // The C API only, with SafeRef: the control connection asks this on its
  // daemon thread (pyglue/safe_ref.h).
  SafeRef flag =
      SafeRef::steal(exit_safe([&] { return PyObject_GetAttr(runner, VP_NAME("is_stop").ptr()); }));
  if (!flag) return -1;
  const int stopping = PyObject_IsTrue(flag.get());
  if (stopping != 1) return stopping;
  SafeRef rpc_error = SafeRef::steal(PyObject_GetAttrString(api().grpc.ptr(), "RpcError"));
  if (!rpc_error) return -1;
  const int is_rpc = exit_safe([&] { return PyObject_IsInstance(error, rpc_error.get()); });
  if (is_rpc != 1) return is_rpc;
  SafeRef code =
      SafeRef::steal(exit_safe([&] { return PyObject_CallMethod(error, "code", nullptr); }));
  if (!code) return -1;
  SafeRef codes = SafeRef::steal(PyObject_GetAttrString(api().grpc.ptr(), "StatusCode"));
  SafeRef cancelled =
      codes ? SafeRef::steal(PyObject_GetAttrString(codes.get(), "CANCELLED")) : SafeRef();
  if (!cancelled) return -1;
  if (code.get() != cancelled.get()) return 0;
  SafeRef was =
      SafeRef::steal(exit_safe([&] { return PyObject_CallMethod(call, "cancelled", nullptr); }));
  if (!was) return -1;
  return PyObject_IsTrue(was.get());
}

bool cancelled_by_stop(const py::handle& runner, const py::handle& call, const py::handle& error) {
  const int found = stop_cancelled(runner.ptr(), call.ptr(), error.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

void stop(py::object self, py::object signum, py::object /*frame*/) {
  StopState& st = stop_state(self);
  const StopState::ThreadId me = this_thread();
  // Run as a signal handler, the stop interrupted the main thread between
  // two bytecodes of whatever it was doing, which may hold a lock that the
  // remaining steps need (the task table's or the live calls' lock while a
  // single polling loop runs there, gRPC's own lock of a call being
  // created). Waiting for it here would wait for this very thread, so the
  // remaining steps run, in order, on a thread of their own; it is not a
  // daemon, so the interpreter lets it finish before it exits.
  // The SIGTERM backstop runs the handler off the main thread, for a signal
  // the main thread did not get to; the main thread's run for that same
  // signal, should it come after all, is then left out.
  const bool main = vp::glue::on_main_thread();
  const bool handler = !signum.is_none() && (main || signal_backstop::on_backstop_thread());
  if (handler && main && is_sigterm(signum) && !signal_backstop::handler_runs()) return;
  switch (st.begin(me, StopState::grace_of_seconds(grace_seconds(self)))) {
    case StopState::Begin::kFirst: {
      set_stop_flags(self);
      if (!(g_exiting && !st.started())) log_suppressed("Stopping runner...");
      if (!handler) return stop_first(self, /*under_signal=*/false);
      py::object body = py::cpp_function(
          [](py::object runner) { stop_first(std::move(runner), true); }, py::name("stop"));
      vp::glue::start_thread(body, "runner-stop", /*daemon=*/false, py::make_tuple(self));
      return;
    }
    case StopState::Begin::kInProgress:
      // A second stop signal: give up on the items in flight at once.
      if (handler) {
        log_suppressed("Force stopping runner...");
        st.force();
        return;
      }
      if (!st.stopping_on(me)) wait_for_first_stop(st);
      return;
    case StopState::Begin::kRepeat:
      set_stop_flags(self);
      if (!handler) return stop_again(self);
      vp::glue::start_thread(py::cpp_function(&stop_again, py::name("stop")), "runner-stop",
                             /*daemon=*/false, py::make_tuple(self));
      return;
  }
}

void force_stop(py::object self, py::object /*signum*/, py::object /*frame*/) {
  set_stop_flags(self);
  log_suppressed("Force stopping runner...");
  stop_state(self).force();
  stop_tasks(self, /*wait=*/false);
  cancel_live_calls(self, /*keep_in_flight=*/false);
  py::object pool = pool_of(self);
  if (truthy(pool)) {
    pool.attr("shutdown")(py::arg("wait") = false, py::arg("cancel_futures") = true);
  }
}

py::handle stop_at_exit_function() {
  return VP_ONCE(py::cpp_function(
      [](py::object stop_runner) {
        g_exiting = true;
        stop_runner();
        // What is still inside the model with an item the stop gave up on
        // would keep the interpreter waiting for its thread for ever.
        py::object runner = py::getattr(stop_runner, "__self__", py::none());
        if (!runner.is_none() && !stop_state(runner).idle()) {
          end_process(kModelHoldsItems, stop_state(runner).in_flight_ids(), 1);
        }
        // The same for a task's thread (not a daemon thread) that the model
        // holds with a frame.
        if (!runner.is_none()) {
          const std::vector<std::string> held = tasks_held_by_model(runner);
          if (!held.empty()) end_process(kModelHoldsTasks, held, 1);
        }
        wait_for_starts_to_end(kExitWaitForStartSeconds);
      },
      py::name("stop_at_exit")));
}

}  // namespace vantor_protocol::base_runner
