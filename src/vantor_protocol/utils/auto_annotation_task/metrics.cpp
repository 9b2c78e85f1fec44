// vantor_protocol.utils.auto_annotation_task.metrics: metrics collection for
// auto annotation tasks.
//
// TaskMetrics is the record of one interval (a dataclass: fields by name or
// position, copies, equality) with its text and API forms. The
// MetricsCollector fills one record from the task's threads under one lock
// and hands out a copy per interval; the MetricsUploader posts each copy to
// the API from a daemon thread of its own, every upload interval and once
// more when it is stopped. That last upload is sent again while the API
// does not take it (UNAVAILABLE), within the stop's bound: it carries the
// task's last counts, failed annotations included.
//
// Wall-clock instants are read through time.time() at each use; durations
// are datetime.timedelta values, their arithmetic done in whole microseconds
// (metrics_core.h). Everything that the uploader thread reaches is a C
// function holding its references in SafeRef (pyglue/safe_ref.h), so that an
// interpreter exit while it runs is safe.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "pyglue/calls.h"
#include "pyglue/classes.h"
#include "pyglue/durations.h"
#include "pyglue/errors.h"
#include "pyglue/functions.h"
#include "pyglue/gil.h"
#include "pyglue/locks.h"
#include "pyglue/logging.h"
#include "pyglue/objects.h"
#include "pyglue/threads.h"
#include "vantor_protocol/utils/auto_annotation_task/metrics.h"
#include "vantor_protocol/utils/auto_annotation_task/metrics_core.h"
#include "vantor_protocol/utils/auto_annotation_task/retry_core.h"

namespace py = pybind11;

