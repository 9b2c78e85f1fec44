// What the parts of vantor_protocol.auto_annotation_task share.
//
// Files: settings.cpp (the module's settings), construction.cpp (the
// constructor and its checks), start.cpp (probe, pacing mode, ffmpeg, the
// task thread), run_loop.cpp (the task thread's body), frame_reader.cpp
// (frames from ffmpeg's output, livestream pacing), annotations.cpp
// (prediction and annotation building), notices.cpp, upload.cpp (batches,
// queue-full callbacks, watchdog, calls sent again), stop.cpp (stop,
// clean-up, ffmpeg's end), probe_logger.cpp (the logger ffprobe's lines go
// through), common.cpp (the helpers below). The plain C++ parts are the
// *_core files beside them (upload_ledger_core: the batches handed to the
// executor and the wait for them).
//
// Everything a task refers to by name (the collaborators' classes, the
// settings, the API modules) is looked up on the module when it is used, as
// module globals are: a host or a test that replaces one is honoured.
//
// Calls into Python go through vp::glue::call: several task methods run on
// daemon threads (the watchdog's, the concept filter refresher's).
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pyglue/calls.h"
#include "pyglue/durations.h"
#include "pyglue/objects.h"
#include "vantor_protocol/auto_annotation_task/pipe_tail_core.h"
#include "vantor_protocol/auto_annotation_task/upload_ledger_core.h"
#include "vantor_protocol/utils/auto_annotation_task/retry_core.h"

namespace vantor_protocol::auto_annotation_task {

namespace py = pybind11;

using vp::glue::call;
using vp::glue::call_method;
using vp::glue::capture;
using vp::glue::kwargs;
using vp::glue::timedelta_from_micros;
using vp::glue::timedelta_to_micros;
using vp::glue::truthy;

inline constexpr const char* kModule = "vantor_protocol.auto_annotation_task";
inline constexpr const char* kNoticeKey = "runner_notice";
inline constexpr const char* kShutdownError = "Cannot submit new work after shutdown";

// Module attribute (seconds): how long ffmpeg gets to exit once asked to,
// or once its output ended, before it is killed.
inline constexpr const char* kFfmpegExitTimeout = "_FFMPEG_EXIT_TIMEOUT";
// Task attribute: the time.monotonic() instant by which a waiting stop must
// be over, or None (unset) for a stop that waits as long as its steps take.
// The runner sets it before its own waiting stop, which must end within
// the runner's grace period.
inline constexpr const char* kStopDeadline = "_stop_deadline";
// Seconds of a module attribute.
double seconds_setting(const char* name);

// How long a stop may still wait: until a deadline, or without a bound.
struct StopBound {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> until;

  static StopBound none() { return {}; }
  static StopBound now() { return {Clock::now()}; }
  bool bounded() const { return until.has_value(); }
  bool passed() const { return until && Clock::now() >= *until; }
  // What is left of the bound (zero once it has passed); unbounded: `longest`.
  Clock::duration left(Clock::duration longest) const;
  // `seconds` cut to what is left.
  double cut(double seconds) const;
  // A timeout for thread.join(): the seconds left, or None without a bound.
  py::object join_timeout() const;
};
// The bound of the task's waiting stop (from kStopDeadline).
StopBound stop_bound(py::handle self);

// --- the module -------------------------------------------------------------

void set_module(py::module_& m);
py::handle module();
// A module global: a setting, an imported class or function, a message module.
py::object global(const char* name);

// --- per-task state that Python does not see -----------------------------------

struct TaskState {
  // Serialises the batcher steps of the task thread and the refresher thread.
  std::mutex batcher_mutex;
  // Guarded by the GIL: the task thread has begun its final steps, and the
  // refresher thread is in a waiting stop that joins the task thread. Each
  // side tests the other's flag before it joins, so the two never wait for
  // each other.
  bool finishing = false;
  bool refresher_joining = false;
  // ffmpeg's diagnostic output.
  PipeTail ffmpeg_stderr;
  // The batches handed to the upload executor, and the give-up of the uploads.
  UploadLedger uploads;
  // The upload worker's: how long the API has not been taking calls, and
  // whether the spent retry budget was told for this outage.
  vantor_protocol::utils::auto_annotation_task::Outage outage;
  bool outage_told = false;
  // Guarded by the GIL: a stop that gave up on the uploads has said so.
  bool give_up_told = false;
  // The task thread is inside the model's predict.
  std::atomic<bool> predicting{false};
};

py::object make_state();
TaskState& state_of(py::handle self);
std::shared_ptr<TaskState> shared_state_of(py::handle self);

// One batcher step: holds the task's batcher lock for its lifetime. The lock
// is waited for with the GIL released.
class BatcherStep {
 public:
  explicit BatcherStep(py::handle self);
  BatcherStep(const BatcherStep&) = delete;
  BatcherStep& operator=(const BatcherStep&) = delete;

