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
// (pyglue/capi.h).
#include <pybind11/pybind11.h>

#include <cstdint>

#include "pyglue/capi.h"
#include "pyglue/classes.h"
#include "pyglue/durations.h"
#include "vantor_protocol/utils/auto_annotation_task/logger_core.h"

namespace py = pybind11;

namespace vantor_protocol::utils::auto_annotation_task::logger {

namespace {

using namespace vp::glue::capi;

constexpr const char* kModule = "vantor_protocol.utils.auto_annotation_task.logger";

// Kept for the life of the process (set once while the module loads).
PyObject* g_adapter_class = nullptr;  // logging.LoggerAdapter
PyObject* g_mapping = nullptr;        // collections.abc.Mapping
PyObject* g_time = nullptr;           // the time module; monotonic is looked up per call

// -- Logger -------------------------------------------------------------------

PyObject* logger_init(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *logger, *task_id;
    parse(args, kwargs, "OOO:Logger", {"self", "logger", "task_id"}, &self, &logger, &task_id);
    Ref extra = dict({{"task_id", task_id}});
    Ref base_init = VP_GETATTR(g_adapter_class, "__init__");
    call(base_init.get(), self, logger, extra.get());
    return none();
  });
}

// "[" + prefix + "] " + str(msg), the frame time taken out of `kwargs`.
Ref prefixed(PyObject* self, PyObject* msg, PyObject* kwargs) {
  Ref extra = VP_GETATTR(self, "extra");
  Ref task_id = own(PyObject_GetItem(extra.get(), VP_NAME("task_id").ptr()));
  Ref id_text = own(PyObject_Str(task_id.get()));
  Ref prefix = own(PyUnicode_Substring(id_text.get(), 0, 6));
  Ref frame_time = VP_CALL_METHOD(kwargs, "pop", VP_NAME("frame_time").ptr(), Py_None);
  Ref text = own(PyObject_Str(msg));
  if (frame_time.get() == Py_None)
    return own(PyUnicode_FromFormat("[%U] %U", prefix.get(), text.get()));
  Ref when = own(PyObject_Str(frame_time.get()));
  return own(PyUnicode_FromFormat("[%U %U] %U", prefix.get(), when.get(), text.get()));
}

PyObject* logger_process(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *msg, *options;
    parse(args, kwargs, "OOO:process", {"self", "msg", "kwargs"}, &self, &msg, &options);
    Ref text = prefixed(self, msg, options);
    return tuple({text.get(), options});
  });
}

// str(msg) % args by the logging module's rule (a single non-empty mapping
// argument is used as the mapping); null without an error when the
// arguments do not fit the message, which is then left to the wrapped
// logger to report as it reports every malformed call.
Ref applied(PyObject* msg, PyObject* rest) {
  PyObject* values = rest;
  if (PyTuple_GET_SIZE(rest) == 1) {
    PyObject* only = PyTuple_GET_ITEM(rest, 0);
    if (check(PyObject_IsInstance(only, g_mapping)) && truth(only)) values = only;
  }
  Ref text = own(PyObject_Str(msg));
  PyObject* formatted = PyUnicode_Format(text.get(), values);
  if (formatted == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
        !PyErr_ExceptionMatches(PyExc_KeyError)) {
      throw PyErrorSet{};
    }
    PyErr_Clear();
    return Ref();
  }
  return Ref::steal(formatted);
}

