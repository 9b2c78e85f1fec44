// vantor_protocol.utils.auto_annotation_task.frame_drop_chance: the
// probability with which a livestream task drops frames, steered by a PID
// controller so that the upload backlog stays near 10 % of the upload queue.
//
// The task thread reads the chance for every packet (get) and the upload
// worker re-evaluates it at the start of every upload job (adjust), at most
// once per update interval. Both hold the controller's lock; adjust asks the
// executor for its backlog under it, so the order is always this lock first,
// then the executor's. Intervals are measured on time.monotonic(), read
// through the time module at each use.
#include <pybind11/pybind11.h>

#include <cstdint>

#include "pyglue/capi.h"
#include "pyglue/classes.h"
#include "pyglue/durations.h"
#include "vantor_protocol/utils/auto_annotation_task/durations_core.h"
#include "vantor_protocol/utils/auto_annotation_task/frame_drop_chance_core.h"

namespace py = pybind11;

namespace vantor_protocol::utils::auto_annotation_task::frame_drop_chance {

namespace {

using namespace vp::glue::capi;

constexpr const char* kModule = "vantor_protocol.utils.auto_annotation_task.frame_drop_chance";

PyObject* g_time = nullptr;            // the time module
PyObject* g_threading = nullptr;       // the threading module
PyObject* g_pid_controller = nullptr;  // vantor_protocol.utils.pid_controller.PIDController

Ref duration(std::int64_t micros) {
  return Ref::steal(vp::glue::timedelta_from_micros(micros).release().ptr());
}

std::int64_t micros_of(PyObject* value) { return vp::glue::timedelta_to_micros(py::handle(value)); }

// The monotonic clock now, as a duration.
Ref monotonic_now() {
  Ref clock = VP_GETATTR(g_time, "monotonic");
  Ref seconds = call(clock.get());
  const MicrosFromSeconds now = micros_from_seconds(to_double(seconds.get()));
  if (now.error != SecondsError::kNone) raise(PyExc_OverflowError, "monotonic clock out of range");
  return duration(now.micros);
}

PyObject* controller_init(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *executor, *update_interval = nullptr;
    parse(args, kwargs, "OO|O:FrameDropChanceController", {"self", "executor", "update_interval"},
          &self, &executor, &update_interval);
    Ref default_interval = duration(kMicrosPerSecond);
    if (update_interval == nullptr) update_interval = default_interval.get();
    VP_SETATTR(self, "executor", executor);
    VP_SETATTR(self, "updated_interval", update_interval);
    Ref max_queue_size = VP_GETATTR(executor, "_max_queue_size");
    const DropChanceSetup setup = drop_chance_setup(to_double(max_queue_size.get()));
    if (setup.error == QueueSizeError::kNotPositive) {
      raise(PyExc_ValueError, "max_queue_size must be positive.");
    }
    Ref threshold = real(setup.threshold);
    VP_SETATTR(self, "queue_size_threshold", threshold.get());
    if (setup.error == QueueSizeError::kRemainingCapacityBelowOne) {
      raise(PyExc_ValueError, "queue_remaining_capacity must be greater than or equal with 1");
    }
    Ref low = real(kMinChance);
    Ref high = real(kMaxChance);
    VP_SETATTR(self, "min_value", low.get());
    VP_SETATTR(self, "max_value", high.get());
    Ref lock = VP_CALL_METHOD(g_threading, "Lock");
    VP_SETATTR(self, "_lock", lock.get());
    VP_SETATTR(self, "_current_value", low.get());
    Ref now = monotonic_now();
    VP_SETATTR(self, "_last_time_updated", now.get());
    Ref min_error = real(-setup.remaining_capacity);
    Ref init_pid = VP_GETATTR(self, "_init_pid_controller");
    call_kw(init_pid.get(), {}, {{"min_error", min_error.get()}, {"max_error", threshold.get()}});
    return none();
  });
}

PyObject* init_pid_controller(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *min_error, *max_error;
    parse(args, kwargs, "OOO:_init_pid_controller", {"self", "min_error", "max_error"}, &self,
          &min_error, &max_error);
    DropChanceSetup gains;
    set_gains(gains, to_double(min_error), to_double(max_error));
    Ref kp = real(gains.kp), kd = real(gains.kd), ki = real(gains.ki);
    Ref decay = real(gains.integral_decay_rate);
    Ref low = real(gains.integral_min), high = real(gains.integral_max);
    Ref pid = call_kw(g_pid_controller, {},
                      {{"kp", kp.get()},
                       {"kd", kd.get()},
                       {"ki", ki.get()},
                       {"integral_decay_rate", decay.get()},
                       {"integral_min", low.get()},
                       {"integral_max", high.get()}});
    VP_SETATTR(self, "_pid_controller", pid.get());
    return none();
  });
}