namespace vantor_protocol::utils::auto_annotation_task::metrics {

namespace {

using namespace vp::glue::capi;
using vp::glue::HeldLock;
using vp::glue::PyErrorSet;
using vp::glue::SafeRef;
using vp::glue::steal;

// Three Python classes are built here at module load, with C functions behind their methods. A
// sample enters through a record_ method, which takes the collector's lock and changes the shared
// record in _m; pop copies that record, resets it in place and completes the copy outside the
// lock. The uploader's loop turns each copy into a debug line and a protobuf request. stop writes
// the deadline of the last upload before it sets the stop event, so the loop finds the deadline in
// place once it wakes. init has to run first, because it fills the pointers in g that the other
// functions read.
constexpr const char* kModule = "vantor_protocol.utils.auto_annotation_task.metrics";

// The deadline of one metrics call, in seconds: a call that hangs must not
// hold up the next upload, nor the final one when the uploader is stopped
// (whose wait is 10 s by default: a hung call plus the final upload fit).
constexpr double kMetricsCallTimeoutSeconds = 5.0;

// Set once while the module loads and kept for the life of the process.
struct Globals {
  PyObject* module = nullptr;  // this module (its constants are read at use)
  PyObject* threading = nullptr;
  PyObject* copy = nullptr;             // copy.copy
  PyObject* epoch = nullptr;            // 1970-01-01, naive
  PyObject* epoch_utc = nullptr;        // 1970-01-01 UTC
  PyObject* duration_type = nullptr;    // google.protobuf Duration
  PyObject* timestamp_type = nullptr;   // google.protobuf Timestamp
  PyObject* uint64_type = nullptr;      // google.protobuf UInt64Value
  PyObject* task_metrics = nullptr;     // TaskMetrics
  PyObject* metrics_message = nullptr;  // RunnerReplicaTaskMetrics
  PyObject* metrics_request = nullptr;  // PostRunnerReplicaTaskMetricsRequest
  PyObject* success = nullptr;          // status code SUCCESS
};
// Raw pointers on purpose: no destructor of this static touches a reference count while the
// process exits.
Globals g;

// -- TaskMetrics ----------------------------------------------------------------

struct Field {
  const char* name;
  // The kind chooses annotation and default in make_task_metrics: int with 0, float with 0.0, or
  // an Optional type with None for the last two.
  enum Kind { kCount, kChance, kDuration, kInstant } kind;
};

// The order is the positional order of the constructor: TaskMetrics(5, 2) sets frames_processed to
// 5 and frames_dropped to 2. A field put in the middle shifts the positions after it, while one at
// the end leaves existing positional calls intact.
constexpr Field kFields[] = {
    {"frames_processed", Field::kCount},
    {"frames_dropped", Field::kCount},
    {"frames_skipped", Field::kCount},
    {"annotations_uploaded", Field::kCount},
    {"annotations_failed", Field::kCount},
    {"annotations_dropped", Field::kCount},
    {"batches_uploaded", Field::kCount},
    {"batches_failed", Field::kCount},
    {"batches_dropped", Field::kCount},
    {"avg_upload_latency", Field::kDuration},
    {"max_upload_latency", Field::kDuration},
    {"last_upload_latency", Field::kDuration},
    {"avg_stream_delay", Field::kDuration},
    {"max_stream_delay", Field::kDuration},
    {"last_stream_delay", Field::kDuration},
    {"upload_queue_size", Field::kCount},
    {"upload_in_progress_size", Field::kCount},
    {"current_frame_drop_chance", Field::kChance},
    {"start_frame_time", Field::kDuration},
    {"end_frame_time", Field::kDuration},
    {"start_time", Field::kInstant},
    {"end_time", Field::kInstant},
};

// Names and order of the debug line. The names ending in _str are derived properties rather than
// fields. init publishes the list as METRICS_DESIRED_ATTRS, and debug_line reads that module
// attribute, not this array.
constexpr const char* kDesiredAttrs[] = {
    "frames_processed",        "frames_dropped",         "frames_skipped",
    "annotations_uploaded",    "annotations_failed",     "annotations_dropped",
    "avg_upload_latency_str",  "max_upload_latency_str", "last_upload_latency_str",
    "avg_stream_delay_str",    "max_stream_delay_str",   "last_stream_delay_str",
    "upload_in_progress_size", "upload_queue_size",      "current_frame_drop_chance_str",
};

// The "N/A" given for None is also the marker by which debug_line leaves an entry out, so the two
// texts have to stay equal.
SafeRef seconds_str(PyObject* value) {
  if (value == Py_None) return str("N/A");
  return str(seconds_text(timedelta_to_micros(value)));
}

// None comes back as None and not as an empty message: metrics_message relies on this to leave the
// API field unset.
SafeRef duration_proto(PyObject* value) {
  if (value == Py_None) return none();
  const DurationParts parts = duration_parts(timedelta_to_micros(value));
  SafeRef seconds = integer(parts.seconds), nanos = integer(parts.nanos);
  return call(g.duration_type, {}, {{"seconds", seconds.get()}, {"nanos", nanos.get()}});
}

SafeRef timestamp_proto(PyObject* value) {
  if (value == Py_None) return none();
  SafeRef tzinfo = VP_GETATTR(value, "tzinfo");
  // Python refuses to subtract a naive instant from an aware one, so the epoch is chosen to match
  // the value. A naive instant therefore counts as if it were UTC: 00:00:01 on the epoch day gives
  // one second, naive or UTC. An aware value with another offset is converted by the subtraction
  // itself, so 01:00:01 at +01:00 also gives one second.
  SafeRef since_epoch =
      checked(PyNumber_Subtract(value, tzinfo.get() == Py_None ? g.epoch : g.epoch_utc));
  const TimestampParts parts = timestamp_parts(timedelta_to_micros(since_epoch.get()));
  SafeRef seconds = integer(parts.seconds), nanos = integer(parts.nanos);
  return call(g.timestamp_type, {}, {{"seconds", seconds.get()}, {"nanos", nanos.get()}});
}

SafeRef frame_time_proto(PyObject* value) {
  if (value == Py_None) return none();
  // PyLong_FromDouble cuts off a fraction and raises on infinity or not-a-number. The result has
  // to be zero or more, since UInt64Value refuses negative numbers.
  SafeRef millis = checked(PyLong_FromDouble(frame_time_millis(timedelta_to_micros(value))));
  return call(g.uint64_type, {}, {{"value", millis.get()}});
}

// The static methods offer the same forms without a record. Their first C parameter is unused; the
// duration or instant is the single METH_O argument.
PyObject* static_seconds_str(PyObject*, PyObject* value) {
  return entry([&] { return seconds_str(value); });
}
PyObject* static_duration_proto(PyObject*, PyObject* value) {
  return entry([&] { return duration_proto(value); });
}
PyObject* static_timestamp_proto(PyObject*, PyObject* value) {
  return entry([&] { return timestamp_proto(value); });
}

// One getter per derived form: the form applied to one field.
template <SafeRef (*Form)(PyObject*)>
struct Derived {
  // The first parameter is not the record but the field's name, which derived_property binds to
  // the C function. The record arrives as the one call argument, as for any property getter.
  // Swapping the two would look up the record on the name.
  static PyObject* get(PyObject* field_name, PyObject* self) {
    return entry([&] {
      SafeRef value = attr(self, field_name);
      return Form(value.get());
    });
  }
};

PyObject* chance_str(PyObject*, PyObject* self) {
  return entry([&] {
    // This field starts at 0.0 and not at None, so no "N/A" case is needed and a fresh record can
    // be shown at once.
    SafeRef chance = VP_GETATTR(self, "current_frame_drop_chance");
    return str(percent_text(to_double(chance.get())));
  });
}

// CPython functions keep a pointer to their PyMethodDef, so the definitions here have static
// storage and must not move into a function's locals. The text before "--" in a doc string is what
// Python shows as the signature. The entry with a null name ends the table.
PyMethodDef g_static_methods[] = {
    {"_seconds_str", static_seconds_str, METH_O, "_seconds_str(duration)\n--\n\n"},
    {"_duration_proto", static_duration_proto, METH_O, "_duration_proto(duration)\n--\n\n"},
    {"_timestamp_proto", static_timestamp_proto, METH_O, "_timestamp_proto(timestamp)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef g_chance_str = {"current_frame_drop_chance_str", chance_str, METH_O,
                            "current_frame_drop_chance_str(self)\n--\n\n"};

// The property `name`, whose getter applies a form to the field named
// `field`: one C function bound to the field's name serves every field.
py::object derived_property(PyMethodDef* def, const std::string& name, const char* field) {
  // The Python string becomes the getter's bound first argument, which Derived::get then uses for
  // its attribute lookup.
  py::object getter = vp::glue::c_method(def, py::str(field));
  // The shared definitions are called _str or _proto; without this step the getters of different
  // fields would carry the same name.
  getter.attr("__name__") = name;
  return vp::glue::property(std::move(getter));
}

PyMethodDef g_seconds_str_getter = {"_str", Derived<seconds_str>::get, METH_O,
                                    "_str(self)\n--\n\n"};
PyMethodDef g_duration_getter = {"_proto", Derived<duration_proto>::get, METH_O,
                                 "_proto(self)\n--\n\n"};
PyMethodDef g_frame_time_getter = {"_proto", Derived<frame_time_proto>::get, METH_O,
                                   "_proto(self)\n--\n\n"};
PyMethodDef g_timestamp_getter = {"_proto", Derived<timestamp_proto>::get, METH_O,
                                  "_proto(self)\n--\n\n"};

// ns[field + suffix]: the derived property of one field.
void add_derived(py::dict& ns, PyMethodDef* def, const char* field, const char* suffix) {
  // For example "start_time" and "_proto" give start_time_proto, a name that metrics_message looks
  // up as plain text. A changed suffix has to be changed there as well.
  const std::string name = std::string(field) + suffix;
  ns[py::str(name)] = derived_property(def, name, field);
}

// Builds the dataclass from kFields through dataclasses.make_dataclass. The derived properties go
// in through the namespace instead of the field list, so they take no part in the constructor, the
// equality or the repr.
py::object make_task_metrics() {
  py::module_ dataclasses = py::module_::import("dataclasses");
  py::object field = dataclasses.attr("field");
  py::module_ typing = py::module_::import("typing");
  py::module_ datetime = py::module_::import("datetime");
  py::object optional_duration = typing.attr("Optional")[datetime.attr("timedelta")];
  py::object optional_instant = typing.attr("Optional")[datetime.attr("datetime")];
  py::list fields;
  for (const Field& f : kFields) {
    switch (f.kind) {
      case Field::kCount:
        // The type is an annotation that a dataclass does not check. A count can thus become a
        // float when add_to is given one.
        fields.append(py::make_tuple(f.name, py::module_::import("builtins").attr("int"),
                                     field(py::arg("default") = 0)));
        break;
      case Field::kChance:
        fields.append(py::make_tuple(f.name, py::module_::import("builtins").attr("float"),
                                     field(py::arg("default") = 0.0)));
        break;
      case Field::kDuration:
        // None stands for "not measured yet". update_statistic and update_frame_time test for it
        // to recognise the first sample of an interval.
        fields.append(
            py::make_tuple(f.name, optional_duration, field(py::arg("default") = py::none())));
        break;
      case Field::kInstant:
        fields.append(
            py::make_tuple(f.name, optional_instant, field(py::arg("default") = py::none())));
        break;
    }
  }
  py::dict ns;
  ns["__doc__"] = "Metrics for an auto annotation task.";
  ns["__module__"] = kModule;
  // The six statistics need both forms: text for the debug line, a Duration message for the API.
  for (const char* stat : {"avg_upload_latency", "max_upload_latency", "last_upload_latency",
                           "avg_stream_delay", "max_stream_delay", "last_stream_delay"}) {
    add_derived(ns, &g_seconds_str_getter, stat, "_str");
    add_derived(ns, &g_duration_getter, stat, "_proto");
  }
  ns["current_frame_drop_chance_str"] = vp::glue::property(vp::glue::c_method(&g_chance_str));
  // Frame times are durations in the record, yet they go to the API as whole milliseconds in a
  // UInt64Value. They therefore use their own getter and not the Duration one.
  for (const char* frame : {"start_frame_time", "end_frame_time"}) {
    add_derived(ns, &g_frame_time_getter, frame, "_proto");
  }
  for (const char* instant : {"start_time", "end_time"}) {
    add_derived(ns, &g_timestamp_getter, instant, "_proto");
  }
  for (PyMethodDef* def = g_static_methods; def->ml_name != nullptr; ++def) {
    ns[def->ml_name] = vp::glue::static_method(vp::glue::c_function(def, kModule));
  }
  py::object cls =
      dataclasses.attr("make_dataclass")("TaskMetrics", fields, py::arg("namespace") = ns);
  // make_dataclass names the module of its caller on some versions.
  cls.attr("__module__") = kModule;
  vp::glue::place_functions(cls);
  return cls;
}

// -- MetricsCollector ------------------------------------------------------------

PyObject* collector_init(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *executor;
    // The functions take the instance as an ordinary argument, so "self" is parsed like the others
    // and counts as one O in the format.
    parse(args, kwargs, "OO:MetricsCollector", {"self", "upload_executor"}, &self, &executor);
    // Nothing is asked of the executor here. pop is the first to need its get_pending_queue_size
    // and get_in_progress_size methods.
    VP_SETATTR(self, "_upload_executor", executor);
    SafeRef lock = new_lock();
    VP_SETATTR(self, "_lock", lock.get());
    SafeRef now = utc_now();
    // The first interval starts when the collector is made, not when the first frame arrives.
    SafeRef record = call(g.task_metrics, {}, {{"start_time", now.get()}});
    VP_SETATTR(self, "_m", record.get());
    SafeRef zero = integer(0);
    // The two sample counts live on the collector and not on the record, so they are absent from
    // snapshots. They are needed only to weigh the next sample in the mean.
    VP_SETATTR(self, "stream_delay_count", zero.get());
    VP_SETATTR(self, "upload_latency_count", zero.get());
    return none();
  });
}

// record.<name> += amount (host arithmetic: any number).
void add_to(PyObject* record, const char* name, PyObject* amount) {
  SafeRef field = str(name);
  SafeRef value = attr(record, field.get());
  // An amount that cannot be added raises here, before the write, and leaves the field as it was.
  SafeRef sum = checked(PyNumber_Add(value.get(), amount));
  set_attr(record, field.get(), sum.get());
}

void add_one(PyObject* record, const char* name) {
  SafeRef one = integer(1);
  add_to(record, name, one.get());
}

// One sample of a statistic: the latest value, the count, then the maximum
// and the incremental mean. The record holds last_/max_/avg_<kind>, the
// collector its <kind>_count. A sample that is not a duration is refused
// before anything changes, so the statistic stays whole.
void update_statistic(PyObject* self, PyObject* record, const char* kind, PyObject* sample) {
  // Converted ahead of the first write for the reason given above; the same number then serves the
  // comparison and the mean. With one earlier sample of 100 ms, a sample of 200 ms leaves a count
  // of 2, a last and a maximum of 200 ms and a mean of 150 ms.
  const std::int64_t x = timedelta_to_micros(sample);
  const std::string k(kind);
  SafeRef last_name = str("last_" + k), max_name = str("max_" + k), avg_name = str("avg_" + k);
  SafeRef count_field = str(k + "_count");
  set_attr(record, last_name.get(), sample);
  SafeRef count = attr(self, count_field.get());
  Statistic stat;
  // This is the number of samples before the new one. The stored count moves on by one separately,
  // two lines below.
  stat.count = to_int64(count.get());
  SafeRef next_count = integer(stat.count + 1);
  set_attr(self, count_field.get(), next_count.get());
  SafeRef max = attr(record, max_name.get());
  // Whether there are earlier samples is read from the maximum, not from the count. Maximum and
  // mean are set and cleared together, so a maximum that is not None promises a mean that can be
  // converted.
  if (max.get() != Py_None) {
    SafeRef mean = attr(record, avg_name.get());
    stat.has_samples = true;
    stat.max = timedelta_to_micros(max.get());
    stat.mean = timedelta_to_micros(mean.get());
  }
  // Decided before stat.add takes the sample in, so that x is compared with the earlier samples
  // alone. The comparison is strict: after a maximum of 300 ms another 300 ms changes nothing,
  // while 450 ms replaces it.
  const bool new_max = !stat.has_samples || x > stat.max;
  stat.add(x);
  // Stores the caller's own duration object, which spares a conversion back from microseconds. The
  // mean has no such object and must be built.
  if (new_max) set_attr(record, max_name.get(), sample);
  SafeRef mean = timedelta_from_micros(stat.mean);
  set_attr(record, avg_name.get(), mean.get());
}

void update_frame_time(PyObject* record, PyObject* frame_time) {
  SafeRef start = VP_GETATTR(record, "start_frame_time");
  // The start is written once per interval, the end with each frame, in the order of the calls;
  // the times are not compared. Frames at 2.00, 2.04 and 2.08 s leave 2.00 as start and 2.08 as
  // end. After a reset the start is None again and the next frame sets it.
  if (start.get() == Py_None) VP_SETATTR(record, "start_frame_time", frame_time);
  VP_SETATTR(record, "end_frame_time", frame_time);
}

// Works in place on the live record, so pop has to copy first. The drop chance is left alone
// because it describes a present state. The queue sizes and end_time are left too: pop writes
// those on the copy, not on this record.
void reset_cumulative_metrics(PyObject* self, PyObject* record, PyObject* new_start_time) {
  SafeRef zero = integer(0);
  for (const char* counter : {"frames_processed", "frames_dropped", "frames_skipped",
                              "annotations_uploaded", "annotations_failed", "annotations_dropped",
                              "batches_uploaded", "batches_failed", "batches_dropped"}) {
    SafeRef name = str(counter);
    set_attr(record, name.get(), zero.get());
  }
  // The sample counts have to go back to zero together with the means and maxima below. A count
  // left over from the last interval would give the first samples of the next one the wrong weight
  // in the mean.
  VP_SETATTR(self, "upload_latency_count", zero.get());
  VP_SETATTR(self, "stream_delay_count", zero.get());
  for (const char* cleared :
       {"avg_upload_latency", "max_upload_latency", "last_upload_latency", "avg_stream_delay",
        "max_stream_delay", "last_stream_delay", "start_frame_time", "end_frame_time"}) {
    SafeRef name = str(cleared);
    set_attr(record, name.get(), Py_None);
  }
  // pop passes the instant that also ends the snapshot, so consecutive intervals meet without a
  // gap or an overlap.
  VP_SETATTR(record, "start_time", new_start_time);
}

// Runs `body(record)` with the collector's lock held.
template <class Body>
void with_lock(PyObject* self, Body&& body) {
  HeldLock hold(VP_GETATTR(self, "_lock"));
  // A failed acquire has already set a Python error; PyErrorSet only carries it out to the entry
  // wrapper.
  if (!hold.acquire()) throw PyErrorSet{};
  // Read after the lock is held, like the fields inside it, so the body sees what the previous
  // holder left.
  SafeRef record = VP_GETATTR(self, "_m");
  body(record.get());
}

// What distinguishes record_frame_processed, _dropped and _skipped: the
// counter, and whether the frame brings a stream-delay sample.
struct FrameOutcome {
  // The number of O's has to agree with has_delay: three for self, frame_time and delay, two
  // without the delay. The text after the colon is the name shown in argument errors.
  const char* format;
  const char* frames;
  bool has_delay;
};
constexpr FrameOutcome kProcessed{"OOO:record_frame_processed", "frames_processed", true};
constexpr FrameOutcome kDropped{"OO:record_frame_dropped", "frames_dropped", false};
constexpr FrameOutcome kSkipped{"OOO:record_frame_skipped", "frames_skipped", true};

// One instantiation for each outcome, which gives each a C function of its own for the method
// table. The outcome is a template argument because a C function pointer cannot carry it along.
template <const FrameOutcome& Outcome>
PyObject* record_frame(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    // The delay stays null for a dropped frame, and the same has_delay test below keeps it from
    // being used.
    PyObject *self, *frame_time, *delay = nullptr;
    if (Outcome.has_delay) {
      parse(args, kwargs, Outcome.format, {"self", "frame_time", "delay"}, &self, &frame_time,
            &delay);
    } else {
      parse(args, kwargs, Outcome.format, {"self", "frame_time"}, &self, &frame_time);
    }
    with_lock(self, [&](PyObject* m) {
      add_one(m, Outcome.frames);
      // Dropped and skipped frames widen the frame time range too: it covers the frames seen in
      // the interval, not just the processed ones.
      update_frame_time(m, frame_time);
      if (Outcome.has_delay) update_statistic(self, m, "stream_delay", delay);
    });
    return none();
  });
}

