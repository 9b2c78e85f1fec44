// The receive side of a request cycle: takes the call's replies without ever
// blocking the polling thread for more than one poll step, screens each by
// its status in a fixed order, and hands on the ones that carry work.
//
// The blocking reads of the call run on the polling thread's waiting pool (a
// one-worker pool, waiting_pool.h), so the polling thread only waits for
// their results, in steps, and can give up when the cycle's budget is spent.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>

#include "pyglue/calls.h"
#include "pyglue/errors.h"
#include "pyglue/iterators.h"
#include "pyglue/names.h"
#include "vantor_protocol/base_runner/internal.h"
#include "vantor_protocol/base_runner/send_queue.h"
#include "vantor_protocol/base_runner/waiting_pool.h"

namespace py = pybind11;

namespace vantor_protocol::base_runner {

using vp::glue::get;

namespace {

// How long a wait gives a read once the budget is spent or the call is no
// longer active.
constexpr double kGraceWaitSeconds = 2.0;

py::str one_decimal(double seconds) { return py::str("{:.1f}").attr(VP_NAME("format"))(seconds); }

struct Receive {
  std::shared_ptr<LoopState> loop;
  std::shared_ptr<CycleState> cycle;
  py::object call;
  // The call's initial metadata once read: gRPC keeps it unchanged for the
  // rest of the call, so later messages take it from here.
  py::object initial_metadata;
  // The request id and span found in it: the same for every message.
  py::object found_req_id, found_span;
  bool started = false;
  double st = 0.0;
  long long w = 0;

  py::object log() const { return loop->self.attr(VP_NAME("logger")); }

  // A debug line, made only when the cycle's logger takes debug lines.
  template <class... Args>
  void debug(Args&&... args) const {
    if (cycle->debug) log().attr(VP_NAME("debug"))(std::forward<Args>(args)...);
  }

  void replace_pool() {
    loop->executor->shutdown();
    loop->executor = std::make_shared<WaitingPool>();
  }

  // The poll loop shared by both waits. Returns the job's result, or throws
  // the job's error, or RequestStreamTimeout once the wait gives up.
  py::object wait_for(WaitJob& future, const char* retry_line, const char* warning,
                      const char* what) {
    double time_elapsed = 0.0;
    for (;;) {
      if (future.wait(loop->per_message_timeout)) return future.result();
      if (future.done()) return future.result();
      time_elapsed = wall_time() - cycle->loop_st;
      const double total =
          py::float_(module().attr(VP_NAME("REQUEST_STREAM_TOTAL_TIMEOUT"))).cast<double>();
      if (time_elapsed < total && truthy(call.attr(VP_NAME("is_active"))())) {
        if (extra_logs()) debug(retry_line, time_elapsed, total);
        continue;
      }
      break;
    }
    if (future.done()) return future.result();
    if (future.wait(kGraceWaitSeconds)) return future.result();
    log().attr(VP_NAME("warning"))(warning, time_elapsed, call.attr(VP_NAME("is_active"))());
    replace_pool();
    vp::glue::raise_instance(module().attr(VP_NAME("RequestStreamTimeout"))(
        py::str("Timed out after ") + one_decimal(time_elapsed) + py::str(" seconds waiting for ") +
        py::str(what) + py::str(" from gRPC stream.")));
  }

  static void cancel_pending(const std::shared_ptr<WaitJob>& future) {
    if (future && !future->done()) future->cancel();
  }

  bool shutdown_error(const py::error_already_set& e) const {
    const std::string text = vp::glue::error_text(e.value());
    return text.find(
               module().attr(VP_NAME("RUNTIME_EXECUTOR_SHUTDOWN_ERROR")).cast<std::string>()) !=
           std::string::npos;
  }

  // _get_next_with_timeout: the next message, or None after a runtime error
  // that is not the executor's shut-down error.
  py::object next_with_timeout() {
    std::shared_ptr<WaitJob> future;
    try {
      future = loop->executor->submit(py::reinterpret_borrow<py::object>(VP_ONCE(
                                          py::module_::import("builtins").attr(VP_NAME("next")))),
                                      call);
      py::object message = wait_for(
          *future,
          "Timed out getting message (elapsed %.1fs/%.1fs). Stream is still active, retrying...",
          "Timed out getting message after %.1fs. Stream active: %s. Server may be slow or "
          "unresponsive.",
          "a message");
      cancel_pending(future);
      return message;
    } catch (py::error_already_set& e) {
      cancel_pending(future);
      py::object grpc = api().grpc;
      if (is_instance(e.value(), grpc.attr(VP_NAME("RpcError")))) {
        if (e.value().attr(VP_NAME("code"))().is(
                grpc.attr(VP_NAME("StatusCode")).attr(VP_NAME("DEADLINE_EXCEEDED")))) {
          replace_pool();
          py::object exc = module().attr(VP_NAME("RequestStreamTimeout"))(
              "Deadline exceeded while waiting for message from gRPC stream.");
          exc.attr(VP_NAME("__cause__")) = e.value();
          vp::glue::raise_instance(exc);
        }
        throw;
      }
      // Only the shut-down pool (the runner or the host is going down) ends
      // the receive side quietly. Any other runtime error goes on and fails
      // the item: ending quietly would let the outputs posted so far pass
      // for the item's complete, successful result.
      if (e.matches(PyExc_RuntimeError) && shutdown_error(e)) {
        debug(
            "RuntimeError getting next message: %s. This may happen if the executor or "
            "stream is closed.",
            e.value());
      }
      throw;
    }
  }

