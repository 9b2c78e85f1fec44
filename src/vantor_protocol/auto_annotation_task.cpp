// vantor_protocol.auto_annotation_task: one auto-annotation task per task id.
//
// A task annotates one video file or livestream with the predictions of the
// runner's own model: it probes the video with ffprobe, has ffmpeg transcode
// it to JPEG frames, predicts each frame that it neither drops nor skips,
// keeps what the task's concept rules allow, uploads annotations and notices
// in batches, paces itself on livestreams and reports metrics. The runner
// reaches it through AutoAnnotationTask (constructor, start, refresh, stop,
// is_done, item_id) and extract_task_id_from_runner_item_id.
//
// Loading the module imports everything a task uses, then reads the task
// settings from the environment (see auto_annotation_task/settings.cpp).
// The class's parts are in auto_annotation_task/ (see internal.h there).
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

#include "pyglue/classes.h"
#include "pyglue/errors.h"
#include "vantor_protocol/auto_annotation_task/internal.h"
#include "vantor_protocol/auto_annotation_task_core.h"

namespace py = pybind11;

namespace vantor_protocol::auto_annotation_task {

namespace {

py::str extract_task_id_from_runner_item_id(py::object item_id) {
  const std::string id = py::str(item_id).cast<std::string>();
  TaskIdResult result = extract_task_id(id);
  switch (result.error) {
    case TaskIdError::kMissingPrefix:
      vp::glue::raise(PyExc_ValueError,
                      "item_id for auto annotation task must start with 'task-'.");
    case TaskIdError::kMissingTaskId:
      vp::glue::raise(PyExc_ValueError, "Invalid format for auto annotation task item id '" + id +
                                            "'; missing task ID.");
    case TaskIdError::kNone:
      break;
  }
  return py::str(result.task_id);
}

// `from module_name import name, ...` into `m`.
void bind_from(py::module_& m, const char* module_name, std::initializer_list<const char*> names) {
  py::module_ source = py::module_::import(module_name);
  for (const char* name : names) m.attr(name) = source.attr(name);
}

void import_dependencies(py::module_& m) {
  for (const char* name : {"datetime", "functools", "importlib", "logging", "os", "random",
                           "subprocess", "threading", "time"}) {
    m.attr(name) = py::module_::import(name);
  }
  py::module_::import("importlib.util");
  bind_from(m, "vantor.client.input", {"Inputs"});
  bind_from(m, "vantor_grpc.grpc.api", {"resources_pb2", "service_pb2"});
  bind_from(m, "vantor_grpc.grpc.api.status", {"status_code_pb2", "status_pb2"});
  bind_from(m, "vantor_protocol.utils.auto_annotation_task.concept_filter",
            {"ConceptFilter", "ConceptFilterRefresher"});
  bind_from(m, "vantor_protocol.utils.auto_annotation_task.frame_drop_chance",
            {"FrameDropChanceController"});
  bind_from(m, "vantor_protocol.utils.auto_annotation_task.logger", {"FrameLogger", "Logger"});
  bind_from(m, "vantor_protocol.utils.auto_annotation_task.metrics",
            {"MetricsCollector", "MetricsUploader"});
  bind_from(m, "vantor_protocol.utils.batcher", {"Batcher"});
  bind_from(m, "vantor_protocol.utils.ffmpeg", {"DEFAULT_PROTOCOL_WHITELIST", "redact_args"});
  py::module_::import("vantor_protocol.utils.pid_controller");
  bind_from(m, "vantor_protocol.utils.thread_pool_executor_limited_deque",
            {"QueueFullBehavior", "ThreadPoolExecutorLimitedDeque"});
  bind_from(m, "vantor_protocol.utils.video_metadata", {"VideoMetadata", "get_video_metadata"});
  bind_from(m, "vantor_protocol.utils.watchdog", {"Watchdog"});
}

py::object make_task_class() {
  return vp::glue::new_class(
      "AutoAnnotationTask", kModule, py::tuple(),
      [](py::dict& ns) {
        add_construction(ns);
        add_start(ns);
        add_run_loop(ns);
        add_frame_reader(ns);
        add_annotations(ns);
        add_notices(ns);
        add_upload(ns);
        add_stop(ns);
      },
      "A class representing an automatic annotation task.");
}

}  // namespace

void init(py::module_& m) {
  import_dependencies(m);
  read_settings(m);
  set_module(m);
  m.attr(kFfmpegExitTimeout) = 5.0;

  m.attr("extract_task_id_from_runner_item_id") = vp::glue::function(
      kModule, "extract_task_id_from_runner_item_id", &extract_task_id_from_runner_item_id,
      py::arg("item_id"), "Extracts the task ID from the given item ID.");
  add_settings_functions(m);
  add_notice_functions(m);
  add_upload_functions(m);
  add_start_functions(m);
  register_probe_logger_type();
  m.attr("AutoAnnotationTask") = make_task_class();
}

}  // namespace vantor_protocol::auto_annotation_task
