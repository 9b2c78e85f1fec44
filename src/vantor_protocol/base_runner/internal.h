// What the parts of the runner module (vantor_protocol.base_runner) share.
//
// The module is one Python module whose C++ is spread over the files of this
// folder, one per concern:
//   runner_class     BaseRunner: the class, its construction, the subclass
//                    contract, __getattr__ and __str__ (the checks of its
//                    arguments without Python: construction_core)
//   module_state     the module object, the API modules, stop-aware pauses,
//                    the running-start() count, draining
//   connection       the stub and its replacement, the live calls, closing
//                    replaced channels
//   lifecycle        start() and the polling pool
//   stopping         stop() and force_stop(): the items in flight, the grace
//                    period, the exit-time stop (its state: stop_state_core)
//   process_cleanup  the Linux process clean-up mode
//   signal_backstop  the runner's stop on SIGTERM when the main thread cannot
//                    run it (the C-level part: signal_backstop_core)
//   cycle            the polling loop of one thread and its request cycles
//   receive          the receive side of a cycle: reads, screening, limits
//   waiting_pool     the one-worker pool the receive side reads on (.h)
//   send_queue       the request side of a cycle's call (.h)
//   requests         the requests the runner sends, request ids, metadata
//   adapters         predict, generate and stream: how an item reaches the
//                    model
//   chunking         splitting items with more inputs than the batch limit
//   semaphore        MultiAcquireSemaphore (its logic: *_core)
//   output_loop      posting one item's outputs, watching for aborts
//   truncation       shrinking oversized unary outputs (arithmetic: *_core)
//   failure_policy   what becomes of an error that ended a cycle (the
//                    model's own errors told apart by in_model, below)
//   cancellation     the item-id context, the abort callback and executor
//   control          the control connection
//   redact           credentials masked in logged messages
// base_runner.cpp loads the module and builds its names. docs/threads.md
// describes the threads these parts start and the locks they take.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <string>

#include "pyglue/durations.h"
#include "pyglue/locks.h"
#include "pyglue/names.h"
#include "pyglue/objects.h"
#include "pyglue/safe_ref.h"
#include "vantor_protocol/base_runner/stop_state_core.h"