// What distinguishes record_annotations_uploaded from _failed.
struct UploadOutcome {
  const char* format;
  const char* annotations;
  const char* batches;
};
constexpr UploadOutcome kUploaded{"OOO:record_annotations_uploaded", "annotations_uploaded",
                                  "batches_uploaded"};
constexpr UploadOutcome kFailed{"OOO:record_annotations_failed", "annotations_failed",
                                "batches_failed"};

template <const UploadOutcome& Outcome>
PyObject* record_upload(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *count, *latency;
    parse(args, kwargs, Outcome.format, {"self", "count", "latency"}, &self, &count, &latency);
    with_lock(self, [&](PyObject* m) {
      // Annotations grow by the batch's size and batches by one: uploads of 8, 8 and 4 annotations
      // give 20 annotations in 3 batches.
      add_to(m, Outcome.annotations, count);
      add_one(m, Outcome.batches);
      // Failed uploads bring a latency as well, so the upload latency statistic mixes both
      // outcomes.
      update_statistic(self, m, "upload_latency", latency);
    });
    return none();
  });
}

PyObject* record_batch_dropped(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *count;
    parse(args, kwargs, "OO:record_batch_dropped", {"self", "count"}, &self, &count);
    // A dropped batch was not sent, so it has no latency to record. Its annotations are kept apart
    // from the failed ones here; the two are added together when the API message is built.
    with_lock(self, [&](PyObject* m) {
      add_to(m, "annotations_dropped", count);
      add_one(m, "batches_dropped");
    });
    return none();
  });
}