  // check_for_metadata: the request id and the tracing span of the call.
  // It runs only after a message has arrived, when gRPC already holds the
  // call's initial metadata, so the read cannot block: it is made here on
  // the polling thread rather than through the waiting pool, and only for
  // the call's first message.
  std::pair<py::object, py::object> metadata() {
    if (found_req_id) {
      debug("Got RPC initial metadata: req_id=%s, span=%s", found_req_id, found_span);
      return {found_req_id, found_span};
    }
    py::object req_id = py::none();
    py::object span = py::none();
    py::object md = initial_metadata;
    try {
      if (!md) md = call.attr(VP_NAME("initial_metadata"))();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_RuntimeError)) throw;
      if (shutdown_error(e)) {
        debug(
            "RuntimeError getting initial metadata: %s. This may happen if the executor or "
            "stream is closed.",
            e.value());
      }
      return {req_id, span};
    }
    if (!md.is_none()) initial_metadata = md;
    if (!md.is_none() && py::len(md) > 0) {
      py::object req_key = module().attr(VP_NAME("REQ_ID_METADATA_KEY"));
      py::object span_key = module().attr(VP_NAME("TRACING_METADATA_KEY"));
      for (py::handle pair : md) {
        py::object key = pair[py::int_(0)];
        if (key.equal(req_key)) req_id = pair[py::int_(1)];
        if (key.equal(span_key)) span = pair[py::int_(1)];
      }
    }
    if (!req_id.is_none()) {
      found_req_id = req_id;
      found_span = span;
    } else {
      req_id = py::str("unset-rpc-") +
               VP_ONCE(py::module_::import("uuid").attr(VP_NAME("uuid4")))().attr(VP_NAME("hex"));
    }
    debug("Got RPC initial metadata: req_id=%s, span=%s", req_id, span);
    return {req_id, span};
  }

  // After an aborted or a cancelled item: read what is left of the call on
  // this thread, without the pool, so that the call ends.
  void drain_call(const char* line) {
    debug(line);
    drain(log(), call, "Exception while draining request stream");
  }

  // One turn: take and screen one message. Returns the value to hand on, or
  // an empty object when the iteration ends (the generator returning).
  py::object turn() {
    py::object message = next_with_timeout();
    if (message.is_none()) {
      debug("No response");
      call.attr(VP_NAME("cancel"))();
      return py::object();
    }
    note_api_reached(loop->self);
    const double now = wall_time();
    const double duration_for_message = now - st;
    st = now;
    py::object limit = get(module(), VP_NAME("TIME_BETWEEN_STREAM_REQUESTS"));
    if (w > 0 && py::float_(duration_for_message) > limit) {
      log().attr(VP_NAME("error"))(
          "Time between messages is too long after first message: %f. Stopping the "
          "receive_iterator.",
          duration_for_message);
      vp::glue::raise_instance(module().attr(VP_NAME("RequestStreamUserTooSlow"))(
          py::str("Timeout waiting for runner item after ") + py::str(limit) +
          py::str(" seconds. This could indicate the user is sending a request stream too "
                  "slowly between chunks.")));
    }
    auto [req_id, span] = metadata();
    py::object status = get(message, VP_NAME("status"));
    if (!req_id.is_none()) {
      if (!truthy(get(status, VP_NAME("req_id")))) status.attr(VP_NAME("req_id")) = req_id;
      vp::glue::call_kw(get(module(), VP_NAME("set_logger_context")), {},
                        VP_ONCE(py::make_tuple(VP_NAME("req_id"), VP_NAME("orig_req_id"))),
                        {req_id, cycle->orig_req_id});
    }
    debug("receive_iterator loop %d", w);
    if (extra_logs()) {
      debug("Got multi_runner_item_response: %s", redacted(message));
    }
    return screen(message, status);
  }

