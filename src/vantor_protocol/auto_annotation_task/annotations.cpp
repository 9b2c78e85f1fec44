// One frame to a prediction, and a prediction (or a notice) to annotations:
// every annotation a task uploads is built here.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "pyglue/classes.h"
#include "pyglue/errors.h"
#include "vantor_protocol/auto_annotation_task/internal.h"

namespace vantor_protocol::auto_annotation_task {

namespace {

// Returns whatever runner_item_predict gives back, unchanged; an error raised by the runner passes
// through to the caller.
py::object predict_frame(py::object self, py::object image_data) {
  py::object resources = global("resources_pb2");
  py::object item = call(resources.attr("RunnerItem"));
  // The repeated field's add() appends an element and returns that same element, so setting the
  // image on `input` fills the item sent to the runner.
  py::object input = item.attr("post_model_outputs_request").attr("inputs").attr("add")();
  input.attr("data").attr("image").attr("base64") = image_data;
  return call(self.attr("runner").attr("runner_item_predict"), py::make_tuple(item));
}

// The host's shortest round-trip text of a real number (1.5, nan, -0.5).
std::string real_text(double value) {
  // The flag keeps a whole number recognisable as a real one, so 1 is written as 1.0. A null
  // result means a Python error is already set. The buffer belongs to the caller and must be
  // released with PyMem_Free, hence the copy into a string first.
  char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (text == nullptr) throw py::error_already_set();
  std::string out(text);
  PyMem_Free(text);
  return out;
}

// Limits a coordinate to 0.0 through 1.0: 1.5 becomes 1.0, -0.5 becomes 0.0 and 0.25 stays. A
// negative zero fails the second comparison and comes out as plain 0.0.
double clamp(double value) {
  // The minimum first, as min(1.0, value): a NaN coordinate becomes 1.0.
  const double upper = value < 1.0 ? value : 1.0;
  return upper > 0.0 ? upper : 0.0;
}

// Changes the box in place and logs at most one warning for it, naming just the coordinates that
// moved. A top_row of 1.5 and a left_col of -0.5 give "clamping bounding box top row value 1.5 to
// 1.0, left column value -0.5 to 0.0".
void clamp_bounding_box(py::object self, py::object frame_time, py::object bbox) {
  struct Coordinate {
    const char* field;
    const char* name;
  };
  static const Coordinate kCoordinates[] = {{"top_row", "top row"},
                                            {"left_col", "left column"},
                                            {"bottom_row", "bottom row"},
                                            {"right_col", "right column"}};
  std::vector<std::string> pieces;
  for (const Coordinate& c : kCoordinates) {
    const double value = bbox.attr(c.field).cast<double>();
    const double clamped = clamp(value);
    // NaN differs from everything, so it is reported too.
    if (!(clamped == value)) {
      pieces.push_back(std::string(c.name) + " value " + real_text(value) + " to " +
                       real_text(clamped));
    }
    bbox.attr(c.field) = clamped;
  }
  if (pieces.empty()) return;
  std::string message = "clamping bounding box ";
  for (std::size_t i = 0; i < pieces.size(); ++i) message += (i ? ", " : "") + pieces[i];
  log(self, "warning", py::str(message), frame_time);
}

// Builds one annotation from the task's ids on `self`. A `frame_ms` of None means the annotation
// gets no frame at all, and `frame_data` is then ignored even when it is given.
py::object make_annotation(const py::object& self, const py::object& frame_ms,
                           const py::object& frame_data, const py::object& metadata) {
  py::object annotation = call(global("resources_pb2").attr("Annotation"));
  annotation.attr("input_id") = self.attr("input_id");
  annotation.attr("task_id") = self.attr("task_id");
  annotation.attr("status").attr("code") = global("status_code_pb2").attr("ANNOTATION_SUCCESS");
  py::object data = annotation.attr("data");
  if (!metadata.is_none()) call(data.attr("metadata").attr("update"), py::make_tuple(metadata));
  annotation.attr("worker").attr("model").attr("model_version").attr("id") =
      self.attr("model_version_id");
  if (!frame_ms.is_none()) {
    py::object frame = data.attr("frames").attr("add")();
    frame.attr("frame_info").attr("time") = frame_ms;
    // A protobuf message field cannot be assigned, so the data is copied in.
    if (!frame_data.is_none()) frame.attr("data").attr("CopyFrom")(frame_data);
  }
  return annotation;
}

// Gives one annotation per region, all with the same frame time and metadata: three regions make
// three annotations. Without frame data, or with no regions in it, the list still holds exactly
// one annotation.
py::object make_annotations(py::object self, py::object frame_time, py::object frame_data,
                            py::object metadata) {
  py::object frame_ms = py::none();
  if (!frame_time.is_none()) {
    // C++ division truncates toward zero, so negative times need their own branch: -1500
    // microseconds give -((1500 + 999) / 1000) = -2, where plain division would give -1.
    const std::int64_t micros = timedelta_to_micros(frame_time);
    // Floor division by one millisecond.
    frame_ms = py::int_(micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000));
  }
  py::list annotations;
  if (!frame_data.is_none() && py::len(frame_data.attr("regions")) > 0) {
    py::object regions = frame_data.attr("regions");
    for (py::handle region : regions) {
      py::object info = region.attr("region_info");
      if (truthy(info.attr("HasField")("bounding_box"))) {
        // The lookup goes through `self`, so an override of the method on the task is respected.
        // Clamping must precede the copying below, because the copies take the coordinates as they
        // stand; it also alters the caller's `frame_data`.
        call(self.attr("_clamp_bounding_box"),
             py::make_tuple(frame_time, info.attr("bounding_box")));
      }
    }
    py::object data_class = global("resources_pb2").attr("Data");
    for (py::handle region : regions) {
      py::object one = call(data_class);
      // Each region goes into a fresh Data message, so other fields of `frame_data` are not
      // carried over on this path.
      one.attr("regions").attr("add")().attr("CopyFrom")(region);
      annotations.append(make_annotation(self, frame_ms, one, metadata));
    }
  } else {
    annotations.append(make_annotation(self, frame_ms, frame_data, metadata));
  }
  return annotations;
}

}  // namespace

void add_annotations(py::dict& ns) {
  ns["_predict_frame"] =
      vp::glue::method("_predict_frame", &predict_frame, py::arg("image_data"),
                       "Posts a single frame to the runner and returns the output.");
  ns["_make_annotations"] =
      vp::glue::method("_make_annotations", &make_annotations, py::arg("frame_time"),
                       py::arg("frame_data") = py::none(), py::arg("metadata") = py::none(),
                       "Creates annotations for a single frame from the model output.");
  // make_annotations finds the clamping step under this name at run time, so the two must be
  // renamed together.
  ns["_clamp_bounding_box"] =
      vp::glue::method("_clamp_bounding_box", &clamp_bounding_box, py::arg("frame_time"),
                       py::arg("bbox"), "Clamps the bounding box coordinates between 0 and 1.");
}

}  // namespace vantor_protocol::auto_annotation_task