PyObject* update_frame_drop_chance(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *chance;
    parse(args, kwargs, "OO:update_frame_drop_chance", {"self", "frame_drop_chance"}, &self,
          &chance);
    // A plain overwrite: the snapshot shows the chance that was valid last in its interval, and
    // the value carries over into the next one.
    with_lock(self, [&](PyObject* m) { VP_SETATTR(m, "current_frame_drop_chance", chance); });
    return none();
  });
}

// The executor's sizes are read first, outside the lock (which is never held
// together with another lock): if a read fails nothing has been reset yet,
// so the interval stays in the collector and the next pop reports it.
PyObject* pop(PyObject*, PyObject* self) {
  return entry([&] {
    SafeRef executor = VP_GETATTR(self, "_upload_executor");
    SafeRef pending = VP_CALL_METHOD(executor.get(), "get_pending_queue_size");
    SafeRef in_progress = VP_CALL_METHOD(executor.get(), "get_in_progress_size");
    // Declared outside the block because both are still needed after the lock is released.
    SafeRef now, snapshot;
    {
      HeldLock hold(VP_GETATTR(self, "_lock"));
      if (!hold.acquire()) throw PyErrorSet{};
      // Taken with the lock held, so that a sample recorded before it belongs to this interval and
      // one recorded after it to the next. The same instant becomes the new start_time and the
      // snapshot's end_time.
      now = utc_now();
      SafeRef record = VP_GETATTR(self, "_m");
      // A shallow copy is enough: the live record is changed by putting new values into its
      // fields, which does not reach the copy. Copying before the reset also means that a failed
      // copy leaves the counts in place.
      snapshot = call(g.copy, record.get());
      reset_cumulative_metrics(self, record.get(), now.get());
    }
    // From here on the snapshot belongs to this call alone, so it is completed without the lock.
    VP_SETATTR(snapshot.get(), "upload_queue_size", pending.get());
    VP_SETATTR(snapshot.get(), "upload_in_progress_size", in_progress.get());
    VP_SETATTR(snapshot.get(), "end_time", now.get());
    return snapshot;
  });
}

// The private steps, for callers that hold the lock.

// What distinguishes _update_stream_delay from _update_upload_latency.
struct PrivateStatistic {
  const char* format;
  const char* sample;
  const char* kind;
};
constexpr PrivateStatistic kStreamDelay{"OO:_update_stream_delay", "delay", "stream_delay"};
constexpr PrivateStatistic kUploadLatency{"OO:_update_upload_latency", "latency", "upload_latency"};

// Takes no lock itself, unlike the record_ methods, and works on whatever record _m holds at the
// moment of the call.
template <const PrivateStatistic& Which>
PyObject* private_statistic(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *sample;
    parse(args, kwargs, Which.format, {"self", Which.sample}, &self, &sample);
    SafeRef m = VP_GETATTR(self, "_m");
    update_statistic(self, m.get(), Which.kind, sample);
    return none();
  });
}

PyObject* private_frame_time(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *frame_time;
    parse(args, kwargs, "OO:_update_frame_time", {"self", "frame_time"}, &self, &frame_time);
    SafeRef m = VP_GETATTR(self, "_m");
    update_frame_time(m.get(), frame_time);
    return none();
  });
}

PyObject* private_reset(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *start;
    parse(args, kwargs, "OO:_reset_cumulative_metrics", {"self", "new_start_time"}, &self, &start);
    SafeRef m = VP_GETATTR(self, "_m");
    reset_cumulative_metrics(self, m.get(), start);
    return none();
  });
}

