// Stop and clean-up: how a task ends ffmpeg, waits (within bounds) for its
// thread, reaps the child and stops its threads and upload executor; and how
// the end of ffmpeg's output is told from a failure of ffmpeg.
//
// Every wait here is bounded: stop runs under the runner's task-table lock,
// so a model call or an upload that never returns must not hold the runner.
// A waiting stop that runs out of time goes on without the task thread (it
// ends by itself once its call returns) and drops the uploads still queued.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "pyglue/classes.h"
#include "pyglue/command_line.h"
#include "pyglue/gil.h"
#include "pyglue/threads.h"
#include "vantor_protocol/auto_annotation_task/internal.h"
#include "vantor_protocol/auto_annotation_task/text_core.h"

namespace vantor_protocol::auto_annotation_task {

namespace {

using vp::glue::is_alive;
using vp::glue::is_current_thread;

// Joins the task thread, at most _STOP_JOIN_TIMEOUT; false when it is still
// running afterwards.
bool join_task_thread(py::handle self, const py::object& thread) {
  const double seconds = seconds_setting(kStopJoinTimeout);
  call_method(thread, "join", py::make_tuple(py::float_(seconds)));
  if (!is_alive(thread)) return true;
  log(self, "warning",
      py::str("the task thread did not end within ") + py::str(py::float_(seconds)) +
          py::str(" s of the stop; going on without it"));
  return false;
}

// The waiting stop's join, made safe against the task thread's own final
// clean-up, which joins the refresher thread: when the stop runs on that
// thread (skip_refresher), exactly one of the two gives up its join. Both
// tests run under the GIL without giving it up in between.
void join_if_safe(py::handle self, const py::object& thread, bool skip_refresher) {
  if (skip_refresher) {
    TaskState& state = state_of(self);
    if (state.finishing) return;
    state.refresher_joining = true;
  }
  join_task_thread(self, thread);
}

void sleep_released(double seconds) {
  vp::glue::GilRelease nogil;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Waits until nothing is queued or being uploaded, at most `seconds`.
bool drain_uploads(const py::object& executor, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  double pause = 0.005;
  for (;;) {
    const long long pending = call_method(executor, "get_pending_queue_size").cast<long long>();
    const long long running = call_method(executor, "get_in_progress_size").cast<long long>();
    if (pending == 0 && running == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    sleep_released(pause);
    pause = std::min(pause * 2, 0.05);
  }
}

void shut_executor_down(py::handle self, bool wait) {
  py::object executor = self.attr("executor");
  const double seconds = seconds_setting(kStopUploadsTimeout);
  if (wait && !drain_uploads(executor, seconds)) {
    log(self, "warning",
        py::str("annotation uploads did not finish within ") + py::str(py::float_(seconds)) +
            py::str(" s; dropping the rest"));
    wait = false;
  }
  call_method(executor, "shutdown", py::tuple(),
              kwargs({{"wait", py::bool_(wait)}, {"cancel_futures", py::bool_(!wait)}}));
}

void cleanup(py::object self, bool wait, bool skip_refresher) {
  log(self, "debug", py::str("Cleaning up auto-annotation task"));
  call_method(self.attr("concept_filter_refresher"), "stop", py::tuple(),
              kwargs({{"wait", py::bool_(wait && !skip_refresher)}}));
  call_method(self.attr("watchdog"), "stop", py::tuple(), kwargs({{"wait", py::bool_(wait)}}));
  shut_executor_down(self, wait);
  call_method(self.attr("metrics_uploader"), "stop", py::tuple(),
              kwargs({{"wait", py::bool_(wait)}}));
}

void stop(py::object self, bool wait, bool skip_refresher) {
  call_method(self.attr("_stop"), "set");
  std::exception_ptr error = capture([&] {
    // At once, not in the clean-up: a task still waiting for its time-of-day
    // window waits on the refresher's stop event.
    call_method(self.attr("concept_filter_refresher"), "stop", py::tuple(),
                kwargs({{"wait", py::bool_(false)}}));
    py::object ffmpeg = self.attr("ffmpeg");
    if (!ffmpeg.is_none()) call_method(ffmpeg, wait ? "terminate" : "kill");
    py::object thread = self.attr("thread");
    if (wait && is_alive(thread) && !is_current_thread(thread))
      join_if_safe(self, thread, skip_refresher);
    end_ffmpeg(self, !wait);
  });
  cleanup(self, wait, skip_refresher);
  if (error) std::rethrow_exception(error);
}

// Waits (within _FFMPEG_EXIT_TIMEOUT) for ffmpeg to exit through
// proc.<method>(); kills and reaps it when it does not. False when it had to
// be killed.
bool reap(py::handle proc, const char* method) {
  if (wait_for_exit(proc, method, seconds_setting(kFfmpegExitTimeout))) return true;
  call_method(proc, "kill");
  call_method(proc, method);
  return false;
}

// Lets the reader of ffmpeg's diagnostics take in what the reaped child left
// in its pipe, for at most two seconds.
void await_stderr_reader(TaskState& state) {
  vp::glue::GilRelease nogil;
  state.ffmpeg_stderr.wait_done(std::chrono::seconds(2));
}

bool is_done(py::object self) { return is_set(self, "_done"); }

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

void end_ffmpeg(py::handle self, bool kill) {
  py::object proc = self.attr("ffmpeg");
  if (proc.is_none()) return;
  if (call_method(proc, "poll").is_none()) call_method(proc, kill ? "kill" : "terminate");
  py::object stdout_pipe = proc.attr("stdout");
  const bool read_elsewhere =
      is_alive(self.attr("thread")) && !is_current_thread(self.attr("thread"));
  const bool drain =
      !read_elsewhere && !stdout_pipe.is_none() && !truthy(stdout_pipe.attr("closed"));
  // Output nobody reads would keep a terminated ffmpeg writing: drain it.
  reap(proc, drain ? "communicate" : "wait");
  await_stderr_reader(state_of(self));
}

std::string ffmpeg_failure(py::handle self) {
  py::object proc = self.attr("ffmpeg");
  if (proc.is_none()) return "";
  if (!reap(proc, "wait")) return "ffmpeg did not exit after its output ended";
  TaskState& state = state_of(self);
  await_stderr_reader(state);
  const long long status = proc.attr("returncode").cast<long long>();
  if (status == 0) return "";
  std::string text = "ffmpeg failed with exit code " + std::to_string(status);
  const std::string said = summarize_lines(state.ffmpeg_stderr.lines(), 3);
  if (!said.empty()) text += ": " + said;
  return redact_url_in_text(text, vp::glue::text_bytes(self.attr("video_url"), "video_url"));
}

void add_stop(py::dict& ns) {
  ns["stop"] = vp::glue::method("stop", &stop, py::arg("wait"),
                                py::arg("skip_wait_concept_filter_refresher") = false,
                                "Stops the auto-annotation task.");
  ns["_cleanup"] = vp::glue::method(
      "_cleanup", &cleanup, py::arg("wait"), py::arg("skip_wait_concept_filter_refresher") = false,
      "Common cleanup steps when the task stops, either normally or due to an error.");
  ns["is_done"] = vp::glue::method(
      "is_done", &is_done,
      "Returns True if the task has completed, either successfully or due to an error.");
  ns["refresh"] = vp::glue::method(
      "refresh", &refresh, py::arg("item_id"), py::arg("request"),
      "Called when the runner receives a new auto-annotation task request for this task ID.");
}

}  // namespace vantor_protocol::auto_annotation_task