namespace vantor_protocol::base_runner {

namespace py = pybind11;
using vp::glue::is_instance;
using vp::glue::PyLockGuard;
using vp::glue::truthy;
using vp::glue::wall_time;

// ---- Module-level state -------------------------------------------------

// The runner module object, valid once its load has begun. Module-level names
// (settings, constants imported from the constants module, the cancellation
// state) are looked up on it when used, so a host or a test that changes one
// is honoured.
py::module_& module();
// Called by the module's load once the API modules are bound.
struct Api;
void set_module(py::module_& m, const Api& loaded);
inline py::object global(const py::handle& name) { return module().attr(name); }
inline py::object global(const char* name) {
  return global(py::handle(vp::glue::cached_name(name)));
}
inline bool global_flag(const char* name) { return global(name).cast<bool>(); }
// EXTRA_LOGS, read at each use (a host may switch it while the runner runs).
inline bool extra_logs() { return global(VP_NAME("EXTRA_LOGS")).cast<bool>(); }

// The API message modules, looked up when the module loads.
struct Api {
  py::object resources_pb2;
  py::object service_pb2;
  py::object status_code_pb2;
  py::object status_pb2;
  py::object grpc;
  py::object end_of_queue;        // the constants module's END_OF_QUEUE
  py::object runner_item_output;  // resources_pb2.RunnerItemOutput
};
const Api& api();

// A status code of status_code_pb2 by name ("SUCCESS", ...).
py::object status_code(const char* name);

// The client library's shared logger (the module-level `logger`).
py::object logger();

// Pauses `seconds` with the GIL released; wakes early, returning false, once
// the runner's stop flag is set by stop() or force_stop(). Signal handlers run
// during the pause on the main thread. Returns true after a full pause.
bool pause(const py::handle& runner, double seconds);

// Wakes every pause() so that stopped runners end their pauses at once.
void notify_stop();

// Marks a running start() for as long as it lives. At interpreter exit the
// stop run by threading's exit hooks waits (bounded) for every start() to
// return: a start() on a daemon thread would otherwise still be inside this
// module's C++ frames when the interpreter ends daemon threads, and those
// frames cannot be unwound safely then.
class StartScope {
 public:
  StartScope();
  ~StartScope();
  StartScope(const StartScope&) = delete;
  StartScope& operator=(const StartScope&) = delete;
};
// Waits, with the GIL released, until no start() runs or `seconds` passed.
void wait_for_starts_to_end(double seconds);

// ---- Small helpers of every part ------------------------------------------

// Takes and discards what is left of an iterable (an output sequence, or a
// call's replies); an ordinary error ends the drain with a debug line
// `error_line` carrying its traceback.
void drain(const py::object& log, const py::object& iterable, const char* error_line);

// ---- One polling thread and one request cycle ---------------------------

struct SendQueue;
class WaitingPool;

// Per polling thread, kept across its cycles.
struct LoopState {
  py::object self;          // the runner
  bool is_primary = false;  // is_primary_thread
  double per_message_timeout = 3.0;
  std::shared_ptr<WaitingPool> executor;  // the waiting pool; the receive side may replace it
  long long c = 0;                        // cycle counter
  std::shared_ptr<StopState> stop;        // the runner's stop state
  // The error last raised out of the model's code in this cycle (its
  // operations, and the sequences they return), and the one the runner's own
  // request iterator last raised into a stream model: the failure policy
  // tells the model's errors from the runner's by them. Reset every cycle.
  py::object model_error, raised_into_model;
};

// Runs `body`, a call into the model's code; an error it raises is recorded
// as the model's (unless it is the one the runner raised into the model)
// and goes on.
template <class Body>
decltype(auto) in_model(LoopState& loop, Body&& body) {
  try {
    return body();
  } catch (py::error_already_set& e) {
    py::object value = e.value();
    if (!loop.raised_into_model || !value.is(loop.raised_into_model)) loop.model_error = value;
    throw;
  }
}

// Raises the TypeError of a model operation `operation` ("runner_item_predict")
// that gave `value` where a RunnerItemOutput (or, with `sequence`, an
// iterable of them) was expected; `verb` is "returned" or "yielded".
[[noreturn]] void raise_not_an_output(const char* operation, const char* verb,
                                      const py::handle& value, bool sequence);
// Whether `value` is a RunnerItemOutput.
bool is_output(const py::handle& value);
// Pulls the next value of a model's output sequence (an empty object at its
// end), as model code, checking that it is a RunnerItemOutput.
py::object next_output(LoopState& loop, const py::handle& sequence, const char* operation);
// iter(result) of a model operation that must return a sequence, as model
// code, with a clear error when it is not one.
py::object model_sequence(LoopState& loop, const py::object& result, const char* operation);

// Per request cycle.
struct CycleState {
  double loop_st = 0.0;  // wall-clock start of the cycle
  // Whether the runner's logger takes debug lines, asked once per cycle: a
  // debug line that would be dropped is not made (its arguments cost more
  // than the logger's own check).
  bool debug = true;
  py::object orig_req_id;  // "runner-<32 hex>"[-p]
  std::shared_ptr<SendQueue> send_queue;
  py::object receive_grpc_stream;  // the call, once opened
};

// The receive side over one call: an iterator of screened
// MultiRunnerItemResponse messages (and END_OF_QUEUE). It reads
// `loop->executor` at each use and replaces it when a wait gives up.
// The pool itself is waiting_pool.h's.
py::object receive_iterator(const std::shared_ptr<LoopState>& loop,
                            const std::shared_ptr<CycleState>& cycle, py::object call);

// ---- Work-item adapters and chunking ------------------------------------

py::object single_item_iterator(py::object messages);
// The same as the request iterator of a stream model: the errors it raises
// into the model are recorded in `loop` as the runner's own.
py::object single_item_iterator(const std::shared_ptr<LoopState>& loop, py::object messages);
// The outputs of a stream model's sequence, checked, then END_OF_QUEUE.
py::object stream_outputs(const std::shared_ptr<LoopState>& loop, py::object model_sequence);
py::object predict_iterator(const std::shared_ptr<LoopState>& loop, py::object messages);
py::object generate_iterator(const std::shared_ptr<LoopState>& loop, py::object messages);

// Module-level functions process_chunked_request and safe_copy_field.
py::object process_chunked_request(py::object req, py::object max_batch_inputs, py::object func);
// The same sequence over a C++ function: what the adapters use, so that an
// item does not make a Python function object of its own.
using ChunkFunction = std::function<py::object(const py::object&)>;
py::object chunked_request(py::object req, py::object max_batch_inputs, ChunkFunction func);
void safe_copy_field(py::object target_msg, py::object field_desc, py::object field_value);

// ---- Cancellation --------------------------------------------------------

// _trigger_abort(base_runner, item_id).
void trigger_abort(py::object runner, py::object item_id);
// Whether the id is among the recently aborted ids (under their lock).
bool recently_aborted(const py::handle& item_id);
// Sets the item-id context variable (None clears it).
void set_item_id(py::handle item_id);

// ---- BaseRunner methods, by file ---------------------------------------

// runner_class.cpp: removes the tasks of `task_ids` from the task table
// `tasks`, whose lock the caller holds, and with `stop_them` stops each
// without waiting, as a finished task that a new one replaces is stopped
// (an error of that stop is logged). A finished task would otherwise be kept
// until its task id came back, and by a stopped runner, which its exit hook
// keeps, for ever.
void drop_tasks(const py::dict& tasks, const py::list& task_ids, bool stop_them);

// connection.cpp
void update_stub(py::object self, py::object current_active_stub);
void register_stream(py::object self, py::object stream);
void unregister_stream(py::object self, py::object stream);
// A call was opened on `stub` / the call opened on `stub` has ended: a
// replaced channel is closed once no live call uses it.
// Both may run on the control connection's daemon thread (pyglue/safe_ref.h).
void note_call_opened(py::handle self, py::handle stub);
// `call` is kept until its RPC is done.
void note_call_closed(py::handle self, py::handle stub, py::handle call);

// lifecycle.cpp
void run_init_process(py::object self);
void start(py::object self);
void long_poll_loop(py::object self);
py::object suppress_logging_io_error();

// signal_backstop.cpp
// start(), on the main thread: `before` is the SIGTERM handler before the
// process clean-up mode was set up. When it was this runner's stop, the
// backstop runs the handler installed now for the signals the main thread
// does not get to.
void install_sigterm_backstop(py::object& self, const py::object& before);

// stopping.cpp
void stop(py::object self, py::object signum, py::object frame);
void force_stop(py::object self, py::object signum, py::object frame);
// Reads VANTOR_STOP_GRACE_PERIOD_SEC into `stop_grace_period_sec` and makes
// the runner's stop state; construction, before anything is registered.
void make_stop_state(py::object& self);
// The runner's stop state (made on first use for a runner whose
// construction did not get that far).
StopState& stop_state(py::handle runner);
std::shared_ptr<StopState> shared_stop_state(py::handle runner);
// A concurrent.futures.Future completed when the runner's stop gives up on
// the items in flight.
py::object abandoned_future(py::handle runner);
// A live call as the stop state knows it.
StopState::Key call_key(py::handle call);
// Whether `error`, raised by `call`, is the runner's own stop cancelling it:
// a CANCELLED gRPC error of a call the runner cancelled, while it stops.
bool cancelled_by_stop(const py::handle& runner, const py::handle& call, const py::handle& error);
// The same through the C API, for the control connection's daemon thread:
// 1 or 0, or -1 with the error pending.
int stop_cancelled(PyObject* runner, PyObject* call, PyObject* error);
// The exit-time hook: stop_at_exit(bound_stop).
py::handle stop_at_exit_function();
// connection.cpp: the API's address could not be reached (a call ended
// UNAVAILABLE), or a call got a reply again; each logs a line of its own
// once per change.
void note_api_unreachable(const py::handle& runner, const py::handle& error);
void note_api_reached(const py::handle& runner);
// process_cleanup.cpp: the Linux process clean-up mode of _run_init_process.
void run_linux_process_cleanup(py::object self);

// cycle.cpp: _long_poll_loop.<locals>._single_thread_loop
void single_thread_loop(py::object self, bool is_primary_thread);

// output_loop.cpp: posts the outputs of one item on the cycle's send queue.
// Returns whether it queued the end marker (the item's outputs all went).
bool output_loop(const py::object& self, const py::object& item, const py::object& method,
                 const py::object& outputs, const py::object& call,
                 const std::shared_ptr<SendQueue>& send_queue);

// failure_policy.cpp: the text of a gRPC error's details(), read as
// pyglue/errors.h reads an error's text (the error's own text when it has no
// details() or that raises).
py::str grpc_details(const py::handle& error);
// What becomes of an error that ended a request cycle.
enum class Outcome { kContinue, kReturn, kRaise };
Outcome apply_failure_policy(LoopState& loop, CycleState& cycle, py::error_already_set& error,
                             const py::object& item, const py::object& stub,
                             const py::object& peek_iterator);

// ---- Requests and call metadata (requests.cpp) ---------------------------
//
// C API only, with SafeRef: the control connection builds its requests on its
// daemon thread (pyglue/safe_ref.h). What fails returns an empty SafeRef (or
// false) with the error pending.

// The runner's identity as its requests carry it.
struct RunnerIdentity {
  vp::glue::SafeRef runner_id, runner_replica_id, user_app_id, nodepool_id, compute_cluster_id;
};
// Reads it from the runner, in the order of the fields above.
bool read_identity(PyObject* runner, RunnerIdentity& id);

// Status(code=status_code_pb2.<code>, description=description).
vp::glue::SafeRef make_status(const char* code, const char* description);

// A stream-start request: the identity, under `runner_id` (the runner's own,
// or the control connection's), with the replica id, and `status`. No item
// id, no outputs.
vp::glue::SafeRef stream_start_request(const RunnerIdentity& id, PyObject* runner_id,
                                       PyObject* status);

// The requests that post one item's outputs (and its failure output): the
// identity without the replica id, the item id and one status, and for each
// request the one output it carries.
class OutputRequests {
 public:
  bool init(PyObject* runner, PyObject* item_id, PyObject* status);
  vp::glue::SafeRef make(PyObject* output) const;