// log(level, msg, *args, **kwargs): the base adapter's, except that the
// arguments are applied to the message before the prefix goes in front.
PyObject* logger_log(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    if (PyTuple_GET_SIZE(args) < 3) {
      raise(PyExc_TypeError, "log() missing required arguments: 'level' and 'msg'");
    }
    PyObject* self = PyTuple_GET_ITEM(args, 0);
    PyObject* level = PyTuple_GET_ITEM(args, 1);
    Ref enabled = VP_CALL_METHOD(self, "isEnabledFor", level);
    if (!truth(enabled.get())) return none();
    Ref rest = own(PyTuple_GetSlice(args, 3, PyTuple_GET_SIZE(args)));
    Ref msg = ref(PyTuple_GET_ITEM(args, 2));
    if (PyTuple_GET_SIZE(rest.get()) > 0) {
      if (Ref formatted = applied(msg.get(), rest.get())) {
        msg = std::move(formatted);
        rest = tuple({});
      }
    }
    Ref options = kwargs != nullptr ? ref(kwargs) : own(PyDict_New());
    Ref processed = VP_CALL_METHOD(self, "process", msg.get(), options.get());
    if (!PyTuple_Check(processed.get()) || PyTuple_GET_SIZE(processed.get()) != 2) {
      raise(PyExc_TypeError, "process() must return a (msg, kwargs) pair");
    }
    Ref wrapped = VP_GETATTR(self, "logger");
    Ref log = VP_GETATTR(wrapped.get(), "log");
    Ref head = tuple({level, PyTuple_GET_ITEM(processed.get(), 0)});
    Ref positional = own(PySequence_Concat(head.get(), rest.get()));
    PyObject* named = PyTuple_GET_ITEM(processed.get(), 1);
    Ref named_dict = PyDict_Check(named) ? ref(named) : own(PyDict_New());
    if (!PyDict_Check(named)) check(PyDict_Update(named_dict.get(), named));
    own(PyObject_Call(log.get(), positional.get(), named_dict.get()));
    return none();
  });
}

PyMethodDef g_logger_init = {"__init__", with_keywords(logger_init), METH_VARARGS | METH_KEYWORDS,
                             "__init__(self, logger, task_id)\n--\n\n"};
PyMethodDef g_logger_process = {
    "process", with_keywords(logger_process), METH_VARARGS | METH_KEYWORDS,
    "process(self, msg, kwargs)\n--\n\n"
    "Returns the message with the task log prefix and the keyword options without "
    "frame_time."};
PyMethodDef g_logger_log = {
    "log", with_keywords(logger_log), METH_VARARGS | METH_KEYWORDS,
    "log(self, level, msg, *args, **kwargs)\n--\n\n"
    "Logs the message, its arguments applied, with the task log prefix at the given level."};

// -- FrameLogger ----------------------------------------------------------------

Ref monotonic() {
  Ref clock = VP_GETATTR(g_time, "monotonic");
  return call(clock.get());
}

std::int64_t count_of(PyObject* self, PyObject* name) { return to_int64(attr(self, name).get()); }

void set_count(PyObject* self, PyObject* name, std::int64_t value) {
  Ref number = integer(value);
  set_attr(self, name, number.get());
}

void add_one(PyObject* self, PyObject* name) { set_count(self, name, count_of(self, name) + 1); }

PyObject* frame_logger_init(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *logger, *interval = nullptr, *collector = Py_None;
    parse(args, kwargs, "OO|OO:FrameLogger",
          {"self", "logger", "log_interval_seconds", "metrics_collector"}, &self, &logger,
          &interval, &collector);
    Ref default_interval = real(1.0);
    if (interval == nullptr) interval = default_interval.get();
    VP_SETATTR(self, "logger", logger);
    VP_SETATTR(self, "log_interval_seconds", interval);
    VP_SETATTR(self, "_metrics_collector", collector);
    Ref zero = integer(0);
    VP_SETATTR(self, "_dropped_count", zero.get());
    VP_SETATTR(self, "_skipped_count", zero.get());
    VP_SETATTR(self, "_processed_count", zero.get());
    Ref no_time = Ref::steal(vp::glue::timedelta_from_micros(0).release().ptr());
    VP_SETATTR(self, "_last_frame_time", no_time.get());
    Ref no_chance = real(0.0);
    VP_SETATTR(self, "_last_drop_frame_chance", no_chance.get());
    Ref now = monotonic();
    VP_SETATTR(self, "_last_flush_time", now.get());
    Ref drop_data = tuple({no_chance.get()});
    VP_SETATTR(self, "_last_drop_data", drop_data.get());
    Ref skip_data = tuple({no_time.get()});
    VP_SETATTR(self, "_last_skip_data", skip_data.get());
    return none();
  });
}

