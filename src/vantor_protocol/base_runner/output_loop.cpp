// The output loop: posts every output of one work item on the cycle's send
// queue and watches for the call ending and for aborts meanwhile.
#include <pybind11/pybind11.h>

#include "pyglue/names.h"
#include "pyglue/objects.h"
#include "vantor_protocol/base_runner/internal.h"
#include "vantor_protocol/base_runner/send_queue.h"

namespace py = pybind11;

namespace vantor_protocol::base_runner {

namespace {

// A streaming item consults the call and the aborted ids only every tenth
// value, so a fast stream does not pay for them on every output.
constexpr long long kStreamAbortCheckInterval = 10;

}  // namespace

bool output_loop(const py::object& self, const py::object& item, const py::object& method,
                 const py::object& outputs, const py::object& call,
                 const std::shared_ptr<SendQueue>& send_queue) {
  py::object log = self.attr(VP_NAME("logger"));
  py::object types = api().resources_pb2;
  const py::object end = api().end_of_queue;
  const bool is_streaming = method.equal(types.attr(VP_NAME("UNARY_STREAMING"))) ||
                            method.equal(types.attr(VP_NAME("STREAMING_STREAMING")));
  py::object item_id = item.attr(VP_NAME("id"));
  const bool has_id = truthy(item_id);
  OutputRequests requests;
  vp::glue::SafeRef success = make_status("SUCCESS", "Success");
  if (!success || !requests.init(self.ptr(), item_id.ptr(), success.get())) {
    throw py::error_already_set();
  }
  long long stream_chunk_count = 0;

  py::object it = py::iter(outputs);
  for (;;) {
    PyObject* raw = PyIter_Next(it.ptr());
    if (raw == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return false;  // ended without the end marker: the cycle closes the request side
    }
    py::object result = py::reinterpret_steal<py::object>(raw);
    const bool extra_logs = base_runner::extra_logs();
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
      return false;
    }
    if (extra_logs) {
      log.attr(VP_NAME("debug"))("Posting result for item %s %s", item_id,
                                 result.is(end) ? result : redacted(result));
    }
    if (result.is(end)) {
      if (extra_logs) log.attr(VP_NAME("debug"))("result was END_OF_QUEUE, breaking out of loop.");
      if (is_streaming && stream_chunk_count == 1) {
        const bool generate = method.equal(types.attr(VP_NAME("UNARY_STREAMING")));
        log.attr(VP_NAME("warning"))(
            "%s yielded no outputs for item %s: the item completes without outputs.",
            generate ? "runner_item_generate" : "runner_item_stream", item_id);
      }
      send_queue->put(end);
      return true;
    }
    // Unary outputs go through truncation; stream outputs go as they are.
    py::object output =
        is_streaming
            ? result
            : py::object(self.attr(VP_NAME("_truncate_runner_item_output"))(result)[py::int_(0)]);
    send_queue->put(vp::glue::checked(requests.make(output.ptr()).release()));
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
      return false;
    }
  }
}

}  // namespace vantor_protocol::base_runner
