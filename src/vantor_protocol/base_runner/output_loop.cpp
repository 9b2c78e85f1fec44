// The output loop: posts every output of one work item on the cycle's send
// queue and watches for the call ending and for aborts meanwhile.
#include <pybind11/pybind11.h>

#include "pyglue/names.h"
#include "vantor_protocol/base_runner/internal.h"
#include "vantor_protocol/base_runner/send_queue.h"

namespace py = pybind11;

namespace vantor_protocol::base_runner {

namespace {

// A streaming item consults the call and the aborted ids only every tenth
// value, so a fast stream does not pay for them on every output.
constexpr long long kStreamAbortCheckInterval = 10;

}  // namespace

void output_loop(const py::object& self, const py::object& item, const py::object& method,
                 const py::object& outputs, const py::object& call,
                 const std::shared_ptr<SendQueue>& send_queue) {
  py::object log = self.attr(VP_NAME("logger"));
  py::object types = api().resources_pb2;
  py::object request_type = types.attr(VP_NAME("PostRunnerItemOutputsRequest"));
  py::object status_type = api().status_pb2.attr(VP_NAME("Status"));
  const py::object end = api().end_of_queue;
  const bool is_streaming = method.equal(types.attr(VP_NAME("UNARY_STREAMING"))) ||
                            method.equal(types.attr(VP_NAME("STREAMING_STREAMING")));
  py::dict template_kwargs;
  if (is_streaming) {
    template_kwargs["user_app_id"] = self.attr(VP_NAME("user_app_id"));
    template_kwargs["runner_item_id"] = item.attr(VP_NAME("id"));
    template_kwargs["runner_id"] = self.attr(VP_NAME("runner_id"));
    template_kwargs["nodepool_id"] = self.attr(VP_NAME("nodepool_id"));
    template_kwargs["compute_cluster_id"] = self.attr(VP_NAME("compute_cluster_id"));
    template_kwargs["status"] =
        status_type(py::arg("code") = status_code("SUCCESS"), py::arg("description") = "Success");
  }
  py::object item_id = item.attr(VP_NAME("id"));
  const bool has_id = truthy(item_id);
  long long stream_chunk_count = 0;

  py::object it = py::iter(outputs);
  for (;;) {
    PyObject* raw = PyIter_Next(it.ptr());
    if (raw == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return;  // ended without the end marker: the cycle closes the request side
    }
    py::object result = py::reinterpret_steal<py::object>(raw);
    const bool extra_logs = module().attr(VP_NAME("EXTRA_LOGS")).cast<bool>();
    ++stream_chunk_count;
    const bool should_check_status =
        !is_streaming || stream_chunk_count % kStreamAbortCheckInterval == 0;

    // The call ended or was cancelled: stop posting, drain both sides.
    if (should_check_status &&
        (truthy(call.attr(VP_NAME("done"))()) || truthy(call.attr(VP_NAME("cancelled"))()))) {
      if (extra_logs) log.attr(VP_NAME("debug"))("Protocol is done, stopping the stream loop.");
      if (has_id) trigger_abort(self, item_id);
      log.attr(VP_NAME("debug"))("Draining remaining output items from stream after abort");
      drain(log, it, "Exception while draining output stream");
      log.attr(VP_NAME("debug"))("Draining remaining request items after abort");
      drain(log, call, "Exception while draining request stream");
      return;
    }
    if (extra_logs) {
      log.attr(VP_NAME("debug"))("Posting result for item %s %s", item_id,
                                 result.is(end) ? result : redacted(result));
    }
    if (result.is(end)) {
      if (extra_logs) log.attr(VP_NAME("debug"))("result was END_OF_QUEUE, breaking out of loop.");
      send_queue->put(end);
      return;
    }
    if (is_streaming) {
      send_queue->put(
          request_type(**template_kwargs, py::arg("runner_item_outputs") = py::make_tuple(result)));
    } else {
      py::object output = self.attr(VP_NAME("_truncate_runner_item_output"))(result)[py::int_(0)];
      send_queue->put(
          request_type(py::arg("user_app_id") = self.attr(VP_NAME("user_app_id")),
                       py::arg("runner_item_id") = item_id,
                       py::arg("runner_id") = self.attr(VP_NAME("runner_id")),
                       py::arg("nodepool_id") = self.attr(VP_NAME("nodepool_id")),
                       py::arg("compute_cluster_id") = self.attr(VP_NAME("compute_cluster_id")),
                       py::arg("status") = status_type(py::arg("code") = status_code("SUCCESS"),
                                                       py::arg("description") = "Success"),
                       py::arg("runner_item_outputs") = py::make_tuple(output)));
    }
    // The item was aborted meanwhile (control stream, receive side).
    if (has_id && should_check_status && recently_aborted(item_id)) {
      log.attr(VP_NAME("debug"))(
          py::str("Item ") + py::str(item_id) +
          py::str(" found in recently aborted IDs, cancelling result stream"));
      call.attr(VP_NAME("cancel"))();
      log.attr(VP_NAME("debug"))(
          "Draining remaining output items from stream after abort detection");
      drain(log, it, "Exception while draining output stream");
      log.attr(VP_NAME("debug"))("Draining remaining request items after abort detection");
      drain(log, call, "Exception while draining request stream");
      return;
    }
  }
}

}  // namespace vantor_protocol::base_runner