// The one element of a (value,) attribute.
Ref only_element(PyObject* self, PyObject* name) {
  Ref data = attr(self, name);
  return own(PySequence_GetItem(data.get(), 0));
}

void warn(PyObject* self, const std::string& text, PyObject* frame_time) {
  Ref logger = VP_GETATTR(self, "logger");
  Ref warning = VP_GETATTR(logger.get(), "warning");
  Ref message = str(text);
  call_kw(warning.get(), {message.get()}, {{"frame_time", frame_time}});
}

void flush(PyObject* self) {
  const std::int64_t dropped = count_of(self, VP_NAME("_dropped_count").ptr());
  const std::int64_t skipped = count_of(self, VP_NAME("_skipped_count").ptr());
  const std::int64_t total = count_of(self, VP_NAME("_processed_count").ptr()) + dropped + skipped;
  Ref frame_time = VP_GETATTR(self, "_last_frame_time");
  if (dropped > 0) {
    Ref chance = only_element(self, VP_NAME("_last_drop_data").ptr());
    warn(self, dropped_text(dropped, total, to_double(chance.get())), frame_time.get());
    set_count(self, VP_NAME("_dropped_count").ptr(), 0);
  }
  if (skipped > 0) {
    Ref delay = only_element(self, VP_NAME("_last_skip_data").ptr());
    const std::int64_t micros = vp::glue::timedelta_to_micros(py::handle(delay.get()));
    warn(self, skipped_text(skipped, total, micros), frame_time.get());
    set_count(self, VP_NAME("_skipped_count").ptr(), 0);
  }
  set_count(self, VP_NAME("_processed_count").ptr(), 0);
  Ref now = monotonic();
  VP_SETATTR(self, "_last_flush_time", now.get());
}

bool flush_if_chance_changed(PyObject* self, PyObject* chance) {
  Ref old = VP_GETATTR(self, "_last_drop_frame_chance");
  VP_SETATTR(self, "_last_drop_frame_chance", chance);
  if (chances_close(to_double(old.get()), to_double(chance))) return false;
  flush(self);
  return true;
}

bool flush_if_time_passed(PyObject* self) {
  Ref now = monotonic();
  Ref last = VP_GETATTR(self, "_last_flush_time");
  Ref interval = VP_GETATTR(self, "log_interval_seconds");
  Ref elapsed = own(PyNumber_Subtract(now.get(), last.get()));
  if (!check(PyObject_RichCompareBool(elapsed.get(), interval.get(), Py_GE))) return false;
  flush(self);
  return true;
}

// collector.<name>(*values) when the logger has a collector.
template <class... Args>
void report(PyObject* self, PyObject* name, Args... values) {
  Ref collector = VP_GETATTR(self, "_metrics_collector");
  if (collector.get() != Py_None) call_method(collector.get(), name, values...);
}

PyObject* frame_logger_drop(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *frame_time, *chance;
    parse(args, kwargs, "OOO:drop", {"self", "frame_time", "frame_drop_chance"}, &self, &frame_time,
          &chance);
    flush_if_chance_changed(self, chance);
    VP_SETATTR(self, "_last_frame_time", frame_time);
    Ref data = tuple({chance});
    VP_SETATTR(self, "_last_drop_data", data.get());
    add_one(self, VP_NAME("_dropped_count").ptr());
    flush_if_time_passed(self);
    report(self, VP_NAME("record_frame_dropped").ptr(), frame_time);
    return none();
  });
}