 private:
  std::shared_ptr<TaskState> keep_;
  std::unique_lock<std::mutex> lock_;
};

// --- helpers ------------------------------------------------------------------

// A str's UTF-8 bytes (lone surrogates kept).
std::string text_of(py::handle value);
// A list of the strs of such bytes (an argument list handed to Python).
py::list texts_of(const std::vector<std::string>& words);
bool is_set(py::handle self, const char* event);
// logger.<level>(message, frame_time=frame_time); the message is complete
// text (no %-arguments are applied to it).
void log(py::handle self, const char* level, const py::object& message,
         py::handle frame_time = py::none());
// logger.exception(message, exc_info=error, frame_time=frame_time).
void log_exception(py::handle self, const py::object& message, const py::error_already_set& error,
                   py::handle frame_time = py::none());
// Whether an annotation is a notice (its metadata holds kNoticeKey).
bool is_notice(py::handle annotation);
// True for an ordinary error (an Exception), false for the kinds that only ask
// a thread or the process to end.
bool is_ordinary(const py::error_already_set& error);
// The error's message text, as str(error) gives it, for a notice: readable
// and bounded whatever the error is (vp::glue::sent_error_text).
py::str error_text(const py::error_already_set& error);

// --- the parts of the class -----------------------------------------------------

void add_construction(py::dict& ns);
void add_start(py::dict& ns);
void add_run_loop(py::dict& ns);
void add_frame_reader(py::dict& ns);
void add_annotations(py::dict& ns);
void add_notices(py::dict& ns);
void add_upload(py::dict& ns);
void add_stop(py::dict& ns);

// Module-level functions and settings.
void read_settings(py::module_& m);
void add_settings_functions(py::module_& m);
void add_notice_functions(py::module_& m);
void add_upload_functions(py::module_& m);
void add_start_functions(py::module_& m);

// A logger for ffprobe's lines: forwards to the task's logger with the video
// URL's credentials removed.
py::object make_probe_logger(py::handle task_logger, const std::string& video_url);
void register_probe_logger_type();

// Shared steps of start, the run loop and stop.
// Ends ffmpeg (asked politely, or killed when `kill`), waits for it within
// bounds and reaps it; drains its output only when no task thread reads it.
void end_ffmpeg(py::handle self, bool kill, const StopBound& bound = StopBound::none());
// proc.<method>(timeout=seconds) ("wait" or "communicate"); false when the
// child did not exit in that time.
bool wait_for_exit(py::handle proc, const char* method, double seconds);
// The ffmpeg failure text, or nothing when it exited normally. Waits (within
// bounds) for ffmpeg to exit after its output ended.
std::string ffmpeg_failure(py::handle self);
// Waits until every batch handed to the upload executor has settled, the
// uploads were abandoned, the bound has passed or, with `or_stopped`, the
// task was stopped. Returns whether they all settled.
bool wait_for_uploads(py::handle self, const StopBound& bound, bool or_stopped);

}  // namespace vantor_protocol::auto_annotation_task
