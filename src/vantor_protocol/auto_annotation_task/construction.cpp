// The constructor: checks the item id and the request in a fixed order,
// raising at the first problem, and builds every collaborator of the task.
// It starts nothing of the task's own; the only thread that exists after it
// is the upload executor's consumer, which a failed construction shuts down.
#include <pybind11/pybind11.h>

#include <string>

#include "pyglue/classes.h"
#include "pyglue/command_line.h"
#include "pyglue/errors.h"
#include "vantor_protocol/auto_annotation_task/internal.h"
#include "vantor_protocol/auto_annotation_task/text_core.h"
#include "vantor_protocol/auto_annotation_task_core.h"

namespace vantor_protocol::auto_annotation_task {

namespace {

// Takes a fixed message; checks whose text includes request values call raise directly, so that
// text is built only on failure.
void require(bool ok, PyObject* type, const char* message) {
  if (!ok) vp::glue::raise(type, message);
}

// The request's single input, after the identity checks.
py::object single_input(const py::object& request) {
  py::object inputs = request.attr("post_model_outputs_request").attr("inputs");
  // No inputs and several inputs fail alike, so index 0 below always exists.
  require(py::len(inputs) == 1, PyExc_ValueError,
          "Expected exactly one input for auto-annotation task.");
  return inputs[py::int_(0)];
}

// Stores each value on the task and then checks it. A failed check raises out of the constructor,
// so the values already stored are not used by a running task.
void set_video_fields(py::object self, const py::object& input, const py::object& request,
                      const py::object& runner) {
  py::object video = input.attr("data").attr("video");
  self.attr("video_url") = video.attr("url");
  require(truthy(self.attr("video_url")), PyExc_ValueError, "Input video URL is missing.");
  // The URL and the key reach the video server's request line and headers:
  // a line break in either would let the request name headers of its own.
  require(!has_control_characters(text_of(self.attr("video_url"))), PyExc_ValueError,
          "Input video URL must not contain control characters.");
  // Kept unchecked here; the value in kUseCredentials is the one that makes the task send its key
  // to the video server.
  self.attr("video_crossorigin") = video.attr("hosted").attr("crossorigin");
  self.attr("authorization_value") = request.attr("authorization_value");
  // Checked whatever the crossorigin value is, so a key with a line break is refused even for a
  // video that would not receive it.
  require(!has_control_characters(text_of(self.attr("authorization_value"))), PyExc_ValueError,
          "Authorization value must not contain control characters.");
  self.attr("runner") = runner;
}

// Needs the task's logger, so it runs after task_init has set it. A filter that is empty is
// refused here, before the client or any thread exists.
void build_concept_filter(py::object self, const py::object& task) {
  self.attr("concept_filter") =
      call(global("ConceptFilter"), py::make_tuple(task.attr("concepts")));
  require(!truthy(vp::glue::call_method(self.attr("concept_filter"), "is_empty")), PyExc_ValueError,
          "At least one task concept must be provided");
  // The refresher is handed the same filter object that the task keeps, which is why the filter
  // must be built and checked first.
  self.attr("concept_filter_refresher") =
      call(global("ConceptFilterRefresher"), py::tuple(),
           kwargs({{"concept_filter", self.attr("concept_filter")},
                   {"logger", self.attr("logger")},
                   {"interval", global("TIME_OF_DAY_REFRESH_INTERVAL")}}));
}

// Builds the API client from the task's user and app and the request's key. The constructor's
// extra keywords are added to the client's arguments, so they can extend the three set here but
// not replace them.
void build_client(py::object self, const py::object& task, const py::object& request,
                  const py::dict& extra) {
  require(truthy(task.attr("user_id")), PyExc_ValueError,
          "User ID is missing in auto-annotation request.");
  require(truthy(task.attr("app_id")), PyExc_ValueError,
          "App ID is missing in auto-annotation request.");
  py::dict kw = kwargs({{"user_id", task.attr("user_id")},
                        {"app_id", task.attr("app_id")},
                        {"pat", request.attr("authorization_value")}});
  // Merging by plain assignment would let an extra keyword silently win. Instead a clash raises a
  // TypeError, as Python does for a repeated keyword: an extra app_id fails, while a name not
  // among the three is passed on to Inputs.
  for (auto item : extra) {
    if (kw.contains(item.first)) {
      vp::glue::raise(PyExc_TypeError, "Inputs() got multiple values for keyword argument '" +
                                           std::string(py::str(item.first)) + "'");
    }
    kw[item.first] = item.second;
  }
  self.attr("client") = call(global("Inputs"), py::tuple(), kw);
  self.attr("client").attr("logger") = self.attr("logger");
}

// Accepts only tasks whose source is a single stored input; another source type raises
// NotImplementedError before its id is read. The input id comes from the task's input source, not
// from the request's input that supplied the video URL.
void set_input_fields(py::object self, const py::object& task) {
  py::object source = task.attr("input_source");
  py::object wanted = global("resources_pb2").attr("TaskInputSource").attr("INPUT");
  if (!py::object(source.attr("type")).equal(wanted)) {
    vp::glue::raise(
        PyExc_NotImplementedError,
        "Input source type " + std::string(py::str(source.attr("type"))) + " not supported.");
  }
  self.attr("input_id") = source.attr("id");
  require(truthy(self.attr("input_id")), PyExc_ValueError,
          "Input ID is missing in auto-annotation request.");
  // Only the first worker's model version is read; it is the one the metrics are reported under.
  py::object workers = task.attr("worker").attr("workers");
  self.attr("model_version_id") =
      workers[py::int_(0)].attr("model").attr("model_version").attr("id");
  require(truthy(self.attr("model_version_id")), PyExc_ValueError,
          "Model version ID is missing in auto-annotation request.");
  self.attr("sample_ms") = task.attr("sample_ms");
}

// Builds the executor first, since the metrics collector takes it, and then the objects that
// depend on the collector. It reads client, input_id and model_version_id from the task, so
// build_client and set_input_fields must have run before.
void build_workers(py::object self) {
  // With a single worker, uploads run one at a time instead of overlapping. The queue is bounded,
  // and the two callbacks are bound methods of the task, so the executor refers back to it.
  self.attr("executor") =
      call(global("ThreadPoolExecutorLimitedDeque"), py::tuple(),
           kwargs({{"max_workers", py::int_(1)},
                   {"max_queue_size", global("ANNOTATIONS_UPLOAD_QUEUE_SIZE")},
                   {"block_callback", self.attr("_on_upload_queue_full_block")},
                   {"drop_callback", self.attr("_on_upload_queue_full_drop")}}));
  // The executor's thread exists from here on, so every later step of this function is inside the
  // try.
  try {
    self.attr("metrics_collector") = call(global("MetricsCollector"), py::tuple(),
                                          kwargs({{"upload_executor", self.attr("executor")}}));
    self.attr("metrics_uploader") =
        call(global("MetricsUploader"), py::tuple(),
             kwargs({{"metrics_collector", self.attr("metrics_collector")},
                     {"client", self.attr("client")},
                     {"input_id", self.attr("input_id")},
                     {"task_id", self.attr("task_id")},
                     {"model_version_id", self.attr("model_version_id")},
                     {"upload_interval", global("METRICS_UPLOAD_INTERVAL")},
                     {"logger", self.attr("logger")}}));
    // None means no controller: the frame reader then takes the drop chance as 0.0 and drops no
    // frame.
    self.attr("frame_drop_chance_controller") = py::none();
    self.attr("frame_logger") =
        call(global("FrameLogger"), py::make_tuple(self.attr("logger")),
             kwargs({{"metrics_collector", self.attr("metrics_collector")}}));
    // Uses the same setting as the delay at which the frame reader stops a lagging livestream. The
    // watchdog is only built here, not started.
    self.attr("watchdog") = call(global("Watchdog"), py::tuple(),
                                 kwargs({{"interval", global("FRAME_DELAY_STOP")},
                                         {"function", self.attr("_watchdog_timeout")}}));
  } catch (py::error_already_set&) {
    // Nobody keeps a task that failed to construct: release its only thread.
    call(self.attr("executor").attr("shutdown"), py::tuple(),
         kwargs({{"wait", py::bool_(true)}, {"cancel_futures", py::bool_(true)}}));
    // Rethrows the construction error, so the caller learns the cause once the executor has been
    // shut down.
    throw;
  }
}

// The order of the steps matters. The task id comes first because the logger carries it; the
// logger precedes the filter, client and workers, which all receive it; the workers come after all
// the request checks, so a refused request never creates the upload thread.
void task_init(py::object self, py::object item_id, py::object request, py::object runner,
               py::kwargs extra) {
  self.attr("item_id") = item_id;
  // An item id such as job-1 raises here, as it lacks the task- prefix.
  self.attr("task_id") =
      call(global("extract_task_id_from_runner_item_id"), py::make_tuple(item_id));
  py::object task = request.attr("task");
  // Ensures that the runner's item and the request name the same task before anything else of the
  // request is used.
  if (!py::object(self.attr("task_id")).equal(task.attr("id"))) {
    vp::glue::raise(PyExc_ValueError,
                    mismatched_task_id_message(std::string(py::str(item_id)),
                                               std::string(py::str(task.attr("id")))));
  }
  self.attr("logger") = call(global("Logger"), py::make_tuple(runner.attr("logger")),
                             kwargs({{"task_id", self.attr("task_id")}}));
  py::object input = single_input(request);
  set_video_fields(self, input, request, runner);
  build_concept_filter(self, task);
  build_client(self, task, request, extra);
  set_input_fields(self, task);
  build_workers(self);
  // ffmpeg and thread exist as None from the start, so code that looks at them before start finds
  // a value and not a missing attribute.
  self.attr("ffmpeg") = py::none();
  self.attr("thread") = py::none();
  py::object threading = global("threading");
  self.attr("_stop") = call(threading.attr("Event"));
  self.attr("_done") = call(threading.attr("Event"));
  // While this is false the frame reader applies neither random drops nor delay checks.
  self.attr("_is_livestream") = false;
  self.attr("_at_least_one_prediction_uploaded") = call(threading.attr("Event"));
  // state_of and BatcherStep work only once this is set, so no earlier step of the constructor may
  // use them.
  self.attr("_native") = make_state();
}

}  // namespace

void add_construction(py::dict& ns) {
  // The extra keywords have no py::arg of their own: whatever is not one of these three names
  // lands in task_init's last parameter and travels on to the client.
  ns["__init__"] = vp::glue::method("__init__", &task_init, py::arg("item_id"), py::arg("request"),
                                    py::arg("runner"));
}

}  // namespace vantor_protocol::auto_annotation_task
