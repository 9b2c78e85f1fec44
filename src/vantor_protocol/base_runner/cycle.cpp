// The polling loop of one thread and its request cycles: one
// ProcessRunnerItems call per cycle, at most one work item per call.
#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>
#include <string>

#include "pyglue/errors.h"
#include "pyglue/names.h"
#include "vantor_protocol/base_runner/internal.h"
#include "vantor_protocol/base_runner/send_queue.h"
#include "vantor_protocol/base_runner/waiting_pool.h"

namespace py = pybind11;

namespace vantor_protocol::base_runner {

namespace {

py::object thread_ident() {
  return VP_ONCE(py::module_::import("threading").attr(VP_NAME("get_ident")))();
}

// uuid.uuid4().hex without building the UUID object: 16 random bytes from
// os.urandom with the version and variant bits of a version-4 UUID.
py::str uuid4_hex() {
  py::object raw = VP_ONCE(py::module_::import("os").attr(VP_NAME("urandom")))(16);
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(raw.ptr(), &data, &size) != 0) throw py::error_already_set();
  if (size != 16) vp::glue::raise(PyExc_RuntimeError, "os.urandom returned a short read");
  unsigned char bytes[16];
  std::memcpy(bytes, data, 16);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static const char digits[] = "0123456789abcdef";
  char text[32];
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return py::str(text, 32);
}

// Turns C++ failures of pybind11 (casts and the like) into Python errors, so
// that the failure policy sees every error as the host would.
template <class Body>
void as_python_errors(Body&& body) {
  try {
    body();
  } catch (py::error_already_set&) {
    throw;
  } catch (const py::builtin_exception& e) {
    e.set_error();
    throw py::error_already_set();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    throw py::error_already_set();
  }
}

// The output iterator of a dispatch, and what must be closed with it.
struct Dispatch {
  py::object outputs;     // what the output loop consumes
  py::object model_iter;  // stream path: the model's own sequence
};

Dispatch dispatch(const std::shared_ptr<LoopState>& loop, const py::object& item,
                  const py::object& method, const py::object& messages) {
  py::object types = api().resources_pb2;
  if (method.equal(types.attr(VP_NAME("UNARY_UNARY"))))
    return {predict_iterator(loop, messages), {}};
  if (method.equal(types.attr(VP_NAME("UNARY_STREAMING"))))
    return {generate_iterator(loop, messages), {}};
  if (method.equal(types.attr(VP_NAME("STREAMING_STREAMING")))) {
    py::object model_iter =
        py::iter(loop->self.attr(VP_NAME("runner_item_stream"))(single_item_iterator(messages)));
    py::object chained = VP_ONCE(py::module_::import("itertools").attr(VP_NAME("chain")))(
        model_iter, py::make_tuple(api().end_of_queue));
    return {chained, model_iter};
  }
  PyErr_Format(PyExc_Exception, "Unsupported runner method type %R for item %R.", method.ptr(),
               item.attr(VP_NAME("id")).ptr());
  throw py::error_already_set();
}

void close_if_unfinished(const py::object& it) {
  if (!it || it.is_none() || !py::hasattr(it, "close")) return;
  it.attr(VP_NAME("close"))();
}

// One request cycle; returns whether the loop goes on. `start_template` is
// the thread's stream-start request, made by the first cycle that needs it.
bool request_cycle(const std::shared_ptr<LoopState>& loop, py::object& start_template) {
  py::object self = loop->self;
  py::object log = self.attr(VP_NAME("logger"));
  auto cycle = std::make_shared<CycleState>();
  const double cycle_began = wall_time();
  py::object stub, call, peek, item;
  Dispatch chosen;
  Outcome outcome = Outcome::kContinue;
  std::exception_ptr pending;

  try {
    try {
      as_python_errors([&] {
        // Steps 1 to 7: ids, logging context, liveness, send queue.
        module().attr(VP_NAME("clear_logger_context"))();
        py::object hex = uuid4_hex();
        cycle->orig_req_id = py::str("runner-") + hex + py::str(loop->is_primary ? "-p" : "");
        module().attr(VP_NAME("set_logger_context"))(py::arg("req_id") = cycle->orig_req_id,
                                                     py::arg("orig_req_id") = cycle->orig_req_id);
        py::list metadata;
        metadata.append(py::make_tuple(module().attr(VP_NAME("REQ_ID_METADATA_REQUEST_KEY")),
                                       cycle->orig_req_id));
        py::object auth = self.attr(VP_NAME("auth_helper")).attr(VP_NAME("metadata"));
        if (py::len(auth) > 0) metadata.append(py::tuple(auth[py::int_(0)]));
        // Set only when it changes: assigning a class attribute invalidates
        // the attribute caches of the class and of every subclass (the
        // runner's own among them).
        py::object handler = module().attr(VP_NAME("HealthProbeRequestHandler"));
        if (handler.attr(VP_NAME("is_alive")).ptr() != Py_True) {
          handler.attr(VP_NAME("is_alive")) = true;
        }
        log.attr(VP_NAME("debug"))("Loop iteration: %d for thread %d", loop->c, thread_ident());
        cycle->loop_st = wall_time();
        cycle->send_queue = std::make_shared<SendQueue>();

        // Step 8: a runner without a stub asks for one, then pauses.
        stub = self.attr(VP_NAME("stub"));
        if (stub.is_none()) {
          self.attr(VP_NAME("_update_stub"))();
          pause(self, 1.0);
          return;
        }

        // Steps 9 to 12: the stream-start request, the call, the wrapper.
        // The stream-start request is the same every cycle but for the
        // primary's task list: made once per polling thread, then copied.
        py::object request_type = api().resources_pb2.attr(VP_NAME("PostRunnerItemOutputsRequest"));
        if (!start_template) {
          py::object status = api().status_pb2.attr(VP_NAME("Status"))(
              py::arg("code") = status_code("RUNNER_STREAM_START"),
              py::arg("description") = "Success", py::arg("internal_details") = py::str(""));
          start_template =
              request_type(py::arg("user_app_id") = self.attr(VP_NAME("user_app_id")),
                           py::arg("runner_id") = self.attr(VP_NAME("runner_id")),
                           py::arg("runner_replica_id") = self.attr(VP_NAME("runner_replica_id")),
                           py::arg("nodepool_id") = self.attr(VP_NAME("nodepool_id")),
                           py::arg("compute_cluster_id") = self.attr(VP_NAME("compute_cluster_id")),
                           py::arg("status") = status);
        }
        py::object task_ids;
        if (loop->is_primary) task_ids = self.attr(VP_NAME("_task_runner_item_ids"))();
        py::object start = request_type();
        start.attr(VP_NAME("CopyFrom"))(start_template);
        if (task_ids) {
          start.attr(VP_NAME("status")).attr(VP_NAME("internal_details")) = task_ids;
        }
        cycle->send_queue->put(start);
        call = stub.attr(VP_NAME("ProcessRunnerItems"))(
            send_iterator(cycle->send_queue), py::arg("metadata") = metadata,
            py::arg("timeout") = module().attr(VP_NAME("REQUEST_STREAM_TOTAL_TIMEOUT")),
            py::arg("wait_for_ready") = false);
        note_call_opened(self, stub);
        cycle->receive_grpc_stream = call;
        self.attr(VP_NAME("_register_stream"))(call);
        // A stop() whose snapshot of the live calls was taken before this
        // registration did not cancel the call, and an idle call would then
        // hold the thread until its deadline: cancel it here instead.
        if (truthy(self.attr(VP_NAME("is_stop")))) call.attr(VP_NAME("cancel"))();
        peek = module().attr(VP_NAME("UnbufferedStream"))(receive_iterator(loop, cycle, call));
        py::object exit = peek.attr(VP_NAME("__exit__"));
        peek.attr(VP_NAME("__enter__"))();
        try {
          // Step 13: the first screened message, if any.
          PyObject* first_raw = PyIter_Next(peek.ptr());
          if (first_raw == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
          } else {
            py::object first = py::reinterpret_steal<py::object>(first_raw);
            // Steps 14 to 18.
            py::object items = first.attr(VP_NAME("runner_items"));
            if (py::len(items) > 1) {
              vp::glue::raise(PyExc_Exception,
                              std::string("More than one item is not supported currently. "
                                          "Please contact ") +
                                  kSupportContact);
            }
            module().attr(VP_NAME("set_logger_context"))(
                py::arg("req_id") = first.attr(VP_NAME("status")).attr(VP_NAME("req_id")),
                py::arg("orig_req_id") = cycle->orig_req_id);
            item = items[py::int_(0)];
            set_item_id(item.attr(VP_NAME("id")));
            py::object method =
                item.attr(VP_NAME("processing_info")).attr(VP_NAME("runner_method_type"));
            py::object messages = VP_ONCE(py::module_::import("itertools").attr(VP_NAME("chain")))(
                py::make_tuple(first), peek);
            chosen = dispatch(loop, item, method, messages);
            // Steps 19 and 20.
            log.attr(VP_NAME("debug"))("Before stream iterator");
            const double began = wall_time();
            output_loop(self, item, method, chosen.outputs, call, cycle->send_queue);
            log.attr(VP_NAME("debug"))("Duration of stream iterator %f", wall_time() - began);
          }
        } catch (py::error_already_set& e) {
          // An error raised here in C++ has no traceback yet: pass None.
          py::object trace = e.trace() ? py::object(e.trace()) : py::object(py::none());
          exit(e.type(), e.value(), trace);
          throw;
        }
        exit(py::none(), py::none(), py::none());
      });
    } catch (py::error_already_set& e) {
      outcome = apply_failure_policy(*loop, *cycle, e, item, stub, peek);
      if (outcome == Outcome::kRaise) throw;
    }
  } catch (py::error_already_set&) {
    pending = std::current_exception();
  }

  // The finally steps, whichever way the cycle ended.
  if (call) {
    self.attr(VP_NAME("_unregister_stream"))(call);
    note_call_closed(self, stub, call);
  }
  if (cycle->send_queue) cycle->send_queue->put(api().end_of_queue);
  set_item_id(py::none());
  log.attr(VP_NAME("debug"))("Loop iteration: %s for thread %d completed in %f seconds.", loop->c,
                             thread_ident(),
                             wall_time() - (cycle->loop_st > 0 ? cycle->loop_st : cycle_began));
  ++loop->c;
  // An adapter stopped early may hold the task-table lock: release it now.
  close_if_unfinished(chosen.outputs);
  close_if_unfinished(chosen.model_iter);

  if (pending) std::rethrow_exception(pending);
  return outcome == Outcome::kContinue;
}

}  // namespace