 private:
  vp::glue::SafeRef type_, fields_;
};

// A fresh request id: `prefix`, the 32 lower-case hexadecimal digits of a
// random version-4 UUID, then `suffix`.
vp::glue::SafeRef request_id(const char* prefix, const char* suffix = "");

// The call metadata: (REQ_ID_METADATA_REQUEST_KEY, request_id), then the
// first pair of the client's authentication metadata, if any.
vp::glue::SafeRef call_metadata(PyObject* request_id, PyObject* auth_helper);

// redact.cpp: a copy of a message fit for a log line: every
// `authorization_value` in it, however deep, is masked.
py::object redacted(const py::handle& message);

// The support contact named by errors that ask the user to get in touch.
inline constexpr const char* kSupportContact = "support@vantor.com";

// ---- Module set-up hooks, called in order by base_runner.cpp ------------
//
// The module's names are made in a fixed order; the chunking functions come
// between the two halves of the cancellation state.

// _item_id_context, the abort callback (_default_abort_callback,
// _abort_callback, _abort_callback_lock) and _abort_executor with its lock.
void add_abort_callback_state(py::module_& m);
void add_chunking_functions(py::module_& m);  // safe_copy_field, process_chunked_request
// The recently aborted ids with their set and lock, then get_item_id,
// register_item_abort_callback, shutdown_abort_executor,
// _get_abort_executor and _trigger_abort.
void add_aborted_ids_and_functions(py::module_& m);
void add_control_connection(py::module_& m);  // _start_control_connection
py::object make_semaphore_class();            // MultiAcquireSemaphore

// BaseRunner._truncate_runner_item_output(result) -> (result, was_truncated).
py::object truncate_runner_item_output(py::object self, py::object result);
py::object make_runner_class();  // BaseRunner

}  // namespace vantor_protocol::base_runner
