// vantor_protocol.utils.auto_annotation_task.logger: the task log adapter
// (Logger) and the frame event logger (FrameLogger).
//
// Logger puts the task log prefix, "[" + the first six characters of the
// task id + " " + the frame time when given + "] ", in front of every
// message. A call's %-style arguments are applied to its message before the
// prefix is added, so that a "%" in a task id is shown as it is instead of
// being taken for a placeholder.
//
// FrameLogger counts the frames that a task drops, skips and processes and
// logs at most two aggregated warnings per interval; every event also goes
// to the task's metrics collector at once.
//
// Both are used from every thread of a task, daemon threads among them, so
// their methods are C functions holding their references in SafeRef
// (pyglue/safe_ref.h), written with the C API helpers of pyglue.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "pyglue/calls.h"
#include "pyglue/classes.h"
#include "pyglue/durations.h"
#include "pyglue/errors.h"
#include "pyglue/functions.h"
#include "pyglue/logging.h"
#include "pyglue/names.h"
#include "pyglue/objects.h"
#include "vantor_protocol/utils/auto_annotation_task/logger_core.h"

namespace py = pybind11;

namespace vantor_protocol::utils::auto_annotation_task::logger {

namespace {

using namespace vp::glue::capi;
using vp::glue::PyErrorSet;
using vp::glue::SafeRef;

// Passed to new_class() for both classes below, so that they name this Python module as their
// home.
constexpr const char* kModule = "vantor_protocol.utils.auto_annotation_task.logger";

// logging.LoggerAdapter, kept for the life of the process (set once while
// the module loads).
PyObject* g_adapter_class = nullptr;

// -- Logger -------------------------------------------------------------------

PyObject* logger_init(PyObject*, PyObject* args, PyObject* kwargs) {
  // Stands in for a Python subclass's __init__ with its super().__init__ call: the base adapter's
  // initialiser stores the wrapped logger and the `extra` dict, which logger_log() and prefixed()
  // later read back as attributes.
  return entry([&] {
    PyObject *self, *logger, *task_id;
    parse(args, kwargs, "OOO:Logger", {"self", "logger", "task_id"}, &self, &logger, &task_id);
    // The task id is kept under the key "task_id" of the adapter's `extra`; prefixed() looks it up
    // by the same key, so the two must change together.
    SafeRef extra = vp::glue::capi::kwargs({{"task_id", task_id}});
    // The initialiser is fetched from the class, not from an instance, so `self` has to be passed
    // as its first argument. init() fills g_adapter_class before the module is ready to be used.
    SafeRef base_init = VP_GETATTR(g_adapter_class, "__init__");
    call(base_init.get(), self, logger, extra.get());
    return none();
  });
}

// "[" + prefix + "] " + str(msg), the frame time taken out of `kwargs`.
SafeRef prefixed(PyObject* self, PyObject* msg, PyObject* kwargs) {
  // An `extra` replaced by one without "task_id" makes the lookup below raise KeyError, and the
  // message is then not logged.
  SafeRef extra = VP_GETATTR(self, "extra");
  SafeRef task_id = checked(PyObject_GetItem(extra.get(), VP_NAME("task_id").ptr()));
  // str() comes first so that an id of another type can be cut as text.
  SafeRef id_text = checked(PyObject_Str(task_id.get()));
  // PyUnicode_Substring clamps the end to the length, so a short id needs no check: "abcdefgh"
  // gives "abcdef" and "ab" stays "ab".
  SafeRef prefix = checked(PyUnicode_Substring(id_text.get(), 0, 6));
  // The pop changes the caller's options dict in place. It has to, because the standard logger's
  // log() raises TypeError for a keyword it does not know, such as frame_time. The None default
  // makes a call without the keyword valid.
  SafeRef frame_time = VP_CALL_METHOD(kwargs, "pop", VP_NAME("frame_time").ptr(), Py_None);
  SafeRef text = checked(PyObject_Str(msg));
  // A frame_time passed explicitly as None lands here too and is treated like an absent one.
  if (frame_time.get() == Py_None)
    return checked(PyUnicode_FromFormat("[%U] %U", prefix.get(), text.get()));
  SafeRef when = checked(PyObject_Str(frame_time.get()));
  // With id "abcdef123", frame time 0:00:05 and message "late" the result is "[abcdef 0:00:05]
  // late".
  return checked(PyUnicode_FromFormat("[%U %U] %U", prefix.get(), when.get(), text.get()));
}

PyObject* logger_process(PyObject*, PyObject* args, PyObject* kwargs) {
  // Python code reaches this as process(msg, kwargs), the LoggerAdapter hook; here "kwargs" is an
  // ordinary argument holding the options dict, not the keywords of this call.
  return entry([&] {
    PyObject *self, *msg, *options;
    parse(args, kwargs, "OOO:process", {"self", "msg", "kwargs"}, &self, &msg, &options);
    SafeRef text = prefixed(self, msg, options);
    // The options handed back are the same object that came in, already without frame_time because
    // prefixed() popped it.
    return tuple({text.get(), options});
  });
}

// The message with the arguments applied (pyglue's logging_text); empty,
// without an error, when the arguments do not fit the message, which is then
// left to the wrapped logger to report as it reports every malformed call.
SafeRef applied(PyObject* msg, PyObject* rest) {
  try {
    return logging_text(msg, rest);
  } catch (const PyErrorSet&) {
    // These are the kinds that %-formatting raises for a wrong number or type of arguments, a bad
    // format character and a missing mapping key. Anything else, for instance an error of another
    // kind from an argument's __str__, goes on to the caller.
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
        !PyErr_ExceptionMatches(PyExc_KeyError)) {
      throw;
    }
    // The error must be cleared before returning, since the caller goes on to make Python calls,
    // which must not run with an error still pending.
    PyErr_Clear();
  }
  // An empty reference tests false in logger_log(), which then keeps the original message together
  // with its arguments.
  return SafeRef();
}

// log(level, msg, *args, **kwargs): the base adapter's, except that the
// arguments are applied to the message before the prefix goes in front.
PyObject* logger_log(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    // The tuple includes self, so three entries mean self, level and msg. Both level and msg have
    // to be positional: given as keywords they do not count here and the TypeError is raised.
    if (PyTuple_GET_SIZE(args) < 3) {
      raise(PyExc_TypeError, "log() missing required arguments: 'level' and 'msg'");
    }
    PyObject* self = PyTuple_GET_ITEM(args, 0);
    PyObject* level = PyTuple_GET_ITEM(args, 1);
    // Asked before any formatting, so that a disabled level costs neither the % formatting nor the
    // arguments' __str__ calls.
    SafeRef enabled = VP_CALL_METHOD(self, "isEnabledFor", level);
    if (!truthy(enabled.get())) return none();
    SafeRef rest = checked(PyTuple_GetSlice(args, 3, PyTuple_GET_SIZE(args)));
    SafeRef msg = SafeRef::borrow(PyTuple_GET_ITEM(args, 2));
    if (PyTuple_GET_SIZE(rest.get()) > 0) {
      // For log(20, "%d of %d", 1, 2) the message becomes "1 of 2" and the argument list is
      // emptied. The emptying matters: logging applies % when arguments are present, and would
      // then read a "%" in the prefix or the finished text as a placeholder. If the arguments do
      // not fit, both stay as they were.
      if (SafeRef formatted = applied(msg.get(), rest.get())) {
        msg = std::move(formatted);
        rest = tuple({});
      }
    }
    // `kwargs` is null when the call had no keywords, but process() needs a dict to pop frame_time
    // from.
    SafeRef options = kwargs != nullptr ? SafeRef::borrow(kwargs) : checked(PyDict_New());
    // Called through the instance, so a subclass's process() is honoured; that is why the shape of
    // its result is checked before the tuple items are read unchecked below.
    SafeRef processed = VP_CALL_METHOD(self, "process", msg.get(), options.get());
    if (!PyTuple_Check(processed.get()) || PyTuple_GET_SIZE(processed.get()) != 2) {
      raise(PyExc_TypeError, "process() must return a (msg, kwargs) pair");
    }
    SafeRef wrapped = VP_GETATTR(self, "logger");
    SafeRef log = VP_GETATTR(wrapped.get(), "log");
    SafeRef head = tuple({level, PyTuple_GET_ITEM(processed.get(), 0)});
    // The wrapped logger gets level, the prefixed message and then whatever is left in `rest`,
    // which is empty once the arguments have been applied.
    SafeRef positional = checked(PySequence_Concat(head.get(), rest.get()));
    PyObject* named = PyTuple_GET_ITEM(processed.get(), 1);
    // PyObject_Call takes its keywords as a real dict, so another kind of mapping returned by an
    // overridden process() is copied into a new one.
    SafeRef named_dict = PyDict_Check(named) ? SafeRef::borrow(named) : checked(PyDict_New());
    if (!PyDict_Check(named)) check(PyDict_Update(named_dict.get(), named));
    checked(PyObject_Call(log.get(), positional.get(), named_dict.get()));
    return none();
  });
}