PyObject* time_since_last_update(PyObject*, PyObject* self) {
  return entry([&] {
    Ref now = monotonic_now();
    Ref last = VP_GETATTR(self, "_last_time_updated");
    return duration(micros_of(now.get()) - micros_of(last.get()));
  });
}

PyObject* adjust_based_on_queue_size(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *current_size;
    parse(args, kwargs, "OO:_adjust_based_on_queue_size", {"self", "current_size"}, &self,
          &current_size);
    Ref pid = VP_GETATTR(self, "_pid_controller");
    Ref compute = VP_GETATTR(pid.get(), "compute");
    Ref setpoint = VP_GETATTR(self, "queue_size_threshold");
    Ref output = call_kw(compute.get(), {},
                         {{"setpoint", setpoint.get()}, {"measured_value", current_size}});
    Ref negated = own(PyNumber_Negative(output.get()));
    VP_CALL_METHOD(self, "_set", negated.get());
    return none();
  });
}

PyObject* set_chance(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *new_value;
    parse(args, kwargs, "OO:_set", {"self", "new_value"}, &self, &new_value);
    Ref low = VP_GETATTR(self, "min_value");
    Ref high = VP_GETATTR(self, "max_value");
    Ref chance =
        real(clamp_chance(to_double(new_value), to_double(low.get()), to_double(high.get())));
    VP_SETATTR(self, "_current_value", chance.get());
    Ref now = monotonic_now();
    VP_SETATTR(self, "_last_time_updated", now.get());
    return none();
  });
}

PyObject* adjust(PyObject*, PyObject* self) {
  return entry([&] {
    Ref lock = VP_GETATTR(self, "_lock");
    LockHold hold(lock.get());
    Ref elapsed = VP_CALL_METHOD(self, "_get_time_since_last_update");
    Ref interval = VP_GETATTR(self, "updated_interval");
    if (!check(PyObject_RichCompareBool(elapsed.get(), interval.get(), Py_GE))) return none();
    Ref executor = VP_GETATTR(self, "executor");
    Ref pending = VP_CALL_METHOD(executor.get(), "get_pending_queue_size");
    VP_CALL_METHOD(self, "_adjust_based_on_queue_size", pending.get());
    return VP_GETATTR(self, "_current_value");
  });
}

PyObject* get(PyObject*, PyObject* self) {
  return entry([&] {
    Ref lock = VP_GETATTR(self, "_lock");
    LockHold hold(lock.get());
    return VP_GETATTR(self, "_current_value");
  });
}

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

PyMethodDef g_methods[] = {
    {"__init__", with_keywords(controller_init), kArgs,
     "__init__(self, executor, update_interval=datetime.timedelta(seconds=1))\n--\n\n"},
    {"adjust", adjust, METH_O,
     "adjust(self)\n--\n\n"
     "Adjusts the frame drop chance based on the queue size if the updated interval has "
     "passed since the last update."},
    {"get", get, METH_O, "get(self)\n--\n\nReturns the current frame drop chance."},
    {"_init_pid_controller", with_keywords(init_pid_controller), kArgs,
     "_init_pid_controller(self, min_error, max_error)\n--\n\n"},
    {"_get_time_since_last_update", time_since_last_update, METH_O,
     "_get_time_since_last_update(self)\n--\n\n"},
    {"_adjust_based_on_queue_size", with_keywords(adjust_based_on_queue_size), kArgs,
     "_adjust_based_on_queue_size(self, current_size)\n--\n\n"},
    {"_set", with_keywords(set_chance), kArgs, "_set(self, new_value)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void init(py::module_& m) {
  py::object time_module = py::module_::import("time");
  py::object threading = py::module_::import("threading");
  py::object pid =
      py::module_::import("vantor_protocol.utils.pid_controller").attr("PIDController");
  py::object cls = vp::glue::new_class(
      "FrameDropChanceController", kModule, py::tuple(),
      [](py::dict& ns) { add_methods(ns, g_methods, kModule); },
      "Manages the frame drop chance of a livestream task based on the upload queue size, "
      "using a PID controller.");
  m.attr("FrameDropChanceController") = cls;
  if (g_time == nullptr) {
    g_time = vp::glue::leak(time_module).ptr();
    g_threading = vp::glue::leak(threading).ptr();
    g_pid_controller = vp::glue::leak(pid).ptr();
  }
}

}  // namespace vantor_protocol::utils::auto_annotation_task::frame_drop_chance
