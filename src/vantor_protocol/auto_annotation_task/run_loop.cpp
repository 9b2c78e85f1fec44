// The task thread's body: start the periodic workers, wait for the
// time-of-day window, read, predict, filter and batch every frame, then
// flush, wait for the uploads and report the outcome. Whatever ends the run,
// ffmpeg is ended and reaped and the task is marked done.
#include <pybind11/pybind11.h>

#include <atomic>
#include <exception>
#include <optional>
#include <string>

#include "pyglue/classes.h"
#include "pyglue/errors.h"
#include "pyglue/iterators.h"
#include "vantor_protocol/auto_annotation_task/internal.h"
#include "vantor_protocol/auto_annotation_task/text_core.h"

namespace vantor_protocol::auto_annotation_task {

namespace {

constexpr long kReadBytes = 1 << 18;
// How long a stream error waits for ffmpeg to turn out to have ended.
constexpr double kStreamErrorGrace = 1.0;

struct Run {
  py::object self;
  py::object batcher;
  bool attempted = false;
  bool succeeded = false;
  bool submitted = false;
};

bool stopped(const Run& r) { return is_set(r.self, "_stop"); }

void notice(Run& r, py::handle frame_time, const char* name, bool force = false,
            py::object additional = py::none()) {
  call(r.self.attr("_send_notice"),
       py::make_tuple(py::reinterpret_borrow<py::object>(frame_time), name, r.batcher),
       kwargs({{"force", py::bool_(force)}, {"additional_metadata", additional}}));
}

void upload_due(Run& r, bool force) {
  call(r.self.attr("_async_upload_annotations"), py::make_tuple(r.batcher),
       kwargs({{"force", py::bool_(force)}}));
}

py::object inactive_callback(const Run& r, bool stop) {
  return call(global("functools").attr("partial"),
              py::make_tuple(r.self.attr("_on_task_inactive"), r.batcher, py::bool_(stop)));
}

// Starts the workers and waits for the window; false when the task must end
// without a word (the window did not open in time, or a stop came).
bool activate(Run& r) {
  call(global("importlib").attr("import_module"), py::make_tuple("av"));
  call_method(r.self.attr("metrics_uploader"), "start");
  // Its start clears its stop event: after a stop that came first (whose
  // clean-up found it not running yet) it would upload for good, keeping
  // the task.
  if (stopped(r)) {
    call_method(r.self.attr("metrics_uploader"), "stop", py::tuple(),
                kwargs({{"wait", py::bool_(false)}}));
  }
  call_method(r.self.attr("watchdog"), "start");
  py::object refresher = r.self.attr("concept_filter_refresher");
  py::object active =
      call_method(refresher, "wait_for_task_activation", py::tuple(),
                  kwargs({{"max_wait", global("TIME_OF_DAY_INACTIVE_MAX_WAIT")},
                          {"wait_interval", global("TIME_OF_DAY_INACTIVE_WAIT_INTERVAL")},
                          {"wait_callback", inactive_callback(r, false)}}));
  if (!truthy(active) || stopped(r)) return false;
  notice(r, py::none(), "task-active", true);
  refresher.attr("inactive_callback") = inactive_callback(r, true);
  call_method(refresher, "start");
  return true;
}

void handle_frame(Run& r, const py::object& frame_time, const py::object& data) {
  if (py::len(data) == 0) {  // skipped: the livestream is too far behind
    notice(r, frame_time, "skipping-frames");
    return;
  }
  r.attempted = true;
  py::object output;
  {
    // A stop that gives up on the task thread says when the model holds it.
    std::atomic<bool>& predicting = state_of(r.self).predicting;
    predicting = true;
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = false; }
    } done{predicting};
    output = call(r.self.attr("_predict_frame"), py::make_tuple(data));
  }
  py::object response = output.attr("multi_output_response");
  py::object status = response.attr("status");
  if (!py::object(status.attr("code")).equal(global("status_code_pb2").attr("SUCCESS"))) {
    log(r.self, "error", py::str("failed to predict frame: ") + py::str(status), frame_time);
    notice(r, frame_time, "predict-failure");
    return;
  }
  r.succeeded = true;
  bool has_data = false;
  py::object filter = r.self.attr("concept_filter").attr("filter");
  py::object outputs = response.attr("outputs");
  for (py::handle item : outputs) {
    py::object data_message = item.attr("data");
    if (!truthy(call(filter, py::make_tuple(data_message)))) continue;
    r.submitted = true;
    py::object annotations =
        call(r.self.attr("_make_annotations"), py::make_tuple(frame_time, data_message));
    {
      BatcherStep step(r.self);
      call(r.batcher.attr("add"), py::make_tuple(annotations));
    }
    has_data = true;
  }
  if (has_data) {
    upload_due(r, false);
  } else {
    notice(r, frame_time, "empty-frames");
  }
}

// A stream error (PyAV's) is most often ffmpeg ending early: then ffmpeg's
// own account is the reason to report.
void prefer_ffmpeg_reason(Run& r, const py::object& av, std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    if (!e.matches(av.attr("AVError"))) return;
  } catch (const std::exception&) {
    return;
  }
  py::object proc = r.self.attr("ffmpeg");
  if (proc.is_none()) return;
  if (!wait_for_exit(proc, "wait", kStreamErrorGrace)) return;  // the stream itself is at fault
  const std::string ffmpeg_error = ffmpeg_failure(r.self);
  if (ffmpeg_error.empty()) return;
  error = capture([&] { vp::glue::raise(PyExc_RuntimeError, ffmpeg_error); });
}