// The methods with several arguments go through c_body because a C function that accepts keywords
// has a third parameter. pop takes nothing but the instance, hence METH_O with the instance as its
// one argument.
PyMethodDef g_collector_methods[] = {
    {"__init__", vp::glue::c_body(collector_init), kVarargsKeywords,
     "__init__(self, upload_executor)\n--\n\n"},
    {"record_frame_processed", vp::glue::c_body(record_frame<kProcessed>), kVarargsKeywords,
     "record_frame_processed(self, frame_time, delay)\n--\n\n"
     "Record a frame that was successfully processed."},
    {"record_frame_dropped", vp::glue::c_body(record_frame<kDropped>), kVarargsKeywords,
     "record_frame_dropped(self, frame_time)\n--\n\n"
     "Record a frame that was dropped due to frame drop chance."},
    {"record_frame_skipped", vp::glue::c_body(record_frame<kSkipped>), kVarargsKeywords,
     "record_frame_skipped(self, frame_time, delay)\n--\n\n"
     "Record a frame that was skipped due to excessive delay."},
    {"record_annotations_uploaded", vp::glue::c_body(record_upload<kUploaded>), kVarargsKeywords,
     "record_annotations_uploaded(self, count, latency)\n--\n\n"
     "Record a successful annotation batch upload."},
    {"record_annotations_failed", vp::glue::c_body(record_upload<kFailed>), kVarargsKeywords,
     "record_annotations_failed(self, count, latency)\n--\n\n"
     "Record a failed annotation batch upload."},
    {"record_batch_dropped", vp::glue::c_body(record_batch_dropped), kVarargsKeywords,
     "record_batch_dropped(self, count)\n--\n\n"
     "Record a batch that was dropped due to queue overflow."},
    {"update_frame_drop_chance", vp::glue::c_body(update_frame_drop_chance), kVarargsKeywords,
     "update_frame_drop_chance(self, frame_drop_chance)\n--\n\n"
     "Update the current frame drop chance."},
    {"pop", pop, METH_O,
     "pop(self)\n--\n\nReturn a snapshot of the current metrics and reset them."},
    {"_update_stream_delay", vp::glue::c_body(private_statistic<kStreamDelay>), kVarargsKeywords,
     "_update_stream_delay(self, delay)\n--\n\n"
     "Update stream delay metrics with a new delay value.\n\n"
     "Must be called while holding self._lock."},
    {"_update_upload_latency", vp::glue::c_body(private_statistic<kUploadLatency>),
     kVarargsKeywords, "_update_upload_latency(self, latency)\n--\n\n"},
    {"_update_frame_time", vp::glue::c_body(private_frame_time), kVarargsKeywords,
     "_update_frame_time(self, frame_time)\n--\n\n"
     "Update frame time range with a new frame time.\n\n"
     "Must be called while holding self._lock."},
    {"_reset_cumulative_metrics", vp::glue::c_body(private_reset), kVarargsKeywords,
     "_reset_cumulative_metrics(self, new_start_time)\n--\n\n"
     "Reset all cumulative metrics, i.e. all counts and timing metrics.\n\n"
     "Do not reset current frame drop chance or upload queue size since those are not "
     "cumulative.\n\n"
     "Must be called while holding self._lock."},
    {nullptr, nullptr, 0, nullptr},
};

// -- MetricsUploader -------------------------------------------------------------

// The stop's bound on the last upload, as seconds of RetryClock: kept on
// the uploader, since the stop and the uploader thread meet only there.
constexpr const char* kFinalDeadline = "_final_upload_deadline";
// Set by the uploader's owner when it gives up on the uploads: a stop that
// waits for the last upload goes on without it at once.
constexpr const char* kGiveUp = "_give_up_event";

PyObject* uploader_init(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *collector, *client, *input_id, *task_id, *model_version_id, *interval, *logger;
    parse(args, kwargs, "OOOOOOOO:MetricsUploader",
          {"self", "metrics_collector", "client", "input_id", "task_id", "model_version_id",
           "upload_interval", "logger"},
          &self, &collector, &client, &input_id, &task_id, &model_version_id, &interval, &logger);
    VP_SETATTR(self, "_mc", collector);
    VP_SETATTR(self, "_client", client);
    VP_SETATTR(self, "_task_id", task_id);
    VP_SETATTR(self, "_upload_interval", interval);
    VP_SETATTR(self, "_logger", logger);
    SafeRef event = VP_CALL_METHOD(g.threading, "Event");
    // One stop event serves the uploader across restarts: start clears it, stop sets it.
    VP_SETATTR(self, "_stop_event", event.get());
    SafeRef give_up = VP_CALL_METHOD(g.threading, "Event");
    // Unlike the stop event this one is not cleared by start, so a give-up also holds for later
    // stops.
    VP_SETATTR(self, kGiveUp, give_up.get());
    // Set here so that start and stop can read the attribute before a thread exists. The deadline
    // of the last upload is not set here; final_deadline copes with its absence.
    VP_SETATTR(self, "_thread", Py_None);
    return none();
  });
}

PyObject* uploader_start(PyObject*, PyObject* self) {
  return entry([&] {
    SafeRef current = VP_GETATTR(self, "_thread");
    // A second start while the thread runs does nothing, so two loops never share the one stop
    // event through this method. A thread that has ended is replaced by a new one.
    if (is_alive(current.get())) return none();
    SafeRef event = VP_GETATTR(self, "_stop_event");
    // Must come before the new thread runs. With the event still set from an earlier stop, the
    // loop's first wait would return at once and lead straight to the final upload.
    VP_CALL_METHOD(event.get(), "clear");
    // Looked up on the instance, so an _upload_loop replaced there or in a subclass is the one
    // that runs.
    SafeRef target = VP_GETATTR(self, "_upload_loop");
    SafeRef thread = make_thread(target.get(), nullptr, true);
    VP_SETATTR(self, "_thread", thread.get());
    VP_CALL_METHOD(thread.get(), "start");
    return none();
  });
}

