// The polling loop of one thread and its request cycles: one
// ProcessRunnerItems call per cycle, at most one work item per call.
#include <pybind11/pybind11.h>

#include <pythread.h>

#include <chrono>
#include <exception>
#include <string>

#include "pyglue/errors.h"
#include "pyglue/gil.h"
#include "pyglue/iterators.h"
#include "pyglue/logging.h"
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
    py::object requests = single_item_iterator(loop, messages);
    py::object stream = loop->self.attr(VP_NAME("runner_item_stream"));
    py::object made = in_model(*loop, [&] { return stream(requests); });
    py::object model_iter = model_sequence(*loop, made, "runner_item_stream");
    return {stream_outputs(loop, model_iter), model_iter};
  }
  PyErr_Format(PyExc_Exception, "Unsupported runner method type %R for item %R.", method.ptr(),
               item.attr(VP_NAME("id")).ptr());
  throw py::error_already_set();
}

void close_if_unfinished(const py::object& it) {
  if (!it || it.is_none() || !py::hasattr(it, VP_NAME("close"))) return;
  it.attr(VP_NAME("close"))();
}

// What one request cycle has made so far: the finally steps act on exactly
// that.
struct Cycle {
  std::shared_ptr<CycleState> state = std::make_shared<CycleState>();
  double began = wall_time();
  py::object stub, call, peek, item;
  Dispatch chosen;
};

// The cycle's ids and logging context, the liveness flag and the send queue;
// returns the call metadata.
py::object begin_cycle(LoopState& loop, CycleState& cycle, const py::object& log) {
  const py::object& self = loop.self;
  loop.model_error = py::object();
  loop.raised_into_model = py::object();
  module().attr(VP_NAME("clear_logger_context"))();
  cycle.orig_req_id =
      vp::glue::checked(request_id("runner-", loop.is_primary ? "-p" : "").release());
  module().attr(VP_NAME("set_logger_context"))(py::arg("req_id") = cycle.orig_req_id,
                                               py::arg("orig_req_id") = cycle.orig_req_id);
  py::object auth_helper = self.attr(VP_NAME("auth_helper"));
  py::object metadata =
      vp::glue::checked(call_metadata(cycle.orig_req_id.ptr(), auth_helper.ptr()).release());
  // Set only when it changes: assigning a class attribute invalidates the
  // attribute caches of the class and of every subclass (the runner's own
  // among them).
  py::object handler = module().attr(VP_NAME("HealthProbeRequestHandler"));
  if (handler.attr(VP_NAME("is_alive")).ptr() != Py_True) handler.attr(VP_NAME("is_alive")) = true;
  cycle.debug = vp::glue::debug_enabled(log);
  if (cycle.debug) {
    log.attr(VP_NAME("debug"))("Loop iteration: %d for thread %d", loop.c, thread_ident());
  }
  cycle.loop_st = wall_time();
  cycle.send_queue = std::make_shared<SendQueue>();
  return metadata;
}

// The stream-start request of this cycle. It is the same every cycle but
// for the primary's task list: made once per polling thread (into
// `start_template`), then copied.
py::object stream_start(const LoopState& loop, py::object& start_template) {
  const py::object& self = loop.self;
  if (!start_template) {
    RunnerIdentity id;
    vp::glue::SafeRef status = make_status("RUNNER_STREAM_START", "Success");
    if (!status || !read_identity(self.ptr(), id)) throw py::error_already_set();
    start_template =
        vp::glue::checked(stream_start_request(id, id.runner_id.get(), status.get()).release());
  }
  py::object task_ids;
  if (loop.is_primary) task_ids = self.attr(VP_NAME("_task_runner_item_ids"))();
  py::object start = api().resources_pb2.attr(VP_NAME("PostRunnerItemOutputsRequest"))();
  start.attr(VP_NAME("CopyFrom"))(start_template);
  if (task_ids) start.attr(VP_NAME("status")).attr(VP_NAME("internal_details")) = task_ids;
  return start;
}