// The base adapter's debug(), info(), warning() and the like end in self.log(), so replacing log
// and process is enough to cover them. The part of each docstring before "--" is the signature
// that CPython exposes to inspect, and the null entry ends the table.
PyMethodDef g_logger_methods[] = {
    {"__init__", vp::glue::c_body(logger_init), kVarargsKeywords,
     "__init__(self, logger, task_id)\n--\n\n"},
    {"process", vp::glue::c_body(logger_process), kVarargsKeywords,
     "process(self, msg, kwargs)\n--\n\n"
     "Returns the message with the task log prefix and the keyword options without "
     "frame_time."},
    {"log", vp::glue::c_body(logger_log), kVarargsKeywords,
     "log(self, level, msg, *args, **kwargs)\n--\n\n"
     "Logs the message, its arguments applied, with the task log prefix at the given level."},
    {nullptr, nullptr, 0, nullptr},
};

// -- FrameLogger ----------------------------------------------------------------

SafeRef monotonic() { return real(monotonic_time()); }

// The counters are Python integers in attributes of the instance, not C++ fields, so all state of
// a FrameLogger is visible from Python.
std::int64_t count_of(PyObject* self, PyObject* name) { return to_int64(attr(self, name).get()); }

void set_count(PyObject* self, PyObject* name, std::int64_t value) {
  SafeRef number = integer(value);
  set_attr(self, name, number.get());
}