// Turns a clock reading into a plain float that can be kept as a Python attribute; clock_point
// turns it back. The number counts from the clock's own epoch and is meaningful only to the same
// clock.
double clock_seconds(RetryClock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

RetryClock::time_point clock_point(double seconds) {
  return RetryClock::time_point(
      std::chrono::duration_cast<RetryClock::duration>(std::chrono::duration<double>(seconds)));
}

// Whether the uploader thread has ended, counting the caller's own as
// ended (it ends after its final upload).
bool thread_over(PyObject* thread) {
  if (!is_alive(thread)) return true;
  SafeRef current = VP_CALL_METHOD(g.threading, "current_thread");
  return current.get() == thread;
}

// Joins the uploader thread for at most `seconds` (None: without a bound),
// in slices, so that a give-up of its owner (_give_up) ends the wait too.
// Returns whether the thread ended; nothing when the owner gave up.
std::optional<bool> join_within(PyObject* self, PyObject* thread, PyObject* timeout) {
  // The longest time, in seconds, before a give-up or the thread's end is looked at again. A
  // timeout of 0.12 s waits in slices of about 0.05, 0.05 and 0.02 s and then returns false.
  constexpr double kSlice = 0.05;
  const bool forever = timeout == Py_None;
  const RetryClock::time_point until =
      RetryClock::now() +
      std::chrono::duration_cast<RetryClock::duration>(
          std::chrono::duration<double>(forever ? 0.0 : std::max(to_double(timeout), 0.0)));
  SafeRef give_up = VP_GETATTR(self, kGiveUp);
  for (;;) {
    // The thread's end is tested first, the give-up second and the time last. A thread that has
    // already ended is thus reported as ended even with a timeout of zero or after a give-up.
    if (thread_over(thread)) return true;
    SafeRef given_up = VP_CALL_METHOD(give_up.get(), "is_set");
    if (truthy(given_up.get())) return std::nullopt;
    // Without a bound the rest is always one slice, so the test below cannot end the wait.
    const double left =
        forever ? kSlice : std::chrono::duration<double>(until - RetryClock::now()).count();
    if (left <= 0) return false;
    SafeRef slice = real(std::min(kSlice, left));
    join_unless_current(thread, slice.get());
  }
}

PyObject* uploader_stop(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *wait = Py_True, *timeout = nullptr;
    parse(args, kwargs, "O|OO:stop", {"self", "wait", "timeout"}, &self, &wait, &timeout);
    SafeRef default_timeout = real(kDefaultStopSeconds);
    // The borrowed pointer stays valid because default_timeout lives until the function returns.
    if (timeout == nullptr) timeout = default_timeout.get();
    // None takes the bound off the wait but not off the retries of the last upload, which then get
    // the default number of seconds. A missing timeout uses that default for both.
    const double seconds = timeout == Py_None ? kDefaultStopSeconds : to_double(timeout);
    // Measured from the call of stop, so time the thread still spends in a running upload is taken
    // from the last upload's share. A negative timeout gives a deadline of now.
    SafeRef deadline = real(clock_seconds(RetryClock::now()) + std::max(seconds, 0.0));
    // Has to precede the event: the thread may wake as soon as the event is set, and it reads the
    // deadline right after taking its last snapshot.
    VP_SETATTR(self, kFinalDeadline, deadline.get());
    SafeRef event = VP_GETATTR(self, "_stop_event");
    VP_CALL_METHOD(event.get(), "set");
    // Without waiting, the deadline and the event are already in place, and the thread makes its
    // last upload by itself.
    if (!truthy(wait)) return none();
    SafeRef thread = VP_GETATTR(self, "_thread");
    const std::optional<bool> ended = join_within(self, thread.get(), timeout);
    // A give-up is said by whoever gave up.
    if (!ended || *ended) return none();
    SafeRef logger = VP_GETATTR(self, "_logger");
    // A timeout of zero or less has its own text, since "within 0 s" would tell the reader little.
    SafeRef warning =
        seconds > 0 ? str("the metrics upload did not finish within " + short_seconds(seconds) +
                          " s of the stop; going on without it")
                    : str("the stop had no time left for the metrics upload; going on without it");
    VP_CALL_METHOD(logger.get(), "warning", warning.get());
    return none();
  });
}

PyObject* uploader_give_up(PyObject*, PyObject* self) {
  return entry([&] {
    SafeRef give_up = VP_GETATTR(self, kGiveUp);
    // Ends waits only. It neither sets the stop event nor breaks off an upload that is running.
    VP_CALL_METHOD(give_up.get(), "set");
    return none();
  });
}

// The debug line of a snapshot: "task metrics: " + name=value entries of the
// desired attributes that were measured.
SafeRef debug_line(PyObject* snapshot) {
  // Read from the module at each call, so a replaced METRICS_DESIRED_ATTRS changes the next line.
  SafeRef names = VP_GETATTR(g.module, "METRICS_DESIRED_ATTRS");
  SafeRef iterator = checked(PyObject_GetIter(names.get()));
  std::string line = "task metrics: ";
  bool first = true;
  while (PyObject* raw = PyIter_Next(iterator.get())) {
    SafeRef name = SafeRef::steal(raw);
    SafeRef value = attr(snapshot, name.get());
    // The type test comes first because counts are integers and the comparison is defined for
    // strings. A count of zero is a measured value and stays in the line.
    if (PyUnicode_Check(value.get()) && PyUnicode_CompareWithASCIIString(value.get(), "N/A") == 0) {
      continue;
    }
    std::string key = to_utf8(name.get());
    // Drops the suffix for the reader: avg_upload_latency_str appears as avg_upload_latency. A
    // name without the suffix is left as it is.
    if (key.size() >= 4 && key.compare(key.size() - 4, 4, "_str") == 0) key.resize(key.size() - 4);
    line += (first ? "" : ", ") + key + "=" + to_utf8(value.get());
    first = false;
  }
  // PyIter_Next returns null at the end and on an error alike; only the pending error tells them
  // apart.
  if (PyErr_Occurred() != nullptr) throw PyErrorSet{};
  return str(line);
}

// The API message of a snapshot; message fields the snapshot has no value
// for stay unset.
SafeRef metrics_message(PyObject* self, PyObject* snapshot) {
  SafeRef message = call(g.metrics_message);
  SafeRef task_id = VP_GETATTR(self, "_task_id");
  VP_SETATTR(message.get(), "task_id", task_id.get());
  // Left the message's field, right the derived property that supplies its value. The property
  // names have to match those that add_derived composes.
  static const std::pair<const char*, const char*> kMessageFields[] = {
      {"start_time", "start_time_proto"},
      {"end_time", "end_time_proto"},
      {"start_frame_time", "start_frame_time_proto"},
      {"end_frame_time", "end_frame_time_proto"},
      {"avg_upload_latency", "avg_upload_latency_proto"},
      {"max_upload_latency", "max_upload_latency_proto"},
      {"last_upload_latency", "last_upload_latency_proto"},
      {"avg_stream_delay", "avg_stream_delay_proto"},
      {"max_stream_delay", "max_stream_delay_proto"},
      {"last_stream_delay", "last_stream_delay_proto"},
  };
  for (const auto& [field, form] : kMessageFields) {
    SafeRef form_name = str(form);
    SafeRef value = attr(snapshot, form_name.get());
    // CopyFrom accepts messages only and would raise on None. Skipping the field lets the API tell
    // "not measured" from zero.
    if (value.get() == Py_None) continue;
    SafeRef field_name = str(field);
    SafeRef target = attr(message.get(), field_name.get());
    // Python protobuf does not allow assignment to a field that holds a message, so the value is
    // copied into it. The plain numbers below can be assigned.
    VP_CALL_METHOD(target.get(), "CopyFrom", value.get());
  }
  for (const char* field :
       {"frames_processed", "frames_dropped", "frames_skipped", "annotations_uploaded",
        "upload_queue_size", "current_frame_drop_chance"}) {
    SafeRef name = str(field);
    SafeRef value = attr(snapshot, name.get());
    set_attr(message.get(), name.get(), value.get());
  }
  // Annotations dropped from a full queue count as failed.
  SafeRef failed = VP_GETATTR(snapshot, "annotations_failed");
  SafeRef dropped = VP_GETATTR(snapshot, "annotations_dropped");
  // With 2 failed and 5 dropped annotations the API receives 7. The sum goes into the message
  // alone, and the snapshot keeps both numbers apart.
  SafeRef not_uploaded = checked(PyNumber_Add(failed.get(), dropped.get()));
  VP_SETATTR(message.get(), "annotations_failed", not_uploaded.get());
  return message;
}