PyObject* frame_logger_skip(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *frame_time, *delay, *chance;
    parse(args, kwargs, "OOOO:skip", {"self", "frame_time", "delay", "frame_drop_chance"}, &self,
          &frame_time, &delay, &chance);
    VP_SETATTR(self, "_last_frame_time", frame_time);
    Ref data = tuple({delay});
    VP_SETATTR(self, "_last_skip_data", data.get());
    add_one(self, VP_NAME("_skipped_count").ptr());
    if (!flush_if_chance_changed(self, chance)) flush_if_time_passed(self);
    report(self, VP_NAME("record_frame_skipped").ptr(), frame_time, delay);
    return none();
  });
}

PyObject* frame_logger_process(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *frame_time, *delay, *chance;
    parse(args, kwargs, "OOOO:process", {"self", "frame_time", "delay", "frame_drop_chance"}, &self,
          &frame_time, &delay, &chance);
    VP_SETATTR(self, "_last_frame_time", frame_time);
    add_one(self, VP_NAME("_processed_count").ptr());
    if (!flush_if_chance_changed(self, chance)) flush_if_time_passed(self);
    report(self, VP_NAME("record_frame_processed").ptr(), frame_time, delay);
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

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

PyMethodDef g_frame_logger_methods[] = {
    {"__init__", with_keywords(frame_logger_init), kArgs,
     "__init__(self, logger, log_interval_seconds=1.0, metrics_collector=None)\n--\n\n"},
    {"drop", with_keywords(frame_logger_drop), kArgs,
     "drop(self, frame_time, frame_drop_chance)\n--\n\n"
     "Counts a packet dropped by the frame drop chance."},
    {"skip", with_keywords(frame_logger_skip), kArgs,
     "skip(self, frame_time, delay, frame_drop_chance)\n--\n\n"
     "Counts a packet skipped for excessive delay."},
    {"process", with_keywords(frame_logger_process), kArgs,
     "process(self, frame_time, delay, frame_drop_chance)\n--\n\n"
     "Counts a processed packet."},
    {"flush", frame_logger_flush, METH_O,
     "flush(self)\n--\n\nLogs the aggregated warnings and resets the counts."},
    {"_flush_if_frame_drop_chance_changed", with_keywords(frame_logger_chance_check), kArgs,
     "_flush_if_frame_drop_chance_changed(self, frame_drop_chance)\n--\n\n"},
    {"_flush_if_time_passed", frame_logger_time_check, METH_O,
     "_flush_if_time_passed(self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void init(py::module_& m) {
  py::object adapter = py::module_::import("logging").attr("LoggerAdapter");
  py::object mapping = py::module_::import("collections.abc").attr("Mapping");
  py::object time_module = py::module_::import("time");

  py::object logger_class = vp::glue::new_class(
      "Logger", kModule, py::make_tuple(adapter),
      [](py::dict& ns) {
        ns["__init__"] = c_method(&g_logger_init, kModule);
        ns["process"] = c_method(&g_logger_process, kModule);
        ns["log"] = c_method(&g_logger_log, kModule);
      },
      "The logging adapter of one auto-annotation task: every message gets the task log "
      "prefix, [first six characters of the task id, a blank and the frame_time keyword "
      "when given].");
  py::object frame_logger_class = vp::glue::new_class(
      "FrameLogger", kModule, py::tuple(),
      [](py::dict& ns) { add_methods(ns, g_frame_logger_methods, kModule); },
      "Counts the dropped, skipped and processed packets of a task, logs them in aggregate "
      "and passes every event on to the task's metrics collector.");

  m.attr("Logger") = logger_class;
  m.attr("FrameLogger") = frame_logger_class;
  if (g_adapter_class == nullptr) {
    g_adapter_class = vp::glue::leak(adapter).ptr();
    g_mapping = vp::glue::leak(mapping).ptr();
    g_time = vp::glue::leak(time_module).ptr();
  }
}

}  // namespace vantor_protocol::utils::auto_annotation_task::logger