// A read, an addition and a write back through the attribute; flush() resets the same attributes
// with set_count().
void add_one(PyObject* self, PyObject* name) { set_count(self, name, count_of(self, name) + 1); }

PyObject* frame_logger_init(PyObject*, PyObject* args, PyObject* kwargs) {
  // Sets up every attribute that the other methods read, so none of them has to deal with a
  // missing one.
  return entry([&] {
    PyObject *self, *logger, *interval = nullptr, *collector = Py_None;
    parse(args, kwargs, "OO|OO:FrameLogger",
          {"self", "logger", "log_interval_seconds", "metrics_collector"}, &self, &logger,
          &interval, &collector);
    // Created whether needed or not, and kept in this scope, because `interval` is a bare pointer
    // that may refer to it until the attribute is set.
    SafeRef default_interval = real(1.0);
    if (interval == nullptr) interval = default_interval.get();
    VP_SETATTR(self, "logger", logger);
    VP_SETATTR(self, "log_interval_seconds", interval);
    VP_SETATTR(self, "_metrics_collector", collector);
    SafeRef zero = integer(0);
    VP_SETATTR(self, "_dropped_count", zero.get());
    VP_SETATTR(self, "_skipped_count", zero.get());
    VP_SETATTR(self, "_processed_count", zero.get());
    SafeRef no_time = timedelta_from_micros(0);
    VP_SETATTR(self, "_last_frame_time", no_time.get());
    // The last seen chance starts at 0.0, so a first event with a chance of, say, 0.4 already
    // counts as a change and causes a flush.
    SafeRef no_chance = real(0.0);
    VP_SETATTR(self, "_last_drop_frame_chance", no_chance.get());
    // The first interval runs from construction, not from the first frame.
    SafeRef now = monotonic();
    VP_SETATTR(self, "_last_flush_time", now.get());
    // The last drop's chance and the last skip's delay are stored as one-element tuples, the shape
    // that only_element() unpacks.
    SafeRef drop_data = tuple({no_chance.get()});
    VP_SETATTR(self, "_last_drop_data", drop_data.get());
    SafeRef skip_data = tuple({no_time.get()});
    VP_SETATTR(self, "_last_skip_data", skip_data.get());
    return none();
  });
}

// The one element of a (value,) attribute.
SafeRef only_element(PyObject* self, PyObject* name) {
  // Index 0 of an empty sequence raises IndexError, so the attribute must hold at least one
  // element.
  SafeRef data = attr(self, name);
  return checked(PySequence_GetItem(data.get(), 0));
}

// Hands the text on without format arguments, so the "%" that ends a drop warning is not read as a
// placeholder. The frame_time keyword is what Logger turns into part of its prefix; another logger
// used here has to accept that keyword.
void warn(PyObject* self, const std::string& text, PyObject* frame_time) {
  SafeRef logger = VP_GETATTR(self, "logger");
  SafeRef warning = VP_GETATTR(logger.get(), "warning");
  SafeRef message = str(text);
  call(warning.get(), {message.get()}, {{"frame_time", frame_time}});
}