// Logs and sends one snapshot, the call bounded by `timeout` (seconds).
void send_snapshot(PyObject* self, PyObject* snapshot, PyObject* timeout) {
  SafeRef logger = VP_GETATTR(self, "_logger");
  SafeRef frame_time = VP_GETATTR(snapshot, "end_frame_time");
  SafeRef client = VP_GETATTR(self, "_client");
  SafeRef user_app_id = VP_GETATTR(client.get(), "user_app_id");
  SafeRef message = metrics_message(self, snapshot);
  SafeRef list = checked(PyList_New(0));
  check(PyList_Append(list.get(), message.get()));
  // The request takes a list of records; one interval makes a list of one.
  SafeRef request =
      call(g.metrics_request, {},
           {{"user_app_id", user_app_id.get()}, {"runner_replica_task_metrics", list.get()}});
  SafeRef stub = VP_GETATTR(client.get(), "STUB");
  SafeRef method = VP_GETATTR(stub.get(), "PostRunnerReplicaTaskMetrics");
  // gRPC takes the timeout as a keyword and raises an RpcError when it runs out.
  SafeRef response = call(method.get(), {request.get()}, {{"timeout", timeout}});

  SafeRef status = VP_GETATTR(response.get(), "status");
  SafeRef code = VP_GETATTR(status.get(), "code");
  // The comparison can itself fail with a Python error; check turns that into a throw instead of
  // letting -1 pass for true.
  if (!check(PyObject_RichCompareBool(code.get(), g.success, Py_EQ))) {
    SafeRef text = checked(PyObject_Str(status.get()));
    SafeRef warning =
        checked(PyUnicode_FromFormat("Failed to upload task metrics: %U", text.get()));
    SafeRef warn = VP_GETATTR(logger.get(), "warning");
    call(warn.get(), {warning.get()}, {{"frame_time", frame_time.get()}});
  }
}

// The interval now ending, with its debug line logged.
SafeRef take_snapshot(PyObject* self) {
  SafeRef collector = VP_GETATTR(self, "_mc");
  // pop has emptied the collector, so from here the returned record is the one holder of these
  // counts. The debug line is logged before a send is tried, which keeps the figures in the log
  // even when the send fails.
  SafeRef snapshot = VP_CALL_METHOD(collector.get(), "pop");
  SafeRef logger = VP_GETATTR(self, "_logger");
  SafeRef frame_time = VP_GETATTR(snapshot.get(), "end_frame_time");
  SafeRef line = debug_line(snapshot.get());
  SafeRef debug = VP_GETATTR(logger.get(), "debug");
  call(debug.get(), {line.get()}, {{"frame_time", frame_time.get()}});
  return snapshot;
}

double call_timeout_seconds() {
  // Read from the module at use, so a changed constant counts from the next upload on.
  SafeRef timeout = VP_GETATTR(g.module, "_METRICS_CALL_TIMEOUT_SECONDS");
  return to_double(timeout.get());
}

PyObject* upload_metrics(PyObject*, PyObject* self) {
  return entry([&] {
    // Taken once per call and sent once: a periodic upload has no retries, unlike the last one.
    SafeRef snapshot = take_snapshot(self);
    SafeRef timeout = real(call_timeout_seconds());
    send_snapshot(self, snapshot.get(), timeout.get());
    return none();
  });
}

// When the stop's bound on the last upload ends.
RetryClock::time_point final_deadline(PyObject* self) {
  SafeRef stored = steal(PyObject_GetAttrString(self, kFinalDeadline));
  if (!stored) {
    // Stopped without stop() (its event set directly): the default bound.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
    // The missing attribute has been dealt with, and a pending error must not remain set while
    // other Python calls are made.
    PyErr_Clear();
    return RetryClock::now() + std::chrono::duration_cast<RetryClock::duration>(
                                   std::chrono::duration<double>(kDefaultStopSeconds));
  }
  return clock_point(to_double(stored.get()));
}

// The last upload: one snapshot, sent again while the API does not take it
// and the stop's bound leaves time. A failure that stays is thrown on,
// pending, for the loop's handler.
void final_upload(PyObject* self) {
  // Taken outside the loop so that each attempt sends the same interval. Another pop would return
  // the nearly empty one that began with this one.
  SafeRef snapshot = take_snapshot(self);
  // Read once: a further stop call after this point does not move the deadline of an upload under
  // way.
  const RetryClock::time_point until = final_deadline(self);
  // Lives across the attempts, because retry_pause works out each pause from the state it keeps
  // here.
  Backoff backoff;
  for (;;) {
    const double left = std::chrono::duration<double>(until - RetryClock::now()).count();
    // The last upload is always made, with a whole call's time when the
    // stop left none (nobody waits for it then); only its retries are bound.
    SafeRef timeout =
        real(left > 0 ? std::min(call_timeout_seconds(), left) : call_timeout_seconds());
    // With a call timeout of 5 s, 8 s left give a call of 5 s and 3.2 s left one of 3.2 s; a
    // deadline already past gives 5 s. False means that the send failed and its Python error is
    // pending.
    if (vp::glue::translate_exceptions(
            [&] { send_snapshot(self, snapshot.get(), timeout.get()); })) {
      return;
    }
    // SystemExit and KeyboardInterrupt do not derive from Exception; they leave at once and are
    // not repeated.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PyErrorSet{};
    // The error is taken out of the interpreter before it is examined, since api_did_not_take
    // makes Python calls of its own, which must not run with an error pending.
    SafeRef error = vp::glue::take_error();
    const int refused = api_did_not_take(error.get());
    // The examination itself failed, and its own error is the pending one now.
    if (refused < 0) throw PyErrorSet{};
    // No pause means stop trying: either the failure is of another kind, or retry_pause finds no
    // room before the deadline.
    const std::optional<RetryClock::duration> pause =
        refused == 1 ? retry_pause(backoff, RetryClock::now(), until) : std::nullopt;
    if (!pause) {
      // Put back as the pending error so that the loop's handler logs the original failure and not
      // a later one.
      vp::glue::restore_error(std::move(error));
      throw PyErrorSet{};
    }
    SafeRef logger = VP_GETATTR(self, "_logger");
    SafeRef warning =
        str("the API did not take the last metrics upload (UNAVAILABLE); sending it again in " +
            short_seconds(std::chrono::duration<double>(*pause).count()) + " s");
    VP_CALL_METHOD(logger.get(), "warning", warning.get());
    // A gRPC call is its own error and holds itself through its traceback.
    vp::glue::drop_tracebacks(error.get());
    // Follows the last Python call of the round. As the youngest local it is also destroyed first,
    // so the GIL is held again before the references above are released.
    vp::glue::GilRelease nogil;
    // The pause runs without the GIL, so other Python threads go on. A give-up does not shorten
    // it; that ends the waiting stop, not this thread.
    std::this_thread::sleep_for(*pause);
  }
}

// One upload; an ordinary error is logged with its traceback and the loop
// goes on, the exit and interrupt kinds end the thread.
void guarded_upload(PyObject* self) {
  logging_errors(self, "_logger", "Failed to upload task metrics",
                 [&] { VP_CALL_METHOD(self, "_upload_metrics"); });
}

double interval_seconds(PyObject* self) {
  // Read again for each round of the loop, so a changed _upload_interval counts once the current
  // wait is over.
  SafeRef interval = VP_GETATTR(self, "_upload_interval");
  return vp::glue::micros_to_seconds(timedelta_to_micros(interval.get()));
}

