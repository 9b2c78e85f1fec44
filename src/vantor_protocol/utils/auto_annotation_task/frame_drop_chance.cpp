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
//
// The upload worker is no daemon, but the methods are C functions holding
// their references in SafeRef all the same, as the task's other helpers.
#include <pybind11/pybind11.h>

#include <cstdint>

#include "pyglue/calls.h"
#include "pyglue/classes.h"
#include "pyglue/durations.h"
#include "pyglue/errors.h"
#include "pyglue/functions.h"
#include "pyglue/locks.h"
#include "pyglue/objects.h"
#include "vantor_protocol/utils/auto_annotation_task/durations_core.h"
#include "vantor_protocol/utils/auto_annotation_task/frame_drop_chance_core.h"

namespace py = pybind11;

namespace vantor_protocol::utils::auto_annotation_task::frame_drop_chance {

namespace {

using namespace vp::glue::capi;
using vp::glue::HeldLock;
using vp::glue::PyErrorSet;
using vp::glue::SafeRef;

constexpr const char* kModule = "vantor_protocol.utils.auto_annotation_task.frame_drop_chance";

// vantor_protocol.utils.pid_controller.PIDController, kept for the process.
PyObject* g_pid_controller = nullptr;

// The monotonic clock now, as a duration.
SafeRef monotonic_now() {
  const MicrosFromSeconds now = micros_from_seconds(monotonic_time());
  // A reading that is not a number or is infinite ends here too, under the same OverflowError.
  if (now.error != SecondsError::kNone) raise(PyExc_OverflowError, "monotonic clock out of range");
  return timedelta_from_micros(now.micros);
}

// Stores the settings, derives the threshold from the executor's queue size and builds the PID
// controller last. Attributes are set step by step, so a rejected size leaves those stored before
// the check on the object.
PyObject* controller_init(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *executor, *update_interval = nullptr;
    parse(args, kwargs, "OO|O:FrameDropChanceController", {"self", "executor", "update_interval"},
          &self, &executor, &update_interval);
    SafeRef default_interval = timedelta_from_micros(kMicrosPerSecond);
    // An omitted interval means one second; default_interval owns that object until the function
    // returns.
    if (update_interval == nullptr) update_interval = default_interval.get();
    VP_SETATTR(self, "executor", executor);
    VP_SETATTR(self, "updated_interval", update_interval);
    // Read once: the threshold and the gains keep following this size even if the executor's
    // attribute changes later.
    SafeRef max_queue_size = VP_GETATTR(executor, "_max_queue_size");
    const DropChanceSetup setup = drop_chance_setup(to_double(max_queue_size.get()));
    if (setup.error == QueueSizeError::kNotPositive) {
      raise(PyExc_ValueError, "max_queue_size must be positive.");
    }
    SafeRef threshold = real(setup.threshold);
    VP_SETATTR(self, "queue_size_threshold", threshold.get());
    if (setup.error == QueueSizeError::kRemainingCapacityBelowOne) {
      raise(PyExc_ValueError, "queue_remaining_capacity must be greater than or equal with 1");
    }
    SafeRef low = real(kMinChance);
    SafeRef high = real(kMaxChance);
    VP_SETATTR(self, "min_value", low.get());
    VP_SETATTR(self, "max_value", high.get());
    SafeRef lock = new_lock();
    VP_SETATTR(self, "_lock", lock.get());
    // Until the first adjustment get returns the lowest chance.
    VP_SETATTR(self, "_current_value", low.get());
    // The first interval runs from construction, so an adjust call before it has passed changes
    // nothing.
    SafeRef now = monotonic_now();
    VP_SETATTR(self, "_last_time_updated", now.get());
    // The errors span threshold minus backlog: with a queue of 100 the threshold is 10, so a full
    // queue gives -90 and an empty one 10.
    SafeRef min_error = real(-setup.remaining_capacity);
    // Looked up on self, so that a subclass can replace the method. It derives the gains from the
    // two errors itself; those already in setup are not passed on.
    SafeRef init_pid = VP_GETATTR(self, "_init_pid_controller");
    call(init_pid.get(), {}, {{"min_error", min_error.get()}, {"max_error", threshold.get()}});
    return none();
  });
}

// Computes the gains for the given error range and stores a new PID controller on self, replacing
// any earlier one together with its accumulated state.
PyObject* init_pid_controller(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *min_error, *max_error;
    parse(args, kwargs, "OOO:_init_pid_controller", {"self", "min_error", "max_error"}, &self,
          &min_error, &max_error);
    // Serves here as a holder for the gains; its threshold and capacity keep their defaults and
    // are not read.
    DropChanceSetup gains;
    set_gains(gains, to_double(min_error), to_double(max_error));
    SafeRef kp = real(gains.kp), kd = real(gains.kd), ki = real(gains.ki);
    SafeRef decay = real(gains.integral_decay_rate);
    SafeRef low = real(gains.integral_min), high = real(gains.integral_max);
    SafeRef pid = call(g_pid_controller, {},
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

// Subtracts the stored reading from the present one as integer microseconds: a reading of 12.5 s
// after one of 11.2 s gives 1300000, returned as a timedelta.
PyObject* time_since_last_update(PyObject*, PyObject* self) {
  return entry([&] {
    SafeRef now = monotonic_now();
    SafeRef last = VP_GETATTR(self, "_last_time_updated");
    return timedelta_from_micros(timedelta_to_micros(now.get()) - timedelta_to_micros(last.get()));
  });
}

// Feeds the backlog to the PID controller and hands the negated output to _set, which clamps and
// stores it. Takes no lock itself; adjust calls it with the lock held.
PyObject* adjust_based_on_queue_size(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *current_size;
    parse(args, kwargs, "OO:_adjust_based_on_queue_size", {"self", "current_size"}, &self,
          &current_size);
    SafeRef pid = VP_GETATTR(self, "_pid_controller");
    SafeRef compute = VP_GETATTR(pid.get(), "compute");
    SafeRef setpoint = VP_GETATTR(self, "queue_size_threshold");
    SafeRef output =
        call(compute.get(), {}, {{"setpoint", setpoint.get()}, {"measured_value", current_size}});
    // A backlog above the threshold must raise the chance, while its error, threshold minus
    // backlog, is negative. With a queue of 100 and a backlog of 60 the error is 10 - 60 = -50;
    // times kp = 0.4 / 90 that is about -0.22, which counts as +0.22 once negated.
    SafeRef negated = checked(PyNumber_Negative(output.get()));
    VP_CALL_METHOD(self, "_set", negated.get());
    return none();
  });
}

