// vantor_protocol.utils.watchdog: calls a function once, on a daemon thread
// of its own, when it has not been reset for a whole interval.
//
// The timer state lives in C++ (WatchdogTimer) behind the `_event` object, so
// that the decisions that race with each other (a reset, a stop, the end of
// an interval) are taken under one mutex: a stop that comes before the
// interval has run out always wins, however resets interleave with it.
#include <pybind11/pybind11.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "pyglue/classes.h"
#include "pyglue/durations.h"
#include "pyglue/errors.h"
#include "pyglue/functions.h"
#include "pyglue/gil.h"
#include "pyglue/hidden.h"
#include "pyglue/objects.h"
#include "pyglue/safe_ref.h"
#include "pyglue/threads.h"
#include "vantor_protocol/utils/watchdog_core.h"

namespace py = pybind11;

namespace vantor_protocol::utils::watchdog {

namespace {

constexpr const char* kModule = "vantor_protocol.utils.watchdog";

// What `_event` holds: the shared timer, also kept by the running thread so
// that it outlives the watchdog object if need be.
struct TimerHandle {
  std::shared_ptr<WatchdogTimer> timer;
};

std::shared_ptr<WatchdogTimer> timer_of(const py::object& self) {
  return self.attr("_event").cast<TimerHandle&>().timer;
}

void register_types() {
  vp::glue::register_once([](py::module_& scope) {
    py::class_<TimerHandle>(scope, "_WatchdogEvent")
        .def("is_set", [](const TimerHandle& h) { return h.timer->event_set(); })
        .def("set", [](const TimerHandle& h) { h.timer->reset(); });
  });
}

// The interval's total seconds (with fraction); TypeError for anything but a
// timedelta.
double interval_seconds(const py::handle& interval) {
  if (!vp::glue::is_timedelta(interval)) {
    PyErr_Format(PyExc_TypeError, "interval must be a datetime.timedelta, not %s",
                 Py_TYPE(interval.ptr())->tp_name);
    throw py::error_already_set();
  }
  return interval.attr("total_seconds")().cast<double>();
}

std::chrono::microseconds wait_length(const py::handle& interval) {
  const double seconds = interval_seconds(interval);
  const double longest = std::chrono::duration<double>(WatchdogTimer::kLongestWait).count();
  if (!(seconds < longest)) return WatchdogTimer::kLongestWait;
  return std::chrono::microseconds(std::llround(seconds * 1e6));
}

void init_watchdog(py::object self, py::object interval, py::object function) {
  // The interval is judged before the function, so that a zero interval is
  // the error reported when both are wrong.
  if (interval_seconds(interval) <= 0) {
    vp::glue::raise(PyExc_ValueError, "interval must be greater than 0");
  }
  self.attr("interval") = interval;
  if (PyCallable_Check(function.ptr()) == 0) {
    vp::glue::raise(PyExc_ValueError, "function must be a callable");
  }
  self.attr("function") = function;
  self.attr("_thread") = vp::glue::make_thread(self.attr("_run"), nullptr, true);
  self.attr("_event") = py::cast(TimerHandle{std::make_shared<WatchdogTimer>()});
}

void start(py::object self) { self.attr("_thread").attr("start")(); }

void reset(py::object self) { timer_of(self)->reset(); }

void stop(py::object self, py::object wait) {
  timer_of(self)->stop();
  if (!vp::glue::truthy(wait)) return;
  // The function may stop its own watchdog: then nothing is joined.
  vp::glue::join_unless_current(self.attr("_thread"));
}

// The watchdog thread's target. The thread is a daemon, so this is a plain C
// function that holds its references in SafeRef (pyglue/safe_ref.h). An
// error of the function leaves through here so that the thread machinery
// reports it.
PyObject* run(PyObject*, PyObject* self) {
  using vp::glue::SafeRef;
  std::shared_ptr<WatchdogTimer> timer;
  SafeRef event = SafeRef::steal(PyObject_GetAttrString(self, "_event"));
  if (!event || !vp::glue::translate_exceptions(
                    [&] { timer = py::handle(event.get()).cast<TimerHandle&>().timer; })) {
    return nullptr;
  }
  timer->begin();
  struct Finish {
    WatchdogTimer& timer;
    ~Finish() { timer.finish(); }
  } finish{*timer};

  for (;;) {
    // Read anew for every wait: the owner may change it.
    SafeRef interval = SafeRef::steal(PyObject_GetAttrString(self, "interval"));
    std::chrono::microseconds length{};
    if (!interval ||
        !vp::glue::translate_exceptions([&] { length = wait_length(interval.get()); })) {
      return nullptr;
    }
    WatchdogTimer::Wake wake;
    {
      vp::glue::GilRelease nogil;
      wake = timer->wait(length);
    }
    if (wake == WatchdogTimer::Wake::kStop) Py_RETURN_NONE;
    if (wake == WatchdogTimer::Wake::kFire) break;
  }
  SafeRef function = SafeRef::steal(PyObject_GetAttrString(self, "function"));
  SafeRef result = function ? SafeRef::steal(PyObject_CallNoArgs(function.get())) : SafeRef();
  if (!result) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef g_run_def = {"_run", &run, METH_O, "_run($self)\n--\n\n"};

}  // namespace

void init(py::module_& m) {
  register_types();
  py::object cls = vp::glue::new_class("Watchdog", kModule, py::tuple(), [&](py::dict& ns) {
    ns["__init__"] =
        vp::glue::method("__init__", &init_watchdog, py::arg("interval"), py::arg("function"));
    ns["start"] = vp::glue::method("start", &start);
    ns["reset"] = vp::glue::method("reset", &reset);
    ns["stop"] = vp::glue::method("stop", &stop, py::arg("wait"));
    ns["_run"] = vp::glue::c_method(&g_run_def);
    ns["_stopped"] = vp::glue::property(
        vp::glue::method("_stopped", [](py::object self) { return timer_of(self)->stopped(); }));
  });
  m.attr("Watchdog") = cls;
}

}  // namespace vantor_protocol::utils::watchdog