PyObject* upload_loop(PyObject*, PyObject* self) {
  return entry([&] {
    SafeRef event = VP_GETATTR(self, "_stop_event");
    for (;;) {
      SafeRef seconds = real(interval_seconds(self));
      // Waiting on the event in place of sleeping lets a stop wake the loop at once. The wait
      // comes before the upload, so the first one follows a whole interval after the start. The
      // time of an upload adds to the period: 60 s of interval and 2 s of upload put 62 s between
      // two snapshots.
      SafeRef stopped = VP_CALL_METHOD(event.get(), "wait", seconds.get());
      if (truthy(stopped.get())) break;
      guarded_upload(self);
    }
    // Reached through the break alone, so it runs once per thread and after any periodic upload
    // has returned. An error here is logged and the thread still ends normally.
    logging_errors(self, "_logger", "Failed to upload task metrics", [&] { final_upload(self); });
    return none();
  });
}

PyMethodDef g_uploader_methods[] = {
    {"__init__", vp::glue::c_body(uploader_init), kVarargsKeywords,
     "__init__(self, metrics_collector, client, input_id, task_id, model_version_id, "
     "upload_interval, logger)\n--\n\n"},
    {"start", uploader_start, METH_O,
     "start(self)\n--\n\nStarts the thread that uploads the task metrics every interval."},
    {"stop", vp::glue::c_body(uploader_stop), kVarargsKeywords,
     "stop(self, wait=True, timeout=10.0)\n--\n\n"
     "Stops the uploads after one final upload; with wait, waits at most timeout seconds "
     "for it."},
    {"_upload_loop", upload_loop, METH_O, "_upload_loop(self)\n--\n\n"},
    {"_give_up", uploader_give_up, METH_O,
     "_give_up(self)\n--\n\nA stop that waits for the last upload goes on without it, now and "
     "later: the owner gave up on its uploads."},
    {"_upload_metrics", upload_metrics, METH_O, "_upload_metrics(self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

void load_globals(py::module_& m, const py::object& task_metrics) {
  if (g.module != nullptr) {
    // A second load of the module (after a failed one): the new class.
    g.task_metrics = vp::glue::leak(task_metrics).ptr();
    g.module = vp::glue::leak(m).ptr();
    return;
  }
  py::module_ datetime = py::module_::import("datetime");
  py::object utc = datetime.attr("timezone").attr("utc");
  py::object datetime_type = datetime.attr("datetime");
  py::module_ resources = py::module_::import("vantor_grpc.grpc.api.resources_pb2");
  py::module_ service = py::module_::import("vantor_grpc.grpc.api.service_pb2");
  g.module = vp::glue::leak(m).ptr();
  g.threading = vp::glue::leak(py::module_::import("threading")).ptr();
  g.copy = vp::glue::leak(py::module_::import("copy").attr("copy")).ptr();
  // Two epochs, one without and one with a time zone, because timestamp_proto must subtract like
  // from like.
  g.epoch = vp::glue::leak(datetime_type(1970, 1, 1)).ptr();
  g.epoch_utc = vp::glue::leak(datetime_type(1970, 1, 1, py::arg("tzinfo") = utc)).ptr();
  g.duration_type =
      vp::glue::leak(py::module_::import("google.protobuf.duration_pb2").attr("Duration")).ptr();
  g.timestamp_type =
      vp::glue::leak(py::module_::import("google.protobuf.timestamp_pb2").attr("Timestamp")).ptr();
  g.uint64_type =
      vp::glue::leak(py::module_::import("google.protobuf.wrappers_pb2").attr("UInt64Value")).ptr();
  g.task_metrics = vp::glue::leak(task_metrics).ptr();
  g.metrics_message = vp::glue::leak(resources.attr("RunnerReplicaTaskMetrics")).ptr();
  g.metrics_request = vp::glue::leak(service.attr("PostRunnerReplicaTaskMetricsRequest")).ptr();
  g.success =
      vp::glue::leak(
          py::module_::import("vantor_grpc.grpc.api.status.status_code_pb2").attr("SUCCESS"))
          .ptr();
}

}  // namespace

// Returns 1 for UNAVAILABLE, 0 for another error and -1 with a Python error pending when the
// question could not be answered. The caller must not have an error pending of its own. A call
// that ran out of time reports DEADLINE_EXCEEDED and gives 0, so it is not sent again.
int api_did_not_take(PyObject* error) {
  using vp::glue::exit_safe;
  using vp::glue::SafeRef;
  using vp::glue::steal;
  SafeRef grpc = steal(PyImport_ImportModule("grpc"));
  if (!grpc) return -1;
  SafeRef rpc_error = steal(PyObject_GetAttrString(grpc.get(), "RpcError"));
  if (!rpc_error) return -1;
  const int is_rpc = exit_safe([&] { return PyObject_IsInstance(error, rpc_error.get()); });
  // Passes on both other results: 0 for an error that is not from gRPC, -1 when the test itself
  // raised.
  if (is_rpc != 1) return is_rpc;
  SafeRef code_method = steal(PyObject_GetAttrString(error, "code"));
  if (!code_method) {
    // An RpcError that is not a call carries no code.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  SafeRef code = steal(exit_safe([&] { return PyObject_CallNoArgs(code_method.get()); }));
  if (!code) return -1;
  SafeRef codes = steal(PyObject_GetAttrString(grpc.get(), "StatusCode"));
  // When StatusCode could not be read, its error stays pending and the empty reference leads to
  // the same -1 below.
  SafeRef unavailable =
      codes ? steal(PyObject_GetAttrString(codes.get(), "UNAVAILABLE")) : SafeRef();
  if (!unavailable) return -1;
  // Identity is enough, since StatusCode is an enum and has one object per member.
  return code.get() == unavailable.get() ? 1 : 0;
}

void init(py::module_& m) {
  m.attr("__doc__") = "Metrics collection for auto annotation tasks.";
  // Made first because both the module attribute and load_globals need this very class; two
  // separate calls would yield two classes whose records do not compare equal.
  py::object task_metrics = make_task_metrics();
  py::tuple desired(std::size(kDesiredAttrs));
  for (std::size_t i = 0; i < std::size(kDesiredAttrs); ++i) desired[i] = py::str(kDesiredAttrs[i]);

  py::object collector = vp::glue::new_class(
      "MetricsCollector", kModule, py::tuple(),
      [](py::dict& ns) { vp::glue::add_methods(ns, g_collector_methods); },
      "Thread-safe metrics collector for auto annotation tasks.");
  py::object uploader = vp::glue::new_class(
      "MetricsUploader", kModule, py::tuple(),
      [](py::dict& ns) { vp::glue::add_methods(ns, g_uploader_methods); },
      "Uploads the metrics of an auto annotation task to the API every interval and once "
      "more when stopped, from a daemon thread of its own.");

  m.attr("METRICS_DESIRED_ATTRS") = desired;
  m.attr("TaskMetrics") = task_metrics;
  m.attr("MetricsCollector") = collector;
  m.attr("MetricsUploader") = uploader;
  m.attr("_METRICS_CALL_TIMEOUT_SECONDS") = kMetricsCallTimeoutSeconds;
  // Comes after the attributes are set, so the module that g refers to already has the constants
  // that debug_line and call_timeout_seconds read from it.
  load_globals(m, task_metrics);
}

}  // namespace vantor_protocol::utils::auto_annotation_task::metrics
