// Annotation upload: due batches go from the batcher to the task's bounded
// upload executor, whose one worker uploads them in order through the
// platform client; the queue-full callbacks and the upload watchdog.
//
// A call the API did not take (UNAVAILABLE: it was away or restarting) is
// sent again, after growing pauses, while the API has been unavailable for
// less than the retry budget (ANNOTATIONS_UPLOAD_RETRY); only then does the
// batch count as failed. The worker holds the later batches meanwhile, so
// they keep their order and a closing notice still comes last. Every other
// failure counts the batch as failed at once. A stop that gives up on the
// uploads ends the pauses.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "pyglue/classes.h"
#include "pyglue/errors.h"
#include "pyglue/gil.h"
#include "vantor_protocol/auto_annotation_task/internal.h"
#include "vantor_protocol/utils/auto_annotation_task/metrics.h"

namespace vantor_protocol::auto_annotation_task {

namespace {

// Scans the frames of all annotations for the largest time and returns it as a timedelta, or None
// when the batch holds no frame. Frame times of 40, 120 and 80 give timedelta(milliseconds=120);
// the order of the frames does not matter.
py::object batch_max_frame_time(py::object annotations) {
  bool found = false;
  unsigned long long max_ms = 0;
  for (py::handle annotation : annotations) {
    py::object frames = annotation.attr("data").attr("frames");
    for (py::handle frame : frames) {
      const auto ms = frame.attr("frame_info").attr("time").cast<unsigned long long>();
      // The flag, not max_ms == 0, marks "nothing seen yet", so a batch whose only frame is at 0
      // ms gives a zero timedelta and not None.
      if (!found || ms > max_ms) {
        found = true;
        max_ms = ms;
      }
    }
  }
  if (!found) return py::none();
  return call(global("datetime").attr("timedelta"), py::tuple(),
              kwargs({{"milliseconds", py::int_(max_ms)}}));
}

namespace retry = vantor_protocol::utils::auto_annotation_task;

void async_upload_annotations(py::object self, py::object batcher, py::object force) {
  BatcherStep step(self);
  std::shared_ptr<TaskState> state = shared_state_of(self);
  py::dict force_kw = kwargs({{"force", force}});
  py::object get = batcher.attr("get");
  py::object submit = self.attr("executor").attr("submit");
  py::object upload = self.attr("_upload_batch");
  for (py::object batch = call(get, py::tuple(), force_kw); !batch.is_none() && truthy(batch);
       batch = call(get, py::tuple(), force_kw)) {
    const auto count = static_cast<std::int64_t>(py::len(batch));
    state->uploads.submitted(count);
    std::exception_ptr refused = capture([&] { call(submit, py::make_tuple(upload, batch)); });
    if (refused) {
      state->uploads.settled(count);
      std::rethrow_exception(refused);
    }
  }
}

// The annotations of the batch that are not among the failed ones (the same
// objects, or equal messages when the client hands back copies).
py::list accepted(const py::object& annotations, const py::object& failed) {
  // Scanned again for each annotation, hence a list of its own.
  py::list failed_list(failed);
  py::list out;
  for (py::handle annotation : annotations) {
    bool is_failed = false;
    for (py::handle f : failed_list) {
      // Identity goes first because it settles the common case without a field-by-field message
      // comparison.
      if (f.is(annotation) || py::reinterpret_borrow<py::object>(f).equal(annotation)) {
        is_failed = true;
        break;
      }
    }
    if (!is_failed) out.append(annotation);
  }
  return out;
}

// Seconds on a clock with an arbitrary zero: only the difference of two readings means anything.
double perf_counter() { return call(global("time").attr("perf_counter")).cast<double>(); }

py::object seconds_duration(double seconds) {
  return call(global("datetime").attr("timedelta"), py::tuple(),
              kwargs({{"seconds", py::float_(seconds)}}));
}

std::string seconds_text(retry::RetryClock::duration d) {
  return retry::short_seconds(std::chrono::duration<double>(d).count());
}

// ANNOTATIONS_UPLOAD_RETRY, at most a century (which the clock can add to
// any of its instants): a longer budget is one that never runs out.
retry::RetryClock::duration retry_budget() {
  constexpr std::chrono::hours kCentury(24 * 36525);
  std::int64_t micros = 0;
  try {
    micros = timedelta_to_micros(global("ANNOTATIONS_UPLOAD_RETRY"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OverflowError)) throw;  // beyond 64-bit microseconds
    return kCentury;
  }
  return std::min<retry::RetryClock::duration>(std::chrono::microseconds(micros), kCentury);
}

// Whether a failed call is to be sent again, and after which pause: the API
// did not take it, the uploads were not given up, and the outage is still
// shorter than the retry budget.
std::optional<retry::RetryClock::duration> pause_before_resending(py::handle self, TaskState& state,
                                                                  retry::Backoff& backoff,
                                                                  const py::error_already_set& e) {
  const int refused =
      vantor_protocol::utils::auto_annotation_task::metrics::api_did_not_take(e.value().ptr());
  if (refused < 0) throw py::error_already_set();
  if (refused == 0 || state.uploads.abandoned()) return std::nullopt;
  const retry::RetryClock::duration budget = retry_budget();
  const auto now = retry::RetryClock::now();
  const auto began = state.outage.refused(now);
  std::optional<retry::RetryClock::duration> pause =
      retry::retry_pause(backoff, now, began + budget);
  if (!pause && !state.outage_told) {
    state.outage_told = true;
    log(self, "warning",
        py::str("the API has not taken an upload for " + seconds_text(now - began) +
                " s, longer than the retry budget of " + seconds_text(budget) +
                " s: uploads are not sent again until one goes through"));
  }
  return pause;
}

// One batch through the platform client: the list of the annotations that
// failed (all of them when the call failed), sent again while the API does
// not take it (see the top of this file).
py::object send_batch(py::handle self, TaskState& state, const py::object& annotations,
                      const py::object& max_frame_time) {
  py::object logger = self.attr("logger");
  py::object show_log =
      call_method(logger, "isEnabledFor", py::make_tuple(global("logging").attr("DEBUG")));
  retry::Backoff backoff;
  for (;;) {
    std::optional<py::error_already_set> error;
    try {
      py::object failed =
          call_method(self.attr("client"), "upload_annotations", py::make_tuple(annotations),
                      kwargs({{"show_log", show_log}}));
      call_method(self.attr("watchdog"), "reset");
      state.outage.ended();
      state.outage_told = false;
      return failed;
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      error = e;
    }
    std::optional<retry::RetryClock::duration> pause =
        pause_before_resending(self, state, backoff, *error);
    if (pause) {
      log(self, "warning",
          py::str("the API did not take the upload of " + std::to_string(py::len(annotations)) +
                  " annotations (UNAVAILABLE); sending it again in " + seconds_text(*pause) + " s"),
          max_frame_time);
      bool resend;
      {
        vp::glue::GilRelease nogil;
        resend = state.uploads.pause(*pause);
      }
      if (resend) {
        // A gRPC call is its own error and holds itself through its traceback.
        vp::glue::drop_tracebacks(error->value().ptr());
        continue;
      }
    }
    log_exception(self, py::str("failed to upload annotations"), *error, max_frame_time);
    vp::glue::drop_tracebacks(error->value().ptr());
    return annotations;
  }
}

// Settles a batch however its job (or its drop) ends.
struct Settlement {
  std::shared_ptr<TaskState> state;
  std::int64_t count;
  bool called = false;
  ~Settlement() {
    if (called) state->uploads.call_ended();
    state->uploads.settled(count);
  }
};

// The upload job: runs on the upload executor's worker, one batch at a time.
void upload_batch(py::object self, py::object annotations) {
  const auto count = py::len(annotations);
  Settlement settlement{shared_state_of(self), static_cast<std::int64_t>(count)};
  TaskState& state = *settlement.state;
  py::object max_frame_time =
      call(global("_get_annotations_batch_max_frame_time"), py::make_tuple(annotations));
  log(self, "info", py::str("uploading batch of " + std::to_string(count) + " annotations"),
      max_frame_time);
  py::object controller = self.attr("frame_drop_chance_controller");
  py::object collector = self.attr("metrics_collector");
  if (!controller.is_none()) {
    py::object chance = call_method(controller, "adjust");
    if (!chance.is_none())
      call_method(collector, "update_frame_drop_chance", py::make_tuple(chance));
  }
  const double start = perf_counter();
  state.uploads.call_began(static_cast<std::int64_t>(count));
  settlement.called = true;
  py::object failed = send_batch(self, state, annotations, max_frame_time);
  py::object upload_time = seconds_duration(perf_counter() - start);
  // The annotations that went up count as uploaded, also in a batch of
  // which some failed; a batch that failed whole counts as failed only.
  py::list went_up = accepted(annotations, failed);
  const auto failed_count = py::len(failed);
  if (py::len(went_up) > 0) {
    call_method(collector, "record_annotations_uploaded",
                py::make_tuple(py::len(went_up), upload_time));
    for (py::handle annotation : went_up) {
      if (!is_notice(annotation)) {
        call_method(self.attr("_at_least_one_prediction_uploaded"), "set");
        break;
      }
    }
  }
  if (failed_count > 0) {
    call_method(collector, "record_annotations_failed", py::make_tuple(failed_count, upload_time));
  }
}

// Only logs: the batch is still waiting for its place in the queue, so no metric changes here.
void on_queue_full_block(py::object self, py::object fn, py::object args, py::object kw) {
  py::object annotations = args[py::int_(0)];
  py::object frame_time =
      call(global("_get_annotations_batch_max_frame_time"), py::make_tuple(annotations));
  log(self, "debug",
      py::str("waiting to upload batch of " + std::to_string(py::len(annotations)) +
              " annotations due to full queue..."),
      frame_time);
}

void on_queue_full_drop(py::object self, py::object fn, py::object args, py::object kw) {
  const char* reason = "overload";
  if (is_set(self, "_stop")) {
    reason = "stop signal";
  } else if (truthy(call_method(self.attr("executor"), "is_shutdown"))) {
    reason = "shutdown";
  }
  py::object annotations = args[py::int_(0)];
  const auto count = py::len(annotations);
  Settlement settlement{shared_state_of(self), static_cast<std::int64_t>(count)};
  py::object frame_time =
      call(global("_get_annotations_batch_max_frame_time"), py::make_tuple(annotations));
  log(self, "warning",
      py::str("dropping batch of " + std::to_string(count) + " annotations due to " + reason),
      frame_time);
  call_method(self.attr("metrics_collector"), "record_batch_dropped", py::make_tuple(count));
}

void watchdog_timeout(py::object self) {
  py::object interval = self.attr("watchdog").attr("interval");
  log(self, "error",
      py::str("stopping auto-annotation task due to not uploading a batch for ") +
          py::str(interval));
  // Asks stop not to wait, as this runs from the watchdog's timeout and not from the task's own
  // flow.
  call(self.attr("stop"), py::tuple(), kwargs({{"wait", py::bool_(false)}}));
}

}  // namespace

// Puts the methods into the class namespace under their Python names. async_upload_annotations
// finds "_upload_batch" by that name, so a rename has to be made in both places.
void add_upload(py::dict& ns) {
  ns["_async_upload_annotations"] =
      vp::glue::method("_async_upload_annotations", &async_upload_annotations, py::arg("batcher"),
                       py::arg("force") = false, "Uploads annotations asynchronously.");
  ns["_upload_batch"] = vp::glue::method("_upload_batch", &upload_batch, py::arg("annotations"));
  ns["_on_upload_queue_full_block"] = vp::glue::method(
      "_on_upload_queue_full_block", &on_queue_full_block, py::arg("fn"), py::arg("args"),
      py::arg("kwargs"),
      "Called when the executor queue is full and the task is waiting to upload an annotation "
      "batch.");
  ns["_on_upload_queue_full_drop"] = vp::glue::method(
      "_on_upload_queue_full_drop", &on_queue_full_drop, py::arg("fn"), py::arg("args"),
      py::arg("kwargs"),
      "Called when an annotation batch is dropped due to executor queue being full.");
  ns["_watchdog_timeout"] =
      vp::glue::method("_watchdog_timeout", &watchdog_timeout,
                       "Stops the task if the annotation upload watchdog times out.");
}

// upload_batch and both queue-full callbacks look this function up by its module-level name, so it
// must be registered before any of them runs.
void add_upload_functions(py::module_& m) {
  m.attr("_get_annotations_batch_max_frame_time") =
      vp::glue::function(kModule, "_get_annotations_batch_max_frame_time", &batch_max_frame_time,
                         py::arg("annotations"));
}

}  // namespace vantor_protocol::auto_annotation_task
