// The failure policy of a request cycle: connection-class failures lead to a
// new stub and a pause, processing failures to a failure output on the same
// call, a few failures end the polling thread, and connection errors that
// persist end the process.
#include <pybind11/pybind11.h>

#include <string>

#include "pyglue/errors.h"
#include "vantor_protocol/base_runner/internal.h"
#include "vantor_protocol/base_runner/send_queue.h"
#include "vantor_protocol/base_runner/waiting_pool.h"

namespace py = pybind11;

namespace vantor_protocol::base_runner {

namespace {

void post_failure(LoopState& loop, CycleState& cycle, const py::object& item,
                  const py::object& status) {
  if (!cycle.send_queue) return;  // failed before the cycle could post anything
  py::object self = loop.self;
  py::object output = self.attr("get_runner_item_output_for_status")(status);
  py::object item_id = item ? py::object(item.attr("id")) : py::str("");
  OutputRequests requests;
  if (!requests.init(self.ptr(), item_id.ptr(), status.ptr())) throw py::error_already_set();
  cycle.send_queue->put(vp::glue::checked(requests.make(output.ptr()).release()));
}

// The error's texts come through vp::glue's readers: whatever the error
// does when it is read, the item gets its failure output, and the output
// stays within what the API takes.
py::object failure_status(const py::str& description, const py::handle& error,
                          const std::string& tb, bool with_internal_details) {
  py::str full(tb);
  py::str trace = vp::glue::shortened(full);
  // A cut traceback still ends in a line feed: its last line is empty.
  if (!trace.is(full)) trace = trace + py::str("\n");
  py::str details = vp::glue::sent_error_text(error);
  py::object status = api().status_pb2.attr("Status")(
      py::arg("code") = status_code("RUNNER_PROCESSING_FAILED"),
      py::arg("description") = description, py::arg("details") = details,
      py::arg("stack_trace") = trace.attr("split")("\n"));
  if (with_internal_details) status.attr("internal_details") = details;
  return status;
}

// Counts one recoverable connection error; ends the process when they have
// persisted past the limits.
void count_connection_error(py::object& self) {
  PyLockGuard guard(self.attr("_error_lock"));
  py::int_ count = py::int_(self.attr("_conn_error_count")) + py::int_(1);
  self.attr("_conn_error_count") = count;
  const double since = wall_time() - self.attr("_last_successful_conn_time").cast<double>();
  if (count > global(VP_NAME("MAX_CONN_ERRORS")) &&
      py::float_(since) > self.attr("max_conn_error_interval_sec")) {
    std::string text = "Exceeded max consecutive errors in the last " +
                       py::str(self.attr("max_conn_error_interval_sec")).cast<std::string>() +
                       " seconds. Exiting.";
    logger().attr("fatal")(text);
    py::module_::import("os").attr("_exit")(1);
  }
}

void reconnect(py::object& self, const py::object& stub) {
  // A runner that is stopping needs no new channel: making one can take up
  // to GRPC_STREAM_READ_MESSAGE_TIMEOUT, and stop() waits for this thread.
  if (PyObject_IsTrue(self.attr("is_stop").ptr()) == 1) return;
  self.attr("_update_stub")(stub ? stub : py::none());
  pause(self, py::float_(global(VP_NAME("TIME_BEFORE_RETRY"))).cast<double>());
}

// An ordinary error: its exception line and the general failure output;
// `tb` is the value's traceback text.
Outcome general_failure(LoopState& loop, CycleState& cycle, const py::object& item,
                        const py::object& value, const std::string& tb) {
  loop.self.attr("logger").attr("exception")("Failed to process with runner",
                                             py::arg("exc_info") = value);
  post_failure(loop, cycle, item,
               failure_status(py::str("Failed to process with runner"), value, tb, true));
  return Outcome::kContinue;
}

}  // namespace

py::str grpc_details(const py::handle& error) {
  try {
    if (py::hasattr(error, VP_NAME("details"))) {
      return vp::glue::error_text(error.attr(VP_NAME("details"))());
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;  // a model's own error class, say
  }
  return vp::glue::error_text(error);
}

// Errors are told apart by class and, for value errors and gRPC errors, by
// where they were raised: one that the model's own code raised (its
// operations, the sequences they return, a task that refuses its request) is
// the work item's failure and the thread goes on; the same raised by the
// runner's own call or steps ends the thread.
Outcome apply_failure_policy(LoopState& loop, CycleState& cycle, py::error_already_set& error,
                             const py::object& item, const py::object& stub,
                             const py::object& peek_iterator) {
  py::object self = loop.self;
  py::object log = self.attr("logger");
  py::object value = vp::glue::value_with_traceback(error);
  const bool from_model = loop.model_error && value.is(loop.model_error);

  if (error.matches(PyExc_KeyboardInterrupt)) {
    log.attr("info")("Worker thread interrupted, exiting.");
    if (peek_iterator) {
      cycle.receive_grpc_stream.attr("cancel")();
      peek_iterator.attr("stop")();
    }
    loop.executor->shutdown(/*cancel_pending=*/true);
    log.attr("exception")("Worker thread interrupted", py::arg("exc_info") = value);
    return Outcome::kReturn;
  }
  if (error.matches(PyExc_ValueError)) {
    const std::string tb = vp::glue::traceback_text(value);
    if (tb.find("Cannot invoke RPC: Channel closed!") == std::string::npos) {
      return from_model ? general_failure(loop, cycle, item, value, tb) : Outcome::kRaise;
    }
    log.attr("warning")("ValueError. This is a recoverable connection error.",
                        py::arg("exc_info") = value);
    reconnect(self, stub);
    return Outcome::kContinue;
  }
  py::object grpc = api().grpc;
  if (is_instance(value, grpc.attr("RpcError"))) {
    py::object code = value.attr("code")();
    py::object codes = grpc.attr("StatusCode");
    if (code.is(codes.attr("CANCELLED")) || code.is(codes.attr("UNAVAILABLE")) ||
        code.is(codes.attr("DEADLINE_EXCEEDED"))) {
      // The runner's own stop cancelled the call: nothing to reconnect.
      if (cancelled_by_stop(self, cycle.receive_grpc_stream, value)) {
        log.attr("debug")("The call was cancelled: the runner is stopping.");
        return Outcome::kContinue;
      }
      log.attr("info")("Encountered a recoverable gRPC error: %s. Reconnecting...", code);
      if (code.is(codes.attr("UNAVAILABLE"))) note_api_unreachable(self, value);
      count_connection_error(self);
      reconnect(self, stub);
      return Outcome::kContinue;
    }
    const std::string tb = vp::glue::traceback_text(value);
    log.attr("exception")("Encountered a non-recoverable gRPC error", py::arg("exc_info") = value);
    py::str description = py::str("Failed to process with runner due to gRPC error: ") +
                          vp::glue::shortened(grpc_details(value));
    post_failure(loop, cycle, item, failure_status(description, value, tb, false));
    return from_model ? Outcome::kContinue : Outcome::kRaise;
  }
  if (is_instance(value, global(VP_NAME("RequestStreamTimeout")))) {
    reconnect(self, stub);
    return Outcome::kContinue;
  }
  if (is_instance(value, global(VP_NAME("RequestStreamEmpty"))) ||
      is_instance(value, global(VP_NAME("RequestStreamUserTooSlow")))) {
    post_failure(loop, cycle, item,
                 failure_status(py::str("Receive queue in runner timed out waiting on a request "
                                        "from customer. Please send requests faster to the API."),
                                value, vp::glue::traceback_text(value), true));
    return Outcome::kContinue;
  }
  if (error.matches(PyExc_Exception)) {
    return general_failure(loop, cycle, item, value, vp::glue::traceback_text(value));
  }
  return Outcome::kRaise;
}

}  // namespace vantor_protocol::base_runner
