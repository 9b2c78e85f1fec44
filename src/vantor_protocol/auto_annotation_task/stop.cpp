// Stop and clean-up: how a task ends ffmpeg, waits for its thread, reaps
// the child and stops its threads and upload executor; and how the end of
// ffmpeg's output is told from a failure of ffmpeg.
//
// How long a waiting stop waits: the task's own end (its thread's final
// clean-up, the window closing) waits for every batch it queued, each call
// bounded by its own deadline and the retry budget, and the queue as a whole
// by nothing. A stop that runs under the runner's task-table lock must end
// within the runner's grace period: the runner sets the task's deadline
// (kStopDeadline) first, every wait here ends by it, and what the stop then
// gives up (batches not uploaded, a call under way) is said once. Once given
// up, nothing of the uploads is waited for again, not by a repeated stop
// either.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

#include "pyglue/classes.h"
#include "pyglue/command_line.h"
#include "pyglue/gil.h"
#include "pyglue/threads.h"
#include "vantor_protocol/auto_annotation_task/internal.h"
#include "vantor_protocol/auto_annotation_task/text_core.h"
#include "vantor_protocol/utils/auto_annotation_task/metrics.h"

namespace vantor_protocol::auto_annotation_task {

namespace {

using vp::glue::is_alive;
using vp::glue::is_current_thread;
using vp::glue::join_unless_current;
namespace metrics = vantor_protocol::utils::auto_annotation_task::metrics;

// How long the reader of ffmpeg's diagnostics gets, at most, once ffmpeg ended.
constexpr double kStderrReaderSeconds = 2.0;

double seconds_of(StopBound::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The waiting stop's join of the task thread, within the bound.
void join_task_thread(py::handle self, const py::object& thread, const StopBound& bound) {
  join_unless_current(thread, bound.join_timeout());
  if (!is_alive(thread)) return;
  const bool in_model = state_of(self).predicting.load();
  log(self, "warning",
      py::str(in_model ? "the model is still predicting a frame when the stop's time is up; "
                         "going on without the task thread"
                       : "the task thread did not end in the stop's time; going on without it"));
}

// The waiting stop's join, made safe against the task thread's own final
// clean-up, which joins the refresher thread: when the stop runs on that
// thread (skip_refresher), exactly one of the two gives up its join. Both
// tests run under the GIL without giving it up in between.
void join_if_safe(py::handle self, const py::object& thread, bool skip_refresher,
                  const StopBound& bound) {
  if (skip_refresher) {
    TaskState& state = state_of(self);
    if (state.finishing) return;
    state.refresher_joining = true;
  }
  join_task_thread(self, thread, bound);
}

void stop_refresher(py::handle self, bool wait, bool skip_refresher, const StopBound& bound) {
  py::object refresher = self.attr("concept_filter_refresher");
  const bool join = wait && !skip_refresher;
  call_method(refresher, "stop", py::tuple(),
              kwargs({{"wait", py::bool_(join && !bound.bounded())}}));
  // Its thread ends at its next wait; a bounded stop waits for that only
  // within its bound (the thread may be in a waiting stop of its own).
  if (join && bound.bounded()) {
    join_unless_current(py::getattr(refresher, "_refresh_thread", py::none()),
                        bound.join_timeout());
  }
}

std::string counted(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Says once what a waiting stop that ran out of time gives up of the
// uploads: the batches still queued and the call under way.
void tell_give_up(py::handle self, TaskState& state) {
  if (state.give_up_told) return;
  state.give_up_told = true;
  const UploadLedger::Counts left = state.uploads.unsettled();
  const std::int64_t in_call = state.uploads.in_call();
  const std::int64_t queued = std::max<std::int64_t>(0, left.batches - (in_call > 0 ? 1 : 0));
  const std::int64_t queued_annotations = std::max<std::int64_t>(0, left.annotations - in_call);
  if (queued == 0 && in_call == 0) return;
  std::string text = "the stop has no time left for the uploads:";
  if (queued > 0) {
    text += " " + counted(queued, "queued batch", "queued batches") + " (" +
            counted(queued_annotations, "annotation", "annotations") + ") not uploaded";
  }
  if (in_call > 0) {
    text += std::string(queued > 0 ? "," : "") + " the upload call under way (" +
            counted(in_call, "annotation", "annotations") + ") abandoned";
  }
  log(self, "warning", py::str(text));
}

// Shuts the upload executor down: waiting, once every queued batch has been
// uploaded (within the bound); otherwise dropping what is still queued.
void shut_executor_down(py::handle self, bool wait, const StopBound& bound) {
  std::shared_ptr<TaskState> state = shared_state_of(self);
  const bool settled = wait && wait_for_uploads(self, bound, /*or_stopped=*/false);
  py::object executor = self.attr("executor");
  if (!settled) {
    if (wait) tell_give_up(self, *state);
    // Pauses before a call is sent again end, and nothing waits again, not
    // the interpreter's exit either: a call under way has the client's own
    // deadline, which may be long after the stop.
    state->uploads.abandon();
    vp::glue::leave_out_of_exit_joins(py::getattr(executor, "_executor", py::none()));
  }
  call_method(executor, "shutdown", py::tuple(),
              kwargs({{"wait", py::bool_(settled)}, {"cancel_futures", py::bool_(!settled)}}));
}

void stop_metrics_uploader(py::handle self, bool wait, const StopBound& bound) {
  py::object uploader = self.attr("metrics_uploader");
  const bool abandoned = state_of(self).uploads.abandoned();
  const bool bounded = bound.bounded() || abandoned;
  py::dict kw = kwargs({{"wait", py::bool_(wait)}});
  if (wait && bounded)
    kw["timeout"] = py::float_(abandoned ? 0.0 : bound.cut(metrics::kDefaultStopSeconds));
  call_method(uploader, "stop", py::tuple(), kw);
  // What a bounded stop stopped waiting for, nobody waits for any longer:
  // the task thread's own clean-up may be waiting for the last upload.
  if (wait && bounded) call_method(uploader, "_give_up");
}

void cleanup_within(py::handle self, bool wait, bool skip_refresher, const StopBound& bound) {
  log(self, "debug", py::str("Cleaning up auto-annotation task"));
  stop_refresher(self, wait, skip_refresher, bound);
  call_method(self.attr("watchdog"), "stop", py::tuple(), kwargs({{"wait", py::bool_(wait)}}));
  shut_executor_down(self, wait, bound);
  stop_metrics_uploader(self, wait, bound);
}

void cleanup(py::object self, bool wait, bool skip_refresher) {
  cleanup_within(self, wait, skip_refresher, wait ? stop_bound(self) : StopBound::now());
}

void stop(py::object self, bool wait, bool skip_refresher) {
  call_method(self.attr("_stop"), "set");
  std::shared_ptr<TaskState> state = shared_state_of(self);
  state->uploads.task_stopped();
  // A stop that does not wait drops what is queued: the call under way is
  // not sent again either.
  if (!wait) state->uploads.abandon();
  const StopBound bound = wait ? stop_bound(self) : StopBound::now();
  std::exception_ptr error = capture([&] {
    // At once, not in the clean-up: a task still waiting for its time-of-day
    // window waits on the refresher's stop event.
    call_method(self.attr("concept_filter_refresher"), "stop", py::tuple(),
                kwargs({{"wait", py::bool_(false)}}));
    py::object ffmpeg = self.attr("ffmpeg");
    if (!ffmpeg.is_none()) call_method(ffmpeg, wait ? "terminate" : "kill");
    py::object thread = self.attr("thread");
    if (wait && is_alive(thread) && !is_current_thread(thread)) {
      join_if_safe(self, thread, skip_refresher, bound);
    }
    end_ffmpeg(self, !wait, bound);
  });
  cleanup_within(self, wait, skip_refresher, bound);
  if (error) std::rethrow_exception(error);
}

// Waits (at most `seconds`) for ffmpeg to exit through proc.<method>(); kills
// and reaps it when it does not. False when it had to be killed.
bool reap(py::handle proc, const char* method, double seconds) {
  if (seconds > 0 && wait_for_exit(proc, method, seconds)) return true;
  if (call_method(proc, "poll").is_none()) call_method(proc, "kill");
  call_method(proc, method);
  return false;
}

// Lets the reader of ffmpeg's diagnostics take in what the reaped child left
// in its pipe, for at most `seconds`.
void await_stderr_reader(const std::shared_ptr<TaskState>& state, double seconds) {
  vp::glue::GilRelease nogil;
  state->ffmpeg_stderr.wait_done(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(std::max(seconds, 0.0))));
}

bool is_done(py::object self) { return is_set(self, "_done"); }

// Whether the task thread is alive and inside the model's predict: a stop
// that gave up on it cannot end it, and the runner's exit must not wait for
// it for ever.
bool model_holds_thread(py::object self) {
  return state_of(self).predicting.load() && is_alive(self.attr("thread"));
}

void refresh(py::object, py::object, py::object) {}

}  // namespace

bool wait_for_exit(py::handle proc, const char* method, double seconds) {
  std::exception_ptr error = capture([&] {
    call_method(proc, method, py::tuple(), kwargs({{"timeout", py::float_(seconds)}}));
  });
  if (!error) return true;
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    if (!e.matches(global("subprocess").attr("TimeoutExpired"))) throw;
  }
  return false;
}

bool wait_for_uploads(py::handle self, const StopBound& bound, bool or_stopped) {
  std::shared_ptr<TaskState> state = shared_state_of(self);
  using Wait = UploadLedger::Wait;
  Wait outcome = Wait::kPending;
  vp::glue::interruptible_wait(
      [&](std::chrono::steady_clock::duration slice) {
        outcome = state->uploads.wait_settled(slice, or_stopped);
        return outcome != Wait::kPending;
      },
      bound.left(StopBound::Clock::duration::zero()), /*forever=*/!bound.bounded());
  return outcome == Wait::kSettled;
}

void end_ffmpeg(py::handle self, bool kill, const StopBound& bound) {
  py::object proc = self.attr("ffmpeg");
  if (proc.is_none()) return;
  if (call_method(proc, "poll").is_none()) call_method(proc, kill ? "kill" : "terminate");
  py::object stdout_pipe = proc.attr("stdout");
  const bool read_elsewhere =
      is_alive(self.attr("thread")) && !is_current_thread(self.attr("thread"));
  const bool drain =
      !read_elsewhere && !stdout_pipe.is_none() && !truthy(stdout_pipe.attr("closed"));
  // Output nobody reads would keep a terminated ffmpeg writing: drain it.
  reap(proc, drain ? "communicate" : "wait", bound.cut(seconds_setting(kFfmpegExitTimeout)));
  await_stderr_reader(shared_state_of(self), bound.cut(kStderrReaderSeconds));
}

std::string ffmpeg_failure(py::handle self) {
  py::object proc = self.attr("ffmpeg");
  if (proc.is_none()) return "";
  if (!reap(proc, "wait", seconds_setting(kFfmpegExitTimeout))) {
    return "ffmpeg did not exit after its output ended";
  }
  std::shared_ptr<TaskState> state = shared_state_of(self);
  await_stderr_reader(state, kStderrReaderSeconds);
  const long long status = proc.attr("returncode").cast<long long>();
  if (status == 0) return "";
  std::string text = "ffmpeg failed with exit code " + std::to_string(status);
  const std::string said = summarize_lines(state->ffmpeg_stderr.lines(), 3);
  if (!said.empty()) text += ": " + said;
  return redact_url_in_text(text, vp::glue::text_bytes(self.attr("video_url"), "video_url"));
}

StopBound::Clock::duration StopBound::left(Clock::duration longest) const {
  if (!until) return longest;
  return std::max(*until - Clock::now(), Clock::duration::zero());
}

double StopBound::cut(double seconds) const {
  if (!until) return seconds;
  return std::min(seconds, seconds_of(left(Clock::duration::zero())));
}

py::object StopBound::join_timeout() const {
  if (!until) return py::none();
  return py::float_(seconds_of(left(Clock::duration::zero())));
}

StopBound stop_bound(py::handle self) {
  py::object deadline = py::getattr(self, kStopDeadline, py::none());
  if (deadline.is_none()) return StopBound::none();
  // The deadline is an instant of the host's monotonic clock; the waits here
  // measure on ours.
  const double left = deadline.cast<double>() - vp::glue::monotonic_time();
  return {StopBound::Clock::now() + std::chrono::duration_cast<StopBound::Clock::duration>(
                                        std::chrono::duration<double>(std::max(left, 0.0)))};
}

void add_stop(py::dict& ns) {
  ns["stop"] = vp::glue::method("stop", &stop, py::arg("wait"),
                                py::arg("skip_wait_concept_filter_refresher") = false,
                                "Stops the auto-annotation task.");
  ns["_cleanup"] = vp::glue::method(
      "_cleanup", &cleanup, py::arg("wait"), py::arg("skip_wait_concept_filter_refresher") = false,
      "Common cleanup steps when the task stops, either normally or due to an error.");
  ns["_model_holds_thread"] = vp::glue::method("_model_holds_thread", &model_holds_thread);
  ns["is_done"] = vp::glue::method(
      "is_done", &is_done,
      "Returns True if the task has completed, either successfully or due to an error.");
  ns["refresh"] = vp::glue::method(
      "refresh", &refresh, py::arg("item_id"), py::arg("request"),
      "Called when the runner receives a new auto-annotation task request for this task ID.");
}

}  // namespace vantor_protocol::auto_annotation_task
