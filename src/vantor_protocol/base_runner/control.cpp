// The control connection: one more ProcessRunnerItems call, under the runner
// id prefixed with "control-", that carries no work and listens for
// cancellations, reopened whenever it ends or fails until the runner stops.
//
// It runs on a daemon thread, which the interpreter may end at exit by
// unwinding its stack without the GIL while it waits in a Python call. So the
// thread body is a plain C function that holds its references in SafeRef and
// calls Python through the C API (see pyglue/safe_ref.h).
#include <pybind11/pybind11.h>

#include <exception>
#include <initializer_list>
#include <memory>
#include <utility>

#include "pyglue/errors.h"
#include "pyglue/functions.h"
#include "pyglue/logging.h"
#include "pyglue/safe_ref.h"
#include "vantor_protocol/base_runner/internal.h"
#include "vantor_protocol/base_runner/send_queue.h"

namespace py = pybind11;

namespace vantor_protocol::base_runner {

namespace {

using vp::glue::SafeRef;
using vp::glue::steal;

// A dict of keyword arguments; null (error pending) if a value is null or the
// dict cannot be built.
SafeRef keywords(std::initializer_list<std::pair<const char*, PyObject*>> items) {
  SafeRef d = steal(PyDict_New());
  if (!d) return d;
  for (const auto& [key, value] : items) {
    if (value == nullptr || PyDict_SetItemString(d.get(), key, value) < 0) return SafeRef();
  }
  return d;
}

// 1 when the runner's stop flag is set, 0 when not, -1 with the error pending.
int stop_flag(PyObject* runner) {
  SafeRef flag = steal(PyObject_GetAttrString(runner, "is_stop"));
  if (!flag) return -1;
  return PyObject_IsTrue(flag.get());
}

// The pause between attempts; ends early once the runner stops.
bool pause_for(PyObject* runner, double seconds) {
  return vp::glue::translate_exceptions([&] { pause(py::handle(runner), seconds); });
}

bool put(const std::shared_ptr<SendQueue>& queue, PyObject* element) {
  return vp::glue::translate_exceptions([&] { queue->put(py::handle(element)); });
}

// What the thread reads of the runner once, when it starts.
struct Identity {
  PyObject* runner = nullptr;  // borrowed from the thread's arguments
  RunnerIdentity fields;
  SafeRef auth_helper, control_runner_id;
};

// 1 with the item id when `message` is a cancellation (exactly one item, in
// status RUNNER_ITEM_CANCELLED), 0 when it is not, -1 with the error pending.
int cancelled_item(PyObject* message, SafeRef& item_id) {
  SafeRef items = steal(PyObject_GetAttrString(message, "runner_items"));
  if (!items) return -1;
  const Py_ssize_t n = PyObject_Length(items.get());
  if (n < 0) return -1;
  if (n != 1) return 0;
  SafeRef item = steal(PySequence_GetItem(items.get(), 0));
  if (!item) return -1;
  SafeRef info = steal(PyObject_GetAttrString(item.get(), "processing_info"));
  SafeRef status = info ? steal(PyObject_GetAttrString(info.get(), "status")) : SafeRef();
  SafeRef code = status ? steal(PyObject_GetAttrString(status.get(), "code")) : SafeRef();
  if (!code) return -1;
  SafeRef cancelled =
      steal(PyObject_GetAttrString(api().status_code_pb2.ptr(), "RUNNER_ITEM_CANCELLED"));
  if (!cancelled) return -1;
  const int same = PyObject_RichCompareBool(code.get(), cancelled.get(), Py_EQ);
  if (same != 1) return same;
  item_id = steal(PyObject_GetAttrString(item.get(), "id"));
  return item_id ? 1 : -1;
}

// Reads the call until it ends: true when it ended without an error, false
// with the error pending.
bool listen(const Identity& id, PyObject* control_stream) {
  if (!vp::glue::log_call(nullptr, "info",
                          "Control connection established, listening for cancellations...")) {
    return false;
  }
  SafeRef it = steal(PyObject_GetIter(control_stream));
  if (!it) return false;
  for (;;) {
    SafeRef message = steal(PyIter_Next(it.get()));
    if (!message) return PyErr_Occurred() == nullptr;
    SafeRef item_id;
    const int cancellation = cancelled_item(message.get(), item_id);
    if (cancellation < 0) return false;
    if (cancellation == 0) continue;
    if (!vp::glue::log_call(nullptr, "info",
                            "Cancellation received on control connection for item_id: %s",
                            {item_id.get()})) {
      return false;
    }
    SafeRef trigger = steal(PyObject_GetAttrString(module().ptr(), "_trigger_abort"));
    if (!trigger) return false;
    SafeRef done =
        steal(PyObject_CallFunctionObjArgs(trigger.get(), id.runner, item_id.get(), nullptr));
    if (!done) return false;
  }
}

enum class Attempt { kNoStub, kEnded, kFailed, kStopped };

// With the error of a failed read pending: whether it is the runner's own
// stop cancelling the call, in which case the error is cleared (and a debug
// line says so); false leaves it pending. -1: another error is pending.
int stopped_by_runner(PyObject* runner, PyObject* control_stream) {
  SafeRef error = vp::glue::take_error();
  const int ours = stop_cancelled(runner, control_stream, error.get());
  if (ours < 0) return -1;
  if (ours == 0) {
    vp::glue::restore_error(std::move(error));
    return 0;
  }
  vp::glue::drop_tracebacks(error.get());
  return vp::glue::log_call(nullptr, "debug",
                            "Control connection cancelled: the runner is stopping.")
             ? 1
             : -1;
}

// One connection attempt; kFailed leaves its error pending. `send_queue` is
// the most recent send queue of the thread.
Attempt attempt(const Identity& id, std::shared_ptr<SendQueue>& send_queue) {
  SafeRef stub = steal(PyObject_GetAttrString(id.runner, "stub"));
  if (!stub) return Attempt::kFailed;
  const int has_stub = PyObject_IsTrue(stub.get());
  if (has_stub < 0) return Attempt::kFailed;
  if (has_stub == 0) return Attempt::kNoStub;

  send_queue = std::make_shared<SendQueue>();
  SafeRef status = make_status("RUNNER_STREAM_START", "Control connection");
  SafeRef request = status
                        ? stream_start_request(id.fields, id.control_runner_id.get(), status.get())
                        : SafeRef();
  if (!request || !put(send_queue, request.get())) return Attempt::kFailed;
  SafeRef requests;
  if (!vp::glue::translate_exceptions(
          [&] { requests = steal(send_iterator(send_queue).release().ptr()); })) {
    return Attempt::kFailed;
  }
  SafeRef req_id = request_id("runner-control-");
  SafeRef metadata = req_id ? call_metadata(req_id.get(), id.auth_helper.get()) : SafeRef();
  if (!metadata) return Attempt::kFailed;
  SafeRef open = steal(PyObject_GetAttrString(stub.get(), "ProcessRunnerItems"));
  SafeRef args = steal(PyTuple_Pack(1, requests.get()));
  if (!open || !args) return Attempt::kFailed;
  SafeRef kwargs =
      keywords({{"metadata", metadata.get()}, {"timeout", Py_None}, {"wait_for_ready", Py_False}});
  if (!kwargs) return Attempt::kFailed;
  SafeRef control_stream = steal(PyObject_Call(open.get(), args.get(), kwargs.get()));
  if (!control_stream) return Attempt::kFailed;

  auto closed = [&] {
    return vp::glue::translate_exceptions(
        [&] { note_call_closed(id.runner, stub.get(), control_stream.get()); });
  };
  if (!vp::glue::translate_exceptions([&] { note_call_opened(id.runner, stub.get()); })) {
    return Attempt::kFailed;
  }
  SafeRef registered =
      steal(PyObject_CallMethod(id.runner, "_register_stream", "O", control_stream.get()));
  if (!registered) {
    SafeRef error = vp::glue::take_error();
    if (!closed()) return Attempt::kFailed;
    vp::glue::restore_error(std::move(error));
    return Attempt::kFailed;
  }

  bool ok = listen(id, control_stream.get());
  bool stopped = false;
  if (!ok) {
    const int ours = stopped_by_runner(id.runner, control_stream.get());
    if (ours < 0) return Attempt::kFailed;
    stopped = ours == 1;
  }
  if (stopped) {
    SafeRef unregistered =
        steal(PyObject_CallMethod(id.runner, "_unregister_stream", "O", control_stream.get()));
    if (!unregistered || !closed()) return Attempt::kFailed;
    return put(send_queue, api().end_of_queue.ptr()) ? Attempt::kStopped : Attempt::kFailed;
  }
  if (ok) {
    // The request side ends with the iterator; the call is then closed.
    ok = put(send_queue, api().end_of_queue.ptr()) &&
         vp::glue::log_call(nullptr, "info", "Control connection stream ended, reconnecting...");
  }
  // Unregistering is guaranteed; an error of its own replaces the pending one.
  SafeRef error = ok ? SafeRef() : vp::glue::take_error();
  SafeRef unregistered =
      steal(PyObject_CallMethod(id.runner, "_unregister_stream", "O", control_stream.get()));
  if (!unregistered || !closed()) return Attempt::kFailed;
  if (!ok) {
    vp::glue::restore_error(std::move(error));
    return Attempt::kFailed;
  }
  return Attempt::kEnded;
}

// The handlers of a failed attempt. Returns false when the error is not an
// ordinary one (it is left pending and ends the thread) or when the handling
// itself fails.
bool handle_failure(const std::shared_ptr<SendQueue>& send_queue, PyObject* runner) {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  SafeRef value = vp::glue::take_error();
  if (send_queue && !put(send_queue, api().end_of_queue.ptr())) return false;
  SafeRef rpc_error = steal(PyObject_GetAttrString(api().grpc.ptr(), "RpcError"));
  if (!rpc_error) return false;
  const int grpc_error = PyObject_IsInstance(value.get(), rpc_error.get());
  if (grpc_error < 0) return false;
  const bool logged =
      grpc_error == 1
          ? vp::glue::log_call(nullptr, "warning",
                               "Control connection gRPC error, reconnecting in 5s...", {},
                               value.get())
          : vp::glue::log_call(nullptr, "error", "Control connection error, reconnecting in 5s...",
                               {}, value.get());
  if (!logged) return false;
  vp::glue::drop_tracebacks(value.get());
  return pause_for(runner, 5.0);
}

PyObject* start_control_connection(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"base_runner", nullptr};
  Identity id;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_start_control_connection",
                                   const_cast<char**>(names), &id.runner)) {
    return nullptr;
  }
  if (!read_identity(id.runner, id.fields)) return nullptr;
  id.auth_helper = steal(PyObject_GetAttrString(id.runner, "auth_helper"));
  if (!id.auth_helper) return nullptr;
  id.control_runner_id = steal(PyUnicode_FromFormat("control-%S", id.fields.runner_id.get()));
  if (!id.control_runner_id) return nullptr;
  if (!vp::glue::log_call(nullptr, "info", "Starting control connection with runner_id: %s",
                          {id.control_runner_id.get()})) {
    return nullptr;
  }

  std::shared_ptr<SendQueue> send_queue;
  for (;;) {
    const int stopped = stop_flag(id.runner);
    if (stopped < 0) return nullptr;
    if (stopped == 1) break;
    switch (attempt(id, send_queue)) {
      case Attempt::kNoStub:
        if (!pause_for(id.runner, 1.0)) return nullptr;
        continue;
      case Attempt::kFailed:
        if (!handle_failure(send_queue, id.runner)) return nullptr;
        break;
      case Attempt::kEnded:
        break;
      case Attempt::kStopped:
        continue;  // the stop flag is set: the loop ends without a pause
    }
    if (!pause_for(id.runner, 1.0)) return nullptr;
  }
  if (!vp::glue::log_call(nullptr, "info", "Control connection stopped")) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef g_start_control_connection_def = {
    "_start_control_connection",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&start_control_connection)),
    METH_VARARGS | METH_KEYWORDS, "_start_control_connection(base_runner)\n--\n\n"};

}  // namespace

void add_control_connection(py::module_& m) {
  m.attr("_start_control_connection") =
      vp::glue::c_function(&g_start_control_connection_def, "vantor_protocol.base_runner");
}

}  // namespace vantor_protocol::base_runner
