// vantor_protocol.auto_annotation_task: one auto-annotation task per task id.
//
// The runner reaches tasks only through AutoAnnotationTask (constructor,
// start, refresh, stop, is_done, item_id) and
// extract_task_id_from_runner_item_id. The task itself is not available in
// this build: constructing one raises NotImplementedError, which the runner
// posts as the work item's failure.
#include <pybind11/pybind11.h>

#include <string>

#include "pyglue/classes.h"
#include "pyglue/errors.h"
#include "vantor_protocol/auto_annotation_task_core.h"

namespace py = pybind11;

namespace vantor_protocol::auto_annotation_task {

namespace {

constexpr const char* kModule = "vantor_protocol.auto_annotation_task";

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

void task_init(py::object /*self*/, py::args /*args*/, py::kwargs /*kwargs*/) {
  vp::glue::raise(PyExc_NotImplementedError,
                  "Auto-annotation tasks are not supported by this build of vantor_protocol.");
}

}  // namespace

void init(py::module_& m) {
  m.attr("extract_task_id_from_runner_item_id") =
      py::cpp_function(&extract_task_id_from_runner_item_id,
                       py::name("extract_task_id_from_runner_item_id"), py::arg("item_id"));
  m.attr("AutoAnnotationTask") = vp::glue::new_class(
      "AutoAnnotationTask", kModule, py::make_tuple(),
      [](py::dict& ns) { ns["__init__"] = vp::glue::method("__init__", &task_init); },
      "One auto-annotation task: probes, transcodes and annotates a video.");
}

}  // namespace vantor_protocol::auto_annotation_task
