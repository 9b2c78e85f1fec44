// Task start: probe the video, choose the pacing mode, start ffmpeg and the
// task thread, and answer with the start output.
//
// A start that fails raises its error to the runner, which posts it as the
// work item's failure (for a failed probe, with what ffprobe said); the task
// sends nothing of it. It releases what it had started without waiting for
// anything (the runner holds its task-table lock): the executor's thread,
// ffmpeg (killed and reaped) when it was started.
//
// The runner's stop cannot take that lock while a start holds it, so it
// ends the starts of its tasks first (_interrupt_starts): their video probe
// is killed, and a start that has not probed yet, or whose runner began to
// stop meanwhile, does not go on.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pyglue/children.h"
#include "pyglue/classes.h"
#include "pyglue/command_line.h"
#include "pyglue/errors.h"
#include "pyglue/objects.h"
#include "vantor_protocol/auto_annotation_task/command_line_core.h"
#include "vantor_protocol/auto_annotation_task/internal.h"
#include "vantor_protocol/auto_annotation_task/text_core.h"
#include "vantor_protocol/utils/ffmpeg_core.h"

namespace vantor_protocol::auto_annotation_task {

namespace {

constexpr long kFramePipeBytes = 1 << 20;

std::vector<std::string> words_of(const py::handle& list) { return vp::glue::argv_bytes(list); }

bool sends_key(const py::object& self) {
  return text_of(self.attr("video_crossorigin")) == kUseCredentials;
}

void setup_based_on_video_metadata(py::object self, py::object metadata) {
  const double duration = metadata.attr("duration_seconds").cast<double>();
  // -1.0 stands for an unknown duration; this ffprobe leaves an unknown
  // duration out of its report, which the probe records as 0.0.
  const bool livestream = duration == -1.0 || duration == 0.0;
  self.attr("_is_livestream") = livestream;
  py::object executor = self.attr("executor");
  py::object behavior = global("QueueFullBehavior");
  if (livestream) {
    log(self, "info", py::str("Livestream video detected"));
    self.attr("frame_drop_chance_controller") =
        call(global("FrameDropChanceController"), py::tuple(),
             kwargs({{"executor", executor},
                     {"update_interval", global("FRAME_DROP_CHANCE_UPDATE_INTERVAL")}}));
    executor.attr("_queue_full_behavior") = behavior.attr("DROP");
  } else {
    log(self, "info",
        py::str("Fixed-size video detected (duration=") +
            py::str("{:.2f}").attr("format")(duration) + py::str("s)"));
    executor.attr("_queue_full_behavior") = behavior.attr("BLOCK");
  }
}

py::object probe(const py::object& self) {
  const std::string url = text_of(self.attr("video_url"));
  py::object key = sends_key(self) ? py::object(self.attr("authorization_value")) : py::str("");
  py::object logger = make_probe_logger(self.attr("logger"), url);
  return call(
      global("get_video_metadata"), py::make_tuple(self.attr("video_url")),
      kwargs({{"logger", logger},
              {"api_key", key},
              {"ffmpeg_protocol_whitelist", global("FFMPEG_PROTOCOL_WHITELIST")},
              {"input_args", texts_of(tls_input_args(url, text_of(global("FFMPEG_CA_FILE"))))}}));
}

void require_video_stream(const py::object& metadata) {
  if (metadata.attr("width").cast<long long>() <= 0 ||
      metadata.attr("height").cast<long long>() <= 0) {
    vp::glue::raise(PyExc_ValueError, "The video has no video stream to annotate.");
  }
}

std::vector<std::string> command_line(const py::object& self, const py::object& metadata) {
  FfmpegCommand c;
  c.global_args = words_of(global("FFMPEG_GLOBAL_ARGS"));
  c.input_args = words_of(global("FFMPEG_INPUT_ARGS"));
  c.output_args = words_of(global("FFMPEG_OUTPUT_ARGS"));
  c.protocol_whitelist = text_of(global("FFMPEG_PROTOCOL_WHITELIST"));
  if (sends_key(self)) c.authorization_value = text_of(self.attr("authorization_value"));
  c.ca_file = text_of(global("FFMPEG_CA_FILE"));
  // A video whose input breaks off must fail, not look complete: without
  // this switch ffmpeg ends a cut-off input with status 0. (A stream whose
  // duration ffprobe cannot tell is paced as a livestream, and may still be
  // a file cut short.)
  c.exit_on_error = true;
  c.video_url = text_of(self.attr("video_url"));
  c.stream_index = metadata.attr("highest_resolution_stream_index").cast<long long>();
  c.sample_ms = self.attr("sample_ms").cast<long long>();
  return ffmpeg_command(c);
}

// The command line as it may be logged: the key and the URL's credentials
// hidden.
py::str log_form(const std::vector<std::string>& argv, const std::string& url) {
  std::vector<std::string> shown = argv;
  for (std::string& arg : shown) {
    if (arg == url) arg = redact_url(url);
  }
  return vp::glue::text_from_bytes(vantor_protocol::utils::ffmpeg::command_line_log_form(shown));
}

void start_ffmpeg(py::object self, const std::vector<std::string>& argv) {
  py::object os = global("os");
  py::object subprocess = global("subprocess");
  py::tuple fds = call(os.attr("pipe"));
  py::object read_end = fds[0];
  py::object write_end = fds[1];
  py::object proc;
  std::exception_ptr error;
  try {
    // No standard input: a stray key press on the runner's terminal must
    // not reach ffmpeg. Its diagnostics go to a reader of the task's own.
    // A pipe that holds several frames lets ffmpeg work ahead of the frame
    // loop instead of waiting for it at every frame (where the platform can
    // size pipes; elsewhere the size is ignored).
    proc = call(subprocess.attr("Popen"), py::make_tuple(texts_of(argv)),
                kwargs({{"stdin", subprocess.attr("DEVNULL")},
                        {"stdout", subprocess.attr("PIPE")},
                        {"stderr", write_end},
                        {"pipesize", py::int_(kFramePipeBytes)}}));
  } catch (py::error_already_set&) {
    error = std::current_exception();
  }
  call(os.attr("close"), py::make_tuple(write_end));
  if (error) {
    call(os.attr("close"), py::make_tuple(read_end));
    std::rethrow_exception(error);
  }
  self.attr("ffmpeg") = proc;
  state_of(self).ffmpeg_stderr.start(read_end.cast<int>());
}

py::object started_output() {
  py::object output = call(global("resources_pb2").attr("RunnerItemOutput"));
  py::object status = output.attr("multi_output_response").attr("status");
  status.attr("code") = global("status_code_pb2").attr("SUCCESS");
  status.attr("description") = "Auto-annotation task started.";
  return output;
}

// The reason sent with the notice of a failed start: the error's text and,
// for a failed probe, what ffprobe said, without the URL's credentials.
std::string start_failure_reason(const py::object& self, const py::error_already_set& e) {
  std::string reason = text_of(error_text(e));
  py::object stderr_text = py::getattr(e.value(), "stderr", py::none());
  if (PyUnicode_Check(stderr_text.ptr())) {
    LineTail tail(3);
    tail.feed(text_of(stderr_text));
    tail.finish();
    const std::string said = summarize_lines(tail.lines(), 3);
    if (!said.empty()) reason += " (" + said + ")";
  }
  return redact_url_in_text(reason, text_of(self.attr("video_url")));
}

// A task inside start(), as the runner's stop finds it.
struct Starting {
  PyObject* task;    // borrowed: start() holds it
  PyObject* runner;  // borrowed: the task holds it
  std::shared_ptr<vp::glue::ChildWatch> watch;
};

// Guarded by the GIL.
std::vector<Starting*>& starts() {
  static auto* all = new std::vector<Starting*>;  // kept to the end of the process
  return *all;
}

// The runners whose stop has begun: a start of theirs that comes later does
// not probe. Weak, so that a runner that goes away leaves nothing here.
py::handle stopping_runners() { return VP_ONCE(py::module_::import("weakref").attr("WeakSet")()); }

bool runner_stopping(const py::handle& runner) {
  try {
    return truthy(call_method(stopping_runners(), "__contains__", py::make_tuple(runner)));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;  // a runner that takes no weak reference
    return false;
  }
}

constexpr const char* kRunnerStopping =
    "Auto-annotation task was not started: the runner is stopping.";

// One start, known to the runner's stop while it lasts; the children the
// start's thread makes meanwhile (the probe) are under its watch.
class StartScope {
 public:
  explicit StartScope(const py::object& self)
      : runner_(self.attr("runner")),
        entry_{self.ptr(), runner_.ptr(), std::make_shared<vp::glue::ChildWatch>()},
        on_thread_(entry_.watch) {
    starts().push_back(&entry_);
  }
  ~StartScope() {
    auto& all = starts();
    all.erase(std::remove(all.begin(), all.end(), &entry_), all.end());
  }
  StartScope(const StartScope&) = delete;
  StartScope& operator=(const StartScope&) = delete;