  py::object screen(const py::object& message, const py::object& status) {
    py::object code = get(status, VP_NAME("code"));
    py::object items = get(message, VP_NAME("runner_items"));
    const size_t count = py::len(items);
    py::object first, item_id;
    if (count > 0) {
      first = vp::glue::checked(PySequence_GetItem(items.ptr(), 0));
      item_id = get(first, VP_NAME("id"));
      if (truthy(item_id) && recently_aborted(item_id)) {
        debug(py::str("Item ") + py::str(item_id) +
              py::str(" found in recently aborted IDs, cancelling request stream"));
        drain_call("Draining remaining request items after abort detection");
        return py::object();
      }
    }
    if (code.equal(VP_ONCE(status_code("RUNNER_NEEDS_RETRY")))) {
      debug("Signalled to retry. Starting a new request...");
      call.attr(VP_NAME("cancel"))();
      return py::object();
    }
    if (count == 1) {
      py::object item_code =
          get(get(get(first, VP_NAME("processing_info")), VP_NAME("status")), VP_NAME("code"));
      if (item_code.equal(VP_ONCE(status_code("RUNNER_ITEM_CANCELLED")))) {
        debug("Request was cancelled by user, stopping work. Starting a new request...");
        if (truthy(item_id)) trigger_abort(loop->self, item_id);
        drain_call("Draining remaining request items after cancellation");
        return py::object();
      }
    }
    if (code.equal(VP_ONCE(status_code("RUNNER_STREAM_END")))) {
      debug("Signalled the end of request from the client. Breaking out of loop...");
      return api().end_of_queue;
    }
    if (code.equal(VP_ONCE(status_code("CONN_DOES_NOT_EXIST")))) {
      log().attr(VP_NAME("info"))(
          "Runner got a CONN_DOES_NOT_EXIST status: %s. Waiting for pod to terminate...", status);
      call.attr(VP_NAME("cancel"))();
      // Ends early when the runner stops.
      pause(loop->self,
            py::float_(module().attr(VP_NAME("TIME_TO_WAIT_FOR_DELETION"))).cast<double>());
      return py::object();
    }
    if (!code.equal(VP_ONCE(status_code("SUCCESS")))) {
      log().attr(VP_NAME("error"))(
          "Runner got work that didn't have a SUCCESS or RUNNER_STREAM_END status but instead: "
          "%s. Backing off then starting a new request...",
          status);
      call.attr(VP_NAME("cancel"))();
      pause(loop->self, py::float_(module().attr(VP_NAME("TIME_BEFORE_RETRY"))).cast<double>());
      return py::object();
    }
    if (count == 0) {
      log().attr(VP_NAME("error"))("No work to do. Waiting then starting a new request...");
      call.attr(VP_NAME("cancel"))();
      return py::object();
    }
    return message;
  }

  // What a pull after a handed-on value does first: a call that no longer
  // runs ends the receive side, with its request side. Returns whether
  // the iteration goes on.
  bool resume() {
    ++w;
    if (!truthy(
            vp::glue::checked(PyObject_CallMethodNoArgs(call.ptr(), VP_NAME("running").ptr())))) {
      log().attr(VP_NAME("error"))(
          "GRPC Stream is not running, stopping the receive_iterator. Starting a new request...");
      cycle->send_queue->put(api().end_of_queue);
      pause(loop->self, py::float_(module().attr(VP_NAME("TIME_BEFORE_RETRY"))).cast<double>());
      return false;
    }
    return true;
  }

  py::object next() {
    try {
      try {
        if (!started) {
          started = true;
          st = wall_time();
          w = 0;
        } else if (!resume()) {
          return py::object();
        }
        return turn();
      } catch (py::error_already_set& e) {
        if (e.matches(PyExc_StopIteration)) {
          debug("gRPC stream finished cleanly. Exiting receive_iterator.");
          return py::object();
        }
        if (is_instance(e.value(), module().attr(VP_NAME("RequestStreamTimeout")))) {
          log().attr(VP_NAME("error"))(
              "Receive stream timed out waiting for next message. Forcing retry.");
          call.attr(VP_NAME("cancel"))();
          throw;
        }
        if (e.matches(PyExc_RuntimeError) && shutdown_error(e)) {
          debug(
              "Receive stream executor was shutdown. This can happen during graceful shutdown. "
              "Exiting receive_iterator.");
          return py::object();
        }
        throw;
      }
    } catch (py::error_already_set& e) {
      if (is_instance(e.value(), module().attr(VP_NAME("RequestStreamUserTooSlow")))) throw;
      if (is_instance(e.value(), api().grpc.attr(VP_NAME("RpcError")))) {
        if (cancelled_by_stop(loop->self, call, e.value())) {
          // The runner's own stop cancelled the call: no error of any kind.
          debug(
              "The call was cancelled in receive_iterator: the runner "
              "is stopping.");
        } else {
          log().attr(VP_NAME("exception"))("gRPC error in receive_iterator",
                                           py::arg("exc_info") = vp::glue::value_with_traceback(e));
        }
        throw;
      }
      if (e.matches(PyExc_Exception)) {
        log().attr(VP_NAME("exception"))("Exception in receive_iterator",
                                         py::arg("exc_info") = vp::glue::value_with_traceback(e));
      }
      throw;
    }
  }
};

}  // namespace

py::object receive_iterator(const std::shared_ptr<LoopState>& loop,
                            const std::shared_ptr<CycleState>& cycle, py::object call) {
  auto state = std::make_shared<Receive>();
  state->loop = loop;
  state->cycle = cycle;
  state->call = std::move(call);
  vp::glue::IteratorSteps steps;
  steps.next = [state]() { return state->next(); };
  return vp::glue::make_iterator(std::move(steps));
}

}  // namespace vantor_protocol::base_runner
