// Notices: annotations that tell the platform what the task is doing. They
// travel with the predictions, through the batcher and the upload executor.
#include <pybind11/pybind11.h>

#include <string>

#include "pyglue/classes.h"
#include "vantor_protocol/auto_annotation_task/internal.h"
#include "vantor_protocol/auto_annotation_task/text_core.h"

namespace vantor_protocol::auto_annotation_task {

namespace {

constexpr const char* kInactiveDetails = "Task is inactive due to time_of_day_range.";

// Whether the notice would repeat the last pending annotation.
bool repeats_last(const py::object& last, const py::object& notice) {
  if (last.is_none() || !is_notice(last)) return false;
  return py::object(last.attr("data").attr("metadata")[py::str(kNoticeKey)]).equal(notice);
}

void send_notice(py::object self, py::object frame_time, py::object notice, py::object batcher,
                 py::object force, py::object additional_metadata) {
  // A stopped task tells the platform nothing more: whoever stopped it
  // (cancellation, the runner, the watchdog) owns the outcome.
  if (is_set(self, "_stop")) return;
  {
    BatcherStep step(self);
    py::object last = call(batcher.attr("peek_last"));
    if (!repeats_last(last, notice)) {
      log(self, "debug", py::str("sending notice '") + py::str(notice) + py::str("'"), frame_time);
      py::dict metadata;
      metadata[py::str(kNoticeKey)] = notice;
      if (!additional_metadata.is_none() && truthy(additional_metadata)) {
        metadata.attr("update")(additional_metadata);
      }
      py::object annotations = call(self.attr("_make_annotations"), py::make_tuple(frame_time),
                                    kwargs({{"metadata", metadata}}));
      call(batcher.attr("add"), py::make_tuple(annotations));
    }
  }
  call(self.attr("_async_upload_annotations"), py::make_tuple(batcher), kwargs({{"force", force}}));
}

void on_task_inactive(py::object self, py::object batcher, py::object stop) {
  // A task whose thread has begun its final steps has reported its outcome
  // and is stopping its threads: a window that closes now changes nothing.
  if (state_of(self).finishing) return;
  std::string details = kInactiveDetails;
  py::object next_tod = call(self.attr("concept_filter").attr("next_active_time_of_day"));
  if (!next_tod.is_none()) {
    details += " The task is scheduled to start at the next active time of day: " +
               std::string(py::str(call(global("_format_time_of_day"), py::make_tuple(next_tod)))) +
               " UTC.";
  }
  py::dict additional;
  additional["details"] = py::str(details);
  call(self.attr("_send_notice"), py::make_tuple(py::none(), "task-inactive", batcher),
       kwargs({{"force", py::bool_(true)}, {"additional_metadata", additional}}));
  if (truthy(stop)) {
    call(self.attr("stop"), py::tuple(),
         kwargs(
             {{"wait", py::bool_(true)}, {"skip_wait_concept_filter_refresher", py::bool_(true)}}));
  }
}

py::str format_time_of_day_py(py::object tod) {
  return py::str(format_time_of_day(
      tod.attr("hours").cast<std::uint32_t>(), tod.attr("minutes").cast<std::uint32_t>(),
      tod.attr("seconds").cast<std::uint32_t>(), tod.attr("nanos").cast<std::uint32_t>()));
}

}  // namespace

void add_notices(py::dict& ns) {
  ns["_send_notice"] = vp::glue::method(
      "_send_notice", &send_notice, py::arg("frame_time"), py::arg("notice"), py::arg("batcher"),
      py::arg("force") = false, py::arg("additional_metadata") = py::none(),
      "Sends a notice annotation for the given frame time.");
  ns["_on_task_inactive"] =
      vp::glue::method("_on_task_inactive", &on_task_inactive, py::arg("batcher"), py::arg("stop"));
}

void add_notice_functions(py::module_& m) {
  m.attr("_format_time_of_day") =
      vp::glue::function(kModule, "_format_time_of_day", &format_time_of_day_py, py::arg("tod"));
}

}  // namespace vantor_protocol::auto_annotation_task