void single_thread_loop(py::object self, bool is_primary_thread) {
  auto loop = std::make_shared<LoopState>();
  loop->self = self;
  loop->is_primary = is_primary_thread;
  loop->per_message_timeout =
      py::float_(module().attr(VP_NAME("GRPC_STREAM_FUTURE_TIMEOUT"))).cast<double>();
  loop->executor = std::make_shared<WaitingPool>();
  // Whichever way the loop ends, its waiting pool ends with it (the cycle's
  // iterators may keep the loop's state alive a little longer).
  struct PoolEnd {
    LoopState& loop;
    ~PoolEnd() { loop.executor->shutdown(); }
  } pool_end{*loop};
  py::object start_template;  // the stream-start request, made by the first cycle
  for (;;) {
    if (truthy(self.attr(VP_NAME("is_stop")))) return;
    if (!is_primary_thread && !truthy(self.attr(VP_NAME("check_admission"))())) {
      self.attr(VP_NAME("logger"))
          .attr(VP_NAME("debug"))(
              "Model busy. Thread %d sleeping for admission control backoff %d seconds",
              thread_ident(), self.attr(VP_NAME("admission_control_backoff")));
      pause(self, py::float_(self.attr(VP_NAME("admission_control_backoff"))).cast<double>());
      continue;
    }
    if (!request_cycle(loop, start_template)) return;
  }
}

}  // namespace vantor_protocol::base_runner
