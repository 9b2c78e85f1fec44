// Task start: probe the video, choose the pacing mode, start ffmpeg and the
// task thread, and answer with the start output.
//
// A start that fails after the task was set up tells the platform: it sends
// a "task-failed" notice with the reason, releases everything the task holds
// (its executor's thread, ffmpeg when it was started) and raises the error to
// the runner, which posts it as the work item's failure.
#include <pybind11/pybind11.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "pyglue/classes.h"
#include "pyglue/command_line.h"
#include "pyglue/errors.h"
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

void fail_start(py::object self, const py::error_already_set& e) {
  py::object executor = self.attr("executor");
  if (!truthy(call_method(executor, "is_shutdown"))) {
    py::dict metadata;
    metadata[py::str(kNoticeKey)] = "task-failed";
    metadata["details"] = vp::glue::text_from_bytes(start_failure_reason(self, e));
    py::object annotations = call(self.attr("_make_annotations"), py::make_tuple(py::none()),
                                  kwargs({{"metadata", metadata}}));
    call_method(executor, "submit", py::make_tuple(self.attr("_upload_batch"), annotations));
  }
  // A waiting stop uploads the notice, ends and reaps ffmpeg if it was
  // started, and stops every thread the task had.
  call(self.attr("stop"), py::tuple(), kwargs({{"wait", py::bool_(true)}}));
}

void launch(py::object self) {
  // Looked up without importing it: the import happens on the task thread.
  if (call(global("importlib").attr("util").attr("find_spec"), py::make_tuple("av")).is_none()) {
    vp::glue::raise(PyExc_RuntimeError, "PyAV library is not installed.");
  }
  const std::string url = text_of(self.attr("video_url"));
  log(self, "info",
      py::str("Starting auto-annotation task on video from ") +
          vp::glue::text_from_bytes(redact_url(url)));
  py::object metadata = probe(self);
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
  std::optional<py::error_already_set> failure;
  try {
    launch(self);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    failure = e;
  }
  if (failure) {
    // Outside the handler: releasing the task calls into Python.
    std::optional<py::error_already_set> release_error;
    try {
      fail_start(self, *failure);
    } catch (py::error_already_set& e) {
      release_error = e;
    }
    if (release_error) {
      log_exception(self, py::str("could not release the task after its start failed"),
                    *release_error);
    }
    throw *failure;
  }
  return started_output();
}

}  // namespace

void add_start(py::dict& ns) {
  ns["start"] =
      vp::glue::method("start", &start, "Starts the auto-annotation task in a separate thread.");
  ns["_setup_based_on_video_metadata"] = vp::glue::method(
      "_setup_based_on_video_metadata", &setup_based_on_video_metadata, py::arg("video_metadata"));
}

}  // namespace vantor_protocol::auto_annotation_task