// Opens the call on the cycle's stub, its request side fed by the send
// queue, and registers it as a live call.
void open_call(const LoopState& loop, Cycle& c, const py::object& metadata) {
  const py::object& self = loop.self;
  c.call = c.stub.attr(VP_NAME("ProcessRunnerItems"))(
      send_iterator(c.state->send_queue), py::arg("metadata") = metadata,
      py::arg("timeout") = module().attr(VP_NAME("REQUEST_STREAM_TOTAL_TIMEOUT")),
      py::arg("wait_for_ready") = false);
  note_call_opened(self, c.stub);
  c.state->receive_grpc_stream = c.call;
  self.attr(VP_NAME("_register_stream"))(c.call);
}

// How long a cycle whose outputs are all queued gives gRPC's sending thread
// to send them and close the request side, and how often it looks meanwhile
// whether the call has ended (then nothing more will be sent).
constexpr std::chrono::milliseconds kSendCloseWait{500};
constexpr std::chrono::milliseconds kSendCloseCheck{20};

// Once the output loop has queued the item's last output and the end
// marker, the polling thread waits (without the GIL) until the send iterator
// has taken the end marker. Otherwise the next cycle would keep the GIL
// while gRPC's sending thread waits for it to send this item's last outputs,
// which makes each item's answer late by up to the interpreter's switch
// interval per message. The wait is bounded: a request side that cannot be
// sent by then is left to go on while the next cycle runs.
void await_request_side_closed(const Cycle& c) {
  SendQueue& queue = *c.state->send_queue;
  if (queue.end_taken()) return;
  const auto deadline = std::chrono::steady_clock::now() + kSendCloseWait;
  for (;;) {
    const bool taken = vp::glue::interruptible_wait(
        [&queue](std::chrono::steady_clock::duration slice) { return queue.wait_end_taken(slice); },
        kSendCloseCheck);
    if (taken || std::chrono::steady_clock::now() >= deadline) return;
    if (truthy(c.call.attr(VP_NAME("done"))())) return;
  }
}

// The work of the first screened message: one item, handed to the adapter
// of its method type, whose outputs the output loop posts.
void serve(const std::shared_ptr<LoopState>& loop, Cycle& c, const py::object& first,
           const py::object& log) {
  const py::object& self = loop->self;
  py::object items = first.attr(VP_NAME("runner_items"));
  if (py::len(items) > 1) {
    vp::glue::raise(PyExc_Exception,
                    std::string("More than one item is not supported currently. Please contact ") +
                        kSupportContact);
  }
  // From here on the thread's log lines carry the API's request id too.
  module().attr(VP_NAME("set_logger_context"))(
      py::arg("req_id") = first.attr(VP_NAME("status")).attr(VP_NAME("req_id")),
      py::arg("orig_req_id") = c.state->orig_req_id);
  c.item = items[py::int_(0)];
  py::object item_id = c.item.attr(VP_NAME("id"));
  // In flight from here to the cycle's end: a stop lets it finish.
  loop->stop->item_taken(call_key(c.call), item_id.cast<std::string>(),
                         PyThread_get_thread_ident());
  set_item_id(item_id);
  py::object method = c.item.attr(VP_NAME("processing_info")).attr(VP_NAME("runner_method_type"));
  py::object messages = VP_ONCE(py::module_::import("itertools").attr(VP_NAME("chain")))(
      py::make_tuple(first), c.peek);
  c.chosen = dispatch(loop, c.item, method, messages);
  const bool debug = c.state->debug;
  if (debug) log.attr(VP_NAME("debug"))("Before stream iterator");
  const double began = debug ? wall_time() : 0.0;
  const bool all_queued =
      output_loop(self, c.item, method, c.chosen.outputs, c.call, c.state->send_queue);
  if (debug) log.attr(VP_NAME("debug"))("Duration of stream iterator %f", wall_time() - began);
  if (all_queued) await_request_side_closed(c);
}