// Ends an interval. With 6 processed, 3 dropped and 1 skipped frames it warns "dropped 3 out of
// 10" and "skipped 1 out of 10"; with nothing dropped or skipped it logs nothing but still resets
// the processed count and the timer.
void flush(PyObject* self) {
  const std::int64_t dropped = count_of(self, VP_NAME("_dropped_count").ptr());
  const std::int64_t skipped = count_of(self, VP_NAME("_skipped_count").ptr());
  // The total is taken before any count is reset, so both warnings refer to the same number of
  // frames.
  const std::int64_t total = count_of(self, VP_NAME("_processed_count").ptr()) + dropped + skipped;
  SafeRef frame_time = VP_GETATTR(self, "_last_frame_time");
  if (dropped > 0) {
    SafeRef chance = only_element(self, VP_NAME("_last_drop_data").ptr());
    warn(self, dropped_text(dropped, total, to_double(chance.get())), frame_time.get());
    // Reset after the warning went out: if the logger raises, this count, the processed count and
    // the flush time keep their values for the next flush.
    set_count(self, VP_NAME("_dropped_count").ptr(), 0);
  }
  if (skipped > 0) {
    SafeRef delay = only_element(self, VP_NAME("_last_skip_data").ptr());
    const std::int64_t micros = timedelta_to_micros(delay.get());
    warn(self, skipped_text(skipped, total, micros), frame_time.get());
    set_count(self, VP_NAME("_skipped_count").ptr(), 0);
  }
  set_count(self, VP_NAME("_processed_count").ptr(), 0);
  // Restarting the timer here means that a flush caused by a changed chance also begins a new full
  // interval.
  SafeRef now = monotonic();
  VP_SETATTR(self, "_last_flush_time", now.get());
}

// The new chance is stored even when it is close to the old one, so the comparison is with the
// previous event and not with the last flush. Going from 0.10 to 0.15 flushes, while 0.100, 0.108,
// 0.116 does not, each step being within 0.01.
bool flush_if_chance_changed(PyObject* self, PyObject* chance) {
  SafeRef old = VP_GETATTR(self, "_last_drop_frame_chance");
  VP_SETATTR(self, "_last_drop_frame_chance", chance);
  if (chances_close(to_double(old.get()), to_double(chance))) return false;
  flush(self);
  return true;
}

// The difference and the comparison are done on Python objects, so log_interval_seconds may be an
// int or a float. Because the test is "at least", an interval of 0 flushes at every check.
bool flush_if_time_passed(PyObject* self) {
  SafeRef now = monotonic();
  SafeRef last = VP_GETATTR(self, "_last_flush_time");
  SafeRef interval = VP_GETATTR(self, "log_interval_seconds");
  SafeRef elapsed = checked(PyNumber_Subtract(now.get(), last.get()));
  if (!check(PyObject_RichCompareBool(elapsed.get(), interval.get(), Py_GE))) return false;
  flush(self);
  return true;
}

// collector.<name>(*values) when the logger has a collector.
template <class... Args>
void report(PyObject* self, PyObject* name, Args... values) {
  // Callers run this last, so an error raised by the collector does not undo the counting or a
  // flush that was due.
  SafeRef collector = VP_GETATTR(self, "_metrics_collector");
  if (collector.get() != Py_None) call_method(collector.get(), name, values...);
}

PyObject* frame_logger_drop(PyObject*, PyObject* args, PyObject* kwargs) {
  // Unlike skip and process, the chance is checked before the frame is counted, so the frame opens
  // the new interval. After three drops at 0.10, a drop at 0.30 first logs "dropped 3 out of 3"
  // with the old 10.00%, and then the count is 1.
  return entry([&] {
    PyObject *self, *frame_time, *chance;
    parse(args, kwargs, "OOO:drop", {"self", "frame_time", "frame_drop_chance"}, &self, &frame_time,
          &chance);
    // Must come before _last_drop_data is overwritten, since flush() takes the chance for its text
    // from there.
    flush_if_chance_changed(self, chance);
    VP_SETATTR(self, "_last_frame_time", frame_time);
    SafeRef data = tuple({chance});
    VP_SETATTR(self, "_last_drop_data", data.get());
    add_one(self, VP_NAME("_dropped_count").ptr());
    flush_if_time_passed(self);
    report(self, VP_NAME("record_frame_dropped").ptr(), frame_time);
    return none();
  });
}