// Stores the chance limited to min_value and max_value, then restarts the interval. Like its
// caller it relies on adjust holding the lock, so that value and time change together for those
// who take it.
PyObject* set_chance(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *new_value;
    parse(args, kwargs, "OO:_set", {"self", "new_value"}, &self, &new_value);
    SafeRef low = VP_GETATTR(self, "min_value");
    SafeRef high = VP_GETATTR(self, "max_value");
    SafeRef chance =
        real(clamp_chance(to_double(new_value), to_double(low.get()), to_double(high.get())));
    VP_SETATTR(self, "_current_value", chance.get());
    // Renewed after the value is stored: when the PID computation or the conversion raises, the
    // old time stays and the next adjust call tries again at once.
    SafeRef now = monotonic_now();
    VP_SETATTR(self, "_last_time_updated", now.get());
    return none();
  });
}

// Returns the new chance after an update, or None when the interval has not yet passed, in which
// case the executor is not asked for its backlog.
PyObject* adjust(PyObject*, PyObject* self) {
  return entry([&] {
    // Taken before the elapsed time is read; otherwise two callers could both find the interval
    // over and feed the controller twice.
    HeldLock hold(VP_GETATTR(self, "_lock"));
    if (!hold.acquire()) throw PyErrorSet{};
    SafeRef elapsed = VP_CALL_METHOD(self, "_get_time_since_last_update");
    SafeRef interval = VP_GETATTR(self, "updated_interval");
    // An elapsed time equal to the interval already counts as passed.
    if (!check(PyObject_RichCompareBool(elapsed.get(), interval.get(), Py_GE))) return none();
    SafeRef executor = VP_GETATTR(self, "executor");
    SafeRef pending = VP_CALL_METHOD(executor.get(), "get_pending_queue_size");
    VP_CALL_METHOD(self, "_adjust_based_on_queue_size", pending.get());
    // Read back from the attribute, because _set may have clamped the controller's output.
    return VP_GETATTR(self, "_current_value");
  });
}

// Returns the stored chance without computing anything. It shares the lock with adjust, so a call
// can wait while an adjustment, including its query to the executor, is under way.
PyObject* get(PyObject*, PyObject* self) {
  return entry([&] {
    HeldLock hold(VP_GETATTR(self, "_lock"));
    if (!hold.acquire()) throw PyErrorSet{};
    return VP_GETATTR(self, "_current_value");
  });
}

// The instance arrives as an ordinary argument: as the single object of the METH_O entries, and as
// the first parsed argument of the others. The text before the "--" line of each docstring is what
// Python reports as the signature.
PyMethodDef g_methods[] = {
    {"__init__", vp::glue::c_body(controller_init), kVarargsKeywords,
     "__init__(self, executor, update_interval=...)\n--\n\n"},
    {"adjust", adjust, METH_O,
     "adjust(self)\n--\n\n"
     "Adjusts the frame drop chance based on the queue size if the updated interval has "
     "passed since the last update."},
    {"get", get, METH_O, "get(self)\n--\n\nReturns the current frame drop chance."},
    {"_init_pid_controller", vp::glue::c_body(init_pid_controller), kVarargsKeywords,
     "_init_pid_controller(self, min_error, max_error)\n--\n\n"},
    {"_get_time_since_last_update", time_since_last_update, METH_O,
     "_get_time_since_last_update(self)\n--\n\n"},
    {"_adjust_based_on_queue_size", vp::glue::c_body(adjust_based_on_queue_size), kVarargsKeywords,
     "_adjust_based_on_queue_size(self, current_size)\n--\n\n"},
    {"_set", vp::glue::c_body(set_chance), kVarargsKeywords, "_set(self, new_value)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void init(py::module_& m) {
  py::object pid =
      py::module_::import("vantor_protocol.utils.pid_controller").attr("PIDController");
  py::object cls = vp::glue::new_class(
      "FrameDropChanceController", kModule, py::tuple(),
      [](py::dict& ns) {
        vp::glue::add_methods(ns, g_methods);
        py::dict defaults;
        // Must stay equal to the fallback in controller_init, which supplies the interval when the
        // argument is missing.
        defaults["update_interval"] = vp::glue::timedelta_from_micros(kMicrosPerSecond);
        vp::glue::with_defaults(ns["__init__"], defaults);
      },
      "Manages the frame drop chance of a livestream task based on the upload queue size, "
      "using a PID controller.");
  m.attr("FrameDropChanceController") = cls;
  // A repeated init keeps the class stored by the first; the leaked reference keeps the pointer
  // valid for later constructions.
  if (g_pid_controller == nullptr) g_pid_controller = vp::glue::leak(pid).ptr();
}

}  // namespace vantor_protocol::utils::auto_annotation_task::frame_drop_chance