// Takes the first screened message inside the receive wrapper's context and
// serves it; the wrapper is left (stopped) however that ends. A receive side
// that ends without a message ends the cycle quietly.
void receive_and_serve(const std::shared_ptr<LoopState>& loop, Cycle& c, const py::object& log) {
  c.peek = module().attr(VP_NAME("UnbufferedStream"))(receive_iterator(loop, c.state, c.call));
  py::object exit = c.peek.attr(VP_NAME("__exit__"));
  c.peek.attr(VP_NAME("__enter__"))();
  try {
    py::object first = vp::glue::next_value(c.peek);
    if (first) serve(loop, c, first, log);
  } catch (py::error_already_set& e) {
    // An error raised here in C++ has no traceback yet: pass None.
    py::object trace = e.trace() ? py::object(e.trace()) : py::object(py::none());
    exit(e.type(), e.value(), trace);
    throw;
  }
  exit(py::none(), py::none(), py::none());
}

// Everything of the cycle but its final steps.
void run_cycle(const std::shared_ptr<LoopState>& loop, Cycle& c, py::object& start_template,
               const py::object& log) {
  py::object metadata = begin_cycle(*loop, *c.state, log);
  c.stub = loop->self.attr(VP_NAME("stub"));
  if (c.stub.is_none()) {
    // A runner without a stub asks for one, then pauses.
    loop->self.attr(VP_NAME("_update_stub"))();
    pause(loop->self, 1.0);
    return;
  }
  c.state->send_queue->put(stream_start(*loop, start_template));
  open_call(*loop, c, metadata);
  receive_and_serve(loop, c, log);
}

// The final steps, whichever way the cycle ended: the call unregistered, the
// request side closed, the item id cleared, the duration logged, and an
// output iterator stopped early closed (an adapter stopped right after
// handing over a task's first output still holds the task-table lock).
void finish_cycle(LoopState& loop, Cycle& c, const py::object& log) {
  const py::object& self = loop.self;
  if (c.call) {
    self.attr(VP_NAME("_unregister_stream"))(c.call);
    // A call that outlives its cycle is counted before its item is done, so
    // that a stop waiting for both never sees neither.
    note_call_closed(self, c.stub, c.call);
    loop.stop->item_done(call_key(c.call));
  }
  if (c.state->send_queue) c.state->send_queue->put(api().end_of_queue);
  set_item_id(py::none());
  const double loop_st = c.state->loop_st > 0 ? c.state->loop_st : c.began;
  if (c.state->debug) {
    log.attr(VP_NAME("debug"))("Loop iteration: %s for thread %d completed in %f seconds.", loop.c,
                               thread_ident(), wall_time() - loop_st);
  }
  ++loop.c;
  close_if_unfinished(c.chosen.outputs);
  close_if_unfinished(c.chosen.model_iter);
  // The errors hold tracebacks, whose frames may hold this cycle's iterators.
  loop.model_error = py::object();
  loop.raised_into_model = py::object();
}

// One request cycle; returns whether the loop goes on. `start_template` is
// the thread's stream-start request, made by the first cycle that needs it.
bool request_cycle(const std::shared_ptr<LoopState>& loop, py::object& start_template) {
  py::object log = loop->self.attr(VP_NAME("logger"));
  Cycle c;
  Outcome outcome = Outcome::kContinue;
  std::exception_ptr pending;
  try {
    try {
      // C++ failures (pybind11's casts and the like) become Python errors, so
      // that the failure policy sees every error as the host would.
      vp::glue::as_python_errors([&] { run_cycle(loop, c, start_template, log); });
    } catch (py::error_already_set& e) {
      // An error of the policy's own (a C++ one too) ends the thread, but
      // only after the cycle's final steps, like the errors it lets through.
      vp::glue::as_python_errors(
          [&] { outcome = apply_failure_policy(*loop, *c.state, e, c.item, c.stub, c.peek); });
      if (outcome == Outcome::kRaise) throw;
      // Handled: the error (often the cycle's own call) is freed with `e`.
      vp::glue::drop_tracebacks(e.value().ptr());
    }
  } catch (py::error_already_set&) {
    pending = std::current_exception();
  }
  finish_cycle(*loop, c, log);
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
  loop->stop = shared_stop_state(self);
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