void read_all_frames(Run& r, const py::object& file) {
  // NUT is what the command line asks for; reads of about a frame's size
  // keep the number of reads from the pipe small.
  py::object av = call(global("importlib").attr("import_module"), py::make_tuple("av"));
  py::object container;
  std::exception_ptr error = capture([&] {
    container = call(av.attr("open"), py::make_tuple(file),
                     kwargs({{"format", py::str("nut")}, {"buffer_size", py::int_(kReadBytes)}}));
  });
  if (!error) {
    error = capture([&] {
      py::object frames = py::iter(call(r.self.attr("_read_frames"), py::make_tuple(container)));
      for (py::object pair = vp::glue::next_value(frames); pair;
           pair = vp::glue::next_value(frames)) {
        // A stopped task predicts nothing more, whatever is still buffered.
        if (stopped(r)) break;
        handle_frame(r, pair[py::int_(0)], pair[py::int_(1)]);
      }
    });
    call_method(container, "close");
  }
  if (error) {
    if (!stopped(r)) prefer_ffmpeg_reason(r, av, error);
    std::rethrow_exception(error);
  }
}

// Everything that can fail the task; returns when the run ends without a
// closing notice or after "task-completed".
void guarded(Run& r, const py::object& file) {
  if (!activate(r)) return;
  read_all_frames(r, file);
  if (stopped(r)) return;
  const std::string ffmpeg_error = ffmpeg_failure(r.self);
  if (!ffmpeg_error.empty()) vp::glue::raise(PyExc_RuntimeError, ffmpeg_error);
  if (r.attempted && !r.succeeded) vp::glue::raise(PyExc_RuntimeError, "All predictions failed.");
  upload_due(r, true);
  log(r.self, "debug", py::str("waiting for all annotation uploads to finish..."));
  // Until every batch handed over has been uploaded (or failed, or dropped),
  // or a stop comes; woken by either at once.
  wait_for_uploads(r.self, StopBound::none(), /*or_stopped=*/true);
  if (stopped(r) || truthy(call_method(r.self.attr("executor"), "is_shutdown"))) return;
  if (r.submitted && !is_set(r.self, "_at_least_one_prediction_uploaded")) {
    vp::glue::raise(PyExc_RuntimeError, "All predicted annotations failed.");
  }
  notice(r, py::none(), "task-completed", true);
}

void report_failure(Run& r, const py::error_already_set& e) {
  log_exception(
      r.self,
      py::str("Auto-annotation task ") + py::str(r.self.attr("task_id")) + py::str(" failed."), e);
  if (stopped(r) || truthy(call_method(r.self.attr("executor"), "is_shutdown"))) return;
  py::dict details;
  details["details"] = error_text(e);
  std::exception_ptr refused =
      capture([&] { notice(r, py::none(), "task-failed", true, details); });
  if (!refused) return;
  // A stop from another thread may shut the executor down between the test
  // and the submission: that notice is not wanted any more.
  try {
    std::rethrow_exception(refused);
  } catch (py::error_already_set& again) {
    if (!(again.matches(PyExc_RuntimeError) && error_text(again).equal(py::str(kShutdownError)))) {
      throw;
    }
  }
}

void final_steps(Run& r, const py::object& file) {
  TaskState& state = state_of(r.self);
  state.finishing = true;
  const bool refresher_waits = state.refresher_joining;
  // Whatever ended the run, ffmpeg must not stay behind writing into a pipe
  // nobody reads.
  call_method(file, "close");
  end_ffmpeg(r.self, true);
  if (!stopped(r)) {
    call(r.self.attr("_cleanup"), py::tuple(),
         kwargs({{"wait", py::bool_(true)},
                 {"skip_wait_concept_filter_refresher", py::bool_(refresher_waits)}}));
  }
  call_method(r.self.attr("_done"), "set");
  log(r.self, "info",
      py::str("Auto-annotation task ") + py::str(r.self.attr("task_id")) + py::str(" done."));
}

// The ordinary error behind `error`, or nothing when it only asks the thread
// or the process to end. A C++ failure counts as an ordinary runtime error.
std::optional<py::error_already_set> ordinary_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    if (is_ordinary(e)) return e;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return py::error_already_set();
  }
  return std::nullopt;
}

void run(py::object self, py::object file) {
  Run r;
  r.self = self;
  r.batcher = call(global("Batcher"), py::tuple(),
                   kwargs({{"batch_size", global("ANNOTATIONS_UPLOAD_BATCH_SIZE")},
                           {"max_interval", global("ANNOTATIONS_UPLOAD_BATCH_INTERVAL")}}));
  std::exception_ptr pass_on = capture([&] { guarded(r, file); });
  if (pass_on) {
    // Reported outside the handler: the report calls into Python.
    std::optional<py::error_already_set> failure = ordinary_error(pass_on);
    if (failure) pass_on = capture([&] { report_failure(r, *failure); });
  }
  std::exception_ptr final_error = capture([&] { final_steps(r, file); });
  if (pass_on) std::rethrow_exception(pass_on);
  if (final_error) std::rethrow_exception(final_error);
}

}  // namespace

void add_run_loop(py::dict& ns) {
  ns["_run"] = vp::glue::method(
      "_run", &run, py::arg("file"),
      "Runs the auto-annotation task, reading frames from file and posting them to the API.");
}

}  // namespace vantor_protocol::auto_annotation_task