  bool interrupted() const { return entry_.watch->ended() || runner_stopping(runner_); }
  // Raises the start's refusal when the runner's stop has begun.
  void check() const {
    if (interrupted()) vp::glue::raise(PyExc_RuntimeError, kRunnerStopping);
  }

 private:
  py::object runner_;
  Starting entry_;
  vp::glue::ChildWatch::OnThisThread on_thread_;
};

// The runner's stop: ends the starts of its tasks (see the top of this file).
py::list interrupt_starts(py::object runner) {
  try {
    call_method(stopping_runners(), "add", py::make_tuple(runner));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;  // a runner that takes no weak reference
  }
  // Taken at once, with nothing that runs Python in between: a start may
  // end, and its entry go, while the probes are killed.
  std::vector<std::pair<py::object, std::shared_ptr<vp::glue::ChildWatch>>> ending;
  for (Starting* start : starts()) {
    if (start->runner != runner.ptr()) continue;
    ending.emplace_back(py::reinterpret_borrow<py::object>(start->task), start->watch);
  }
  py::list item_ids;
  for (const auto& [task, watch] : ending) {
    item_ids.append(task.attr("item_id"));
    if (watch->end() > 0) {
      log(task, "info", py::str("ending the video probe: the runner is stopping"));
    }
  }
  return item_ids;
}

// The error a failed start raises: its own, or with what ffprobe said of a
// failed probe (without the URL's credentials); the stop's refusal when the
// runner's stop ended the start.
[[noreturn]] void raise_start_failure(const py::object& self, const py::error_already_set& e,
                                      bool interrupted) {
  const std::string said = text_of(error_text(e));
  if (interrupted) {
    if (said == kRunnerStopping) throw e;
    // What ended the start (the killed probe's exit code) comes after.
    py::object refusal = py::handle(PyExc_RuntimeError)(kRunnerStopping);
    refusal.attr("__cause__") = e.value();
    vp::glue::raise_instance(refusal);
  }
  const std::string reason = start_failure_reason(self, e);
  if (reason == said) throw e;
  py::object explained = e.type()(vp::glue::text_from_bytes(reason));
  explained.attr("__cause__") = e.value();
  vp::glue::raise_instance(explained);
}

void launch(py::object self, const StartScope& scope) {
  // Looked up without importing it: the import happens on the task thread.
  if (call(global("importlib").attr("util").attr("find_spec"), py::make_tuple("av")).is_none()) {
    vp::glue::raise(PyExc_RuntimeError, "PyAV library is not installed.");
  }
  scope.check();
  const std::string url = text_of(self.attr("video_url"));
  log(self, "info",
      py::str("Starting auto-annotation task on video from ") +
          vp::glue::text_from_bytes(redact_url(url)));
  py::object metadata = probe(self);
  scope.check();
  log(self, "debug", py::str("Video metadata: ") + py::str(metadata));
  require_video_stream(metadata);
  call(self.attr("_setup_based_on_video_metadata"), py::make_tuple(metadata));
  const std::vector<std::string> argv = command_line(self, metadata);
  log(self, "debug", py::str("Starting subprocess: ") + log_form(argv, url));
  start_ffmpeg(self, argv);
  py::object thread = call(global("threading").attr("Thread"), py::tuple(),
                           kwargs({{"target", self.attr("_run")},
                                   {"args", py::make_tuple(self.attr("ffmpeg").attr("stdout"))}}));
  self.attr("thread") = thread;
  call_method(thread, "start");
}

py::object start(py::object self) {
  if (!self.attr("ffmpeg").is_none()) {
    vp::glue::raise(PyExc_RuntimeError, "Auto-annotation task was already started.");
  }
  if (is_set(self, "_stop"))
    vp::glue::raise(PyExc_RuntimeError, "Auto-annotation task was stopped.");
  StartScope scope(self);
  std::optional<py::error_already_set> failure;
  try {
    launch(self, scope);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    failure = e;
  }
  if (failure) {
    // Outside the handler: releasing the task calls into Python. A stop
    // that does not wait releases what the start had started.
    std::optional<py::error_already_set> release_error;
    try {
      call(self.attr("stop"), py::tuple(), kwargs({{"wait", py::bool_(false)}}));
    } catch (py::error_already_set& e) {
      release_error = e;
    }
    if (release_error) {
      log_exception(self, py::str("could not release the task after its start failed"),
                    *release_error);
    }
    raise_start_failure(self, *failure, scope.interrupted());
  }
  return started_output();
}

}  // namespace

void add_start_functions(py::module_& m) {
  m.attr("_interrupt_starts") =
      vp::glue::function(kModule, "_interrupt_starts", &interrupt_starts, py::arg("runner"),
                         "Ends the starts of the runner's tasks (their video probe): the runner "
                         "is stopping. Returns the item ids of those tasks.");
}

void add_start(py::dict& ns) {
  ns["start"] =
      vp::glue::method("start", &start, "Starts the auto-annotation task in a separate thread.");
  ns["_setup_based_on_video_metadata"] = vp::glue::method(
      "_setup_based_on_video_metadata", &setup_based_on_video_metadata, py::arg("video_metadata"));
}

}  // namespace vantor_protocol::auto_annotation_task
