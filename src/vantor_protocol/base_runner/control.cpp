// The control connection: one more ProcessRunnerItems call, under the runner
// id prefixed with "control-", that carries no work and listens for
// cancellations, reopened whenever it ends or fails until the runner stops.
#include <pybind11/pybind11.h>

#include <memory>

#include "vantor_protocol/base_runner/internal.h"
#include "vantor_protocol/base_runner/send_queue.h"

namespace py = pybind11;

namespace vantor_protocol::base_runner {

namespace {

bool truthy(const py::handle& value) {
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool is_cancellation(const py::handle& message) {
  py::object items = message.attr("runner_items");
  if (py::len(items) != 1) return false;
  py::object code = items[py::int_(0)].attr("processing_info").attr("status").attr("code");
  return code.equal(status_code("RUNNER_ITEM_CANCELLED"));
}

void start_control_connection(py::object base_runner) {
  py::object runner_id = base_runner.attr("runner_id");
  py::object replica_id = base_runner.attr("runner_replica_id");
  py::object user_app_id = base_runner.attr("user_app_id");
  py::object nodepool_id = base_runner.attr("nodepool_id");
  py::object compute_cluster_id = base_runner.attr("compute_cluster_id");
  py::object auth_helper = base_runner.attr("auth_helper");
  py::object control_runner_id = py::str("control-") + py::str(runner_id);
  py::object log = logger();
  log.attr("info")("Starting control connection with runner_id: %s", control_runner_id);

  std::shared_ptr<SendQueue> send_queue;
  while (!truthy(base_runner.attr("is_stop"))) {
    try {
      py::object stub = base_runner.attr("stub");
      if (!truthy(stub)) {
        pause(base_runner, 1.0);
        continue;
      }
      send_queue = std::make_shared<SendQueue>();
      send_queue->put(api().resources_pb2.attr("PostRunnerItemOutputsRequest")(
          py::arg("user_app_id") = user_app_id, py::arg("runner_id") = control_runner_id,
          py::arg("runner_replica_id") = replica_id, py::arg("nodepool_id") = nodepool_id,
          py::arg("compute_cluster_id") = compute_cluster_id,
          py::arg("status") = api().status_pb2.attr("Status")(
              py::arg("code") = status_code("RUNNER_STREAM_START"),
              py::arg("description") = "Control connection")));
      py::object control_req_id =
          py::str("runner-control-") + py::module_::import("uuid").attr("uuid4")().attr("hex");
      py::list metadata;
      metadata.append(py::make_tuple(global("REQ_ID_METADATA_REQUEST_KEY"), control_req_id));
      py::object auth = auth_helper.attr("metadata");
      if (py::len(auth) > 0) metadata.append(py::tuple(auth[py::int_(0)]));
      py::object control_stream = stub.attr("ProcessRunnerItems")(
          send_iterator(send_queue), py::arg("metadata") = metadata, py::arg("timeout") = py::none(),
          py::arg("wait_for_ready") = false);
      note_call_opened(base_runner, stub);
      base_runner.attr("_register_stream")(control_stream);
      try {
        log.attr("info")("Control connection established, listening for cancellations...");
        py::object it = py::iter(control_stream);
        for (;;) {
          PyObject* raw = PyIter_Next(it.ptr());
          if (raw == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
          }
          py::object message = py::reinterpret_steal<py::object>(raw);
          if (!is_cancellation(message)) continue;
          py::object item_id = message.attr("runner_items")[py::int_(0)].attr("id");
          log.attr("info")("Cancellation received on control connection for item_id: %s", item_id);
          trigger_abort(base_runner, item_id);
        }
        send_queue->put(api().end_of_queue);
        log.attr("info")("Control connection stream ended, reconnecting...");
      } catch (py::error_already_set&) {
        base_runner.attr("_unregister_stream")(control_stream);
        note_call_closed(base_runner, stub, control_stream);
        throw;
      }
      base_runner.attr("_unregister_stream")(control_stream);
      note_call_closed(base_runner, stub, control_stream);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      if (send_queue) send_queue->put(api().end_of_queue);
      const bool grpc_error = PyObject_IsInstance(e.value().ptr(),
                                                  api().grpc.attr("RpcError").ptr()) == 1;
      if (grpc_error) {
        log.attr("warning")("Control connection gRPC error, reconnecting in 5s...",
                            py::arg("exc_info") = e.value());
      } else {
        log.attr("error")("Control connection error, reconnecting in 5s...",
                          py::arg("exc_info") = e.value());
      }
      // Pauses end early once the runner stops.
      pause(base_runner, 5.0);
    }
    pause(base_runner, 1.0);
  }
  log.attr("info")("Control connection stopped");
}

}  // namespace

void add_control_connection(py::module_& m) {
  m.attr("_start_control_connection") = py::cpp_function(
      &start_control_connection, py::name("_start_control_connection"), py::arg("base_runner"));
}

}  // namespace vantor_protocol::base_runner