// What distinguishes skip from process: the count, whether the delay is kept
// for the skip warning, and the collector's record.
struct FrameEvent {
  const char* format;
  const char* count;
  const char* last_data;  // the attribute that keeps (delay,), or null
  const char* record;
};
constexpr FrameEvent kSkip{"OOOO:skip", "_skipped_count", "_last_skip_data",
                           "record_frame_skipped"};
constexpr FrameEvent kProcess{"OOOO:process", "_processed_count", nullptr,
                              "record_frame_processed"};

// Unlike a drop, the event is counted before the chance check, so that a
// flush the check makes includes it.
template <const FrameEvent& Event>
PyObject* frame_logger_event(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *frame_time, *delay, *chance;
    parse(args, kwargs, Event.format, {"self", "frame_time", "delay", "frame_drop_chance"}, &self,
          &frame_time, &delay, &chance);
    VP_SETATTR(self, "_last_frame_time", frame_time);
    if (Event.last_data != nullptr) {
      SafeRef data = tuple({delay});
      set_attr(self, vp::glue::cached_name(Event.last_data), data.get());
    }
    add_one(self, vp::glue::cached_name(Event.count));
    if (!flush_if_chance_changed(self, chance)) flush_if_time_passed(self);
    report(self, vp::glue::cached_name(Event.record), frame_time, delay);
    return none();
  });
}

PyObject* frame_logger_flush(PyObject*, PyObject* self) {
  return entry([&] {
    flush(self);
    return none();
  });
}

PyObject* frame_logger_chance_check(PyObject*, PyObject* args, PyObject* kwargs) {
  // The result tells the Python caller whether a flush took place.
  return entry([&] {
    PyObject *self, *chance;
    parse(args, kwargs, "OO:_flush_if_frame_drop_chance_changed", {"self", "frame_drop_chance"},
          &self, &chance);
    return boolean(flush_if_chance_changed(self, chance));
  });
}

PyObject* frame_logger_time_check(PyObject*, PyObject* self) {
  return entry([&] { return boolean(flush_if_time_passed(self)); });
}

PyMethodDef g_frame_logger_methods[] = {
    {"__init__", vp::glue::c_body(frame_logger_init), kVarargsKeywords,
     "__init__(self, logger, log_interval_seconds=1.0, metrics_collector=None)\n--\n\n"},
    {"drop", vp::glue::c_body(frame_logger_drop), kVarargsKeywords,
     "drop(self, frame_time, frame_drop_chance)\n--\n\n"
     "Counts a packet dropped by the frame drop chance."},
    {"skip", vp::glue::c_body(frame_logger_event<kSkip>), kVarargsKeywords,
     "skip(self, frame_time, delay, frame_drop_chance)\n--\n\n"
     "Counts a packet skipped for excessive delay."},
    {"process", vp::glue::c_body(frame_logger_event<kProcess>), kVarargsKeywords,
     "process(self, frame_time, delay, frame_drop_chance)\n--\n\n"
     "Counts a processed packet."},
    {"flush", frame_logger_flush, METH_O,
     "flush(self)\n--\n\nLogs the aggregated warnings and resets the counts."},
    {"_flush_if_frame_drop_chance_changed", vp::glue::c_body(frame_logger_chance_check),
     kVarargsKeywords, "_flush_if_frame_drop_chance_changed(self, frame_drop_chance)\n--\n\n"},
    {"_flush_if_time_passed", frame_logger_time_check, METH_O,
     "_flush_if_time_passed(self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void init(py::module_& m) {
  py::object adapter = py::module_::import("logging").attr("LoggerAdapter");

  py::object logger_class = vp::glue::new_class(
      "Logger", kModule, py::make_tuple(adapter),
      [](py::dict& ns) { vp::glue::add_methods(ns, g_logger_methods); },
      "The logging adapter of one auto-annotation task: every message gets the task log "
      "prefix, [first six characters of the task id, a blank and the frame_time keyword "
      "when given].");
  py::object frame_logger_class = vp::glue::new_class(
      "FrameLogger", kModule, py::tuple(),
      [](py::dict& ns) { vp::glue::add_methods(ns, g_frame_logger_methods); },
      "Counts the dropped, skipped and processed packets of a task, logs them in aggregate "
      "and passes every event on to the task's metrics collector.");

  m.attr("Logger") = logger_class;
  m.attr("FrameLogger") = frame_logger_class;
  // Guarded so that a repeated load does not leak a second reference. The reference is given up on
  // purpose, which leaves nothing to release when the interpreter exits.
  if (g_adapter_class == nullptr) g_adapter_class = vp::glue::leak(adapter).ptr();
}

}  // namespace vantor_protocol::utils::auto_annotation_task::logger
