// Connection management: the shared stub and its replacement, the set of
// live calls, and closing replaced channels once no live call uses them.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "pyglue/errors.h"
#include "pyglue/functions.h"
#include "pyglue/hidden.h"
#include "pyglue/logging.h"
#include "pyglue/names.h"
#include "pyglue/safe_ref.h"
#include "vantor_protocol/base_runner/internal.h"

namespace py = pybind11;

namespace vantor_protocol::base_runner {

namespace {

// Per runner: how many live calls each stub carries, and the stubs that were
// replaced but whose channels still carry calls. Kept on the runner as
// `_channel_tracker`; guarded by the GIL (every access holds it).
struct ChannelTracker {
  struct Entry {
    py::object stub;
    py::object channel;
    long live_calls = 0;
    bool retired = false;
  };
  std::vector<Entry> entries;
  py::set lingering;  // ended cycles' calls whose RPCs are still in progress

  Entry* find(const py::handle& stub) {
    for (Entry& e : entries) {
      if (e.stub.is(stub)) return &e;
    }
    return nullptr;
  }
};

// The tracker is also used by the done-callback of a call that outlived its
// cycle, which gRPC runs on a daemon thread of its own: what that path runs
// calls Python through the C API, holds its references in SafeRef and makes
// the calls that may run Python code through exit_safe (pyglue/safe_ref.h).
using vp::glue::exit_safe;
using vp::glue::SafeRef;

ChannelTracker& tracker(py::handle self) {
  vp::glue::register_once(
      [](py::module_& scope) { py::class_<ChannelTracker>(scope, "ChannelTracker"); });
  SafeRef d = SafeRef::steal(PyObject_GetAttr(self.ptr(), VP_NAME("__dict__").ptr()));
  if (!d) throw py::error_already_set();
  py::handle key = VP_NAME("_channel_tracker");
  PyObject* found = PyDict_GetItemWithError(d.get(), key.ptr());  // borrowed
  if (found == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object made = py::cast(ChannelTracker{});
    if (PyDict_SetItem(d.get(), key.ptr(), made.ptr()) != 0) throw py::error_already_set();
    return made.cast<ChannelTracker&>();  // the dict keeps it alive
  }
  return py::handle(found).cast<ChannelTracker&>();
}

void close_channel(PyObject* channel) {
  if (channel == Py_None || PyObject_HasAttr(channel, VP_NAME("close").ptr()) == 0) return;
  SafeRef closed = SafeRef::steal(
      exit_safe([&] { return PyObject_CallMethodNoArgs(channel, VP_NAME("close").ptr()); }));
  if (closed) return;
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  SafeRef error = vp::glue::take_error();
  if (!exit_safe([&] {
        return vp::glue::log_call(nullptr, "debug", "Closing a replaced gRPC channel failed: %s",
                                  {error.get()});
      })) {
    throw py::error_already_set();
  }
}

// Removes retired entries without live calls, closing their channels.
void sweep(ChannelTracker& t) {
  std::vector<SafeRef> to_close;
  for (auto it = t.entries.begin(); it != t.entries.end();) {
    if (it->retired && it->live_calls <= 0) {
      to_close.push_back(SafeRef::steal(it->channel.release().ptr()));
      it = t.entries.erase(it);
    } else {
      ++it;
    }
  }
  for (const SafeRef& channel : to_close) close_channel(channel.get());
}

void install(py::object& self, const py::object& stub, const py::object& channel) {
  ChannelTracker& t = tracker(self);
  py::object old = self.attr(VP_NAME("stub"));
  if (!old.is_none()) {
    if (ChannelTracker::Entry* e = t.find(old)) {
      e->retired = true;
    } else {
      t.entries.push_back({old, self.attr(VP_NAME("channel")), 0, true});
    }
  }
  self.attr(VP_NAME("stub")) = stub;
  self.attr(VP_NAME("channel")) = channel;
  if (t.find(stub) == nullptr) t.entries.push_back({stub, channel, 0, false});
  sweep(t);
}

bool is_pair(const py::handle& result) {
  return (py::isinstance<py::tuple>(result) || py::isinstance<py::list>(result)) &&
         py::len(result) == 2;
}

// What a lingering call's done-callback does: forget the call, count it off
// its stub and close replaced channels that no call uses any more.
void call_finished(py::handle self, py::handle stub) {
  ChannelTracker& t = tracker(self);
  if (ChannelTracker::Entry* e = t.find(stub)) --e->live_calls;
  sweep(t);
}

// _on_call_done(runner, stub, call): the done-callback of a call that
// outlived its cycle.
PyObject* on_call_done(PyObject*, PyObject* args) {
  PyObject *runner = nullptr, *stub = nullptr, *call = nullptr;
  if (!PyArg_UnpackTuple(args, "_on_call_done", 3, 3, &runner, &stub, &call)) return nullptr;
  const bool done = vp::glue::translate_exceptions([&] {
    if (PySet_Discard(tracker(runner).lingering.ptr(), call) < 0) throw py::error_already_set();
    call_finished(runner, stub);
    stop_state(runner).lingering_call_done();
  });
  if (!done) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef g_on_call_done_def = {"_on_call_done", &on_call_done, METH_VARARGS, nullptr};

}  // namespace

void note_call_opened(py::handle self, py::handle stub) {
  ChannelTracker& t = tracker(self);
  ChannelTracker::Entry* e = t.find(stub);
  if (e == nullptr) {
    SafeRef current = SafeRef::steal(PyObject_GetAttr(self.ptr(), VP_NAME("stub").ptr()));
    if (!current) throw py::error_already_set();
    t.entries.push_back(
        {py::reinterpret_borrow<py::object>(stub), py::none(), 0, current.get() != stub.ptr()});
    e = &t.entries.back();
  }
  ++e->live_calls;
}

void note_call_closed(py::handle self, py::handle stub, py::handle call) {
  // A call object that is dropped while its RPC is still in progress cancels
  // the RPC, and with it whatever of the request side gRPC has not sent yet
  // (the item's last outputs). So a cycle that has ended keeps its call
  // until the RPC is done, without waiting for it.
  int lingers = 0;
  if (call) {
    SafeRef done = SafeRef::steal(
        exit_safe([&] { return PyObject_CallMethodNoArgs(call.ptr(), VP_NAME("done").ptr()); }));
    if (!done) throw py::error_already_set();
    lingers = PyObject_IsTrue(done.get()) == 0 &&
              PyObject_HasAttr(call.ptr(), VP_NAME("add_done_callback").ptr()) == 1;
  }
  if (!lingers) {
    call_finished(self, stub);
    return;
  }
  ChannelTracker& t = tracker(self);
  if (PySet_Add(t.lingering.ptr(), call.ptr()) < 0) throw py::error_already_set();
  // A stop waits for it too: its last requests may still be on their way.
  stop_state(self).call_lingers();
  // One function for every call, bound to this runner and stub: making a
  // function object per cycle would cost more than the rest of this step.
  py::handle on_done = VP_ONCE(vp::glue::c_function(&g_on_call_done_def, "vantor_protocol"));
  py::handle partial = VP_ONCE(py::module_::import("functools").attr(VP_NAME("partial")));
  SafeRef callback = SafeRef::steal(
      PyObject_CallFunctionObjArgs(partial.ptr(), on_done.ptr(), self.ptr(), stub.ptr(), nullptr));
  SafeRef added = callback ? SafeRef::steal(exit_safe([&] {
    return PyObject_CallMethodOneArg(call.ptr(), VP_NAME("add_done_callback").ptr(),
                                     callback.get());
  }))
                           : SafeRef();
  if (!added) {
    stop_state(self).lingering_call_done();
    throw py::error_already_set();
  }
}

void update_stub(py::object self, py::object current_active_stub) {
  auto replaced_meanwhile = [&] {
    return !current_active_stub.is_none() &&
           !py::object(self.attr(VP_NAME("stub"))).is(current_active_stub);
  };
  if (replaced_meanwhile()) return;
  PyLockGuard guard(self.attr(VP_NAME("_stub_update_lock")));
  if (replaced_meanwhile()) return;

  py::object executor;
  py::object future;
  try {
    executor = module().attr(VP_NAME("ThreadPoolExecutor"))(py::arg("max_workers") = 1);
    future = executor.attr(VP_NAME("submit"))(
        self.attr(VP_NAME("auth_helper")).attr(VP_NAME("get_stub_and_channel")));
    py::object result = future.attr(VP_NAME("result"))(
        py::arg("timeout") = module().attr(VP_NAME("GRPC_STREAM_READ_MESSAGE_TIMEOUT")));
    if (!is_pair(result)) {
      PyErr_Format(PyExc_ValueError, "get_stub_and_channel() must return (stub, channel), got %R",
                   result.ptr());
      throw py::error_already_set();
    }
    py::object stub = result[py::int_(0)];
    py::object channel = result[py::int_(1)];
    install(self, stub, channel);
    {
      PyLockGuard errors(self.attr(VP_NAME("_error_lock")));
      self.attr(VP_NAME("_conn_error_count")) = 0;
      self.attr(VP_NAME("_last_successful_conn_time")) = wall_time();
    }
    logger().attr(VP_NAME("info"))("Successfully created new gRPC channel.");
    executor.attr(VP_NAME("shutdown"))();
  } catch (py::error_already_set& e) {
    py::object timeout_types =
        py::make_tuple(py::module_::import("concurrent.futures").attr(VP_NAME("TimeoutError")),
                       py::module_::import("builtins").attr(VP_NAME("TimeoutError")));
    if (PyErr_GivenExceptionMatches(e.type().ptr(), timeout_types.ptr())) {
      if (executor && !executor.is_none())
        executor.attr(VP_NAME("shutdown"))(py::arg("wait") = false);
      // The abandoned creation may still finish: close what it makes.
      if (future && !future.is_none()) {
        future.attr(VP_NAME("add_done_callback"))(py::cpp_function([](py::object f) {
          if (f.attr(VP_NAME("cancelled"))().cast<bool>() ||
              !f.attr(VP_NAME("exception"))().is_none())
            return;
          py::object late = f.attr(VP_NAME("result"))();
          if (is_pair(late)) close_channel(py::object(late[py::int_(1)]).ptr());
        }));
      }
      logger().attr(VP_NAME("warning"))("Timed out creating new gRPC channel after %d seconds.",
                                        module().attr(VP_NAME("GRPC_STREAM_READ_MESSAGE_TIMEOUT")));
      return;
    }
    if (!e.matches(PyExc_Exception)) throw;  // an interrupt goes on to the caller
    if (executor && !executor.is_none())
      executor.attr(VP_NAME("shutdown"))(py::arg("wait") = false);
    const std::string shutdown_text =
        module().attr(VP_NAME("RUNTIME_EXECUTOR_SHUTDOWN_ERROR")).cast<std::string>();
    if (vp::glue::traceback_text(vp::glue::value_with_traceback(e)).find(shutdown_text) !=
        std::string::npos) {
      vp::glue::log_exception(e.value(),
                              "Failed to create new gRPC channel due to interpreter shutdown");
      self.attr(VP_NAME("is_stop")) = true;
      notify_stop();
    } else {
      vp::glue::log_exception(e.value(), "Failed to create new gRPC channel");
    }
  }
}

void note_api_unreachable(const py::handle& runner, const py::handle& error) {
  py::str details = grpc_details(error);
  {
    PyLockGuard guard(runner.attr(VP_NAME("_error_lock")));
    if (truthy(py::getattr(runner, "_api_unreachable", py::bool_(false)))) return;
    runner.attr(VP_NAME("_api_unreachable")) = true;
  }
  logger().attr(VP_NAME("warning"))("Cannot reach the API at %s (%s). Retrying until it answers.",
                                    runner.attr(VP_NAME("base")), details);
}

void note_api_reached(const py::handle& runner) {
  // Read without the lock first: this runs for every message received.
  SafeRef flag = SafeRef::steal(PyObject_GetAttr(runner.ptr(), VP_NAME("_api_unreachable").ptr()));
  if (!flag) {
    PyErr_Clear();
    return;
  }
  if (PyObject_IsTrue(flag.get()) != 1) return;
  {
    PyLockGuard guard(runner.attr(VP_NAME("_error_lock")));
    if (!truthy(runner.attr(VP_NAME("_api_unreachable")))) return;
    runner.attr(VP_NAME("_api_unreachable")) = false;
  }
  logger().attr(VP_NAME("info"))("The API at %s answers again.", runner.attr(VP_NAME("base")));
}

void register_stream(py::object self, py::object stream) {
  {
    PyLockGuard guard(self.attr(VP_NAME("_active_streams_lock")));
    self.attr(VP_NAME("_active_streams")).attr(VP_NAME("add"))(stream);
  }
  // stop() sets the stop flag before it takes its snapshot of the live calls
  // under the same lock. So a call added after that snapshot finds the flag
  // set here, and is cancelled now: otherwise its owner (a polling thread, or
  // the control connection, whose call has no deadline) would stay on it
  // until the platform ends it.
  if (truthy(self.attr(VP_NAME("is_stop")))) stream.attr(VP_NAME("cancel"))();
}

void unregister_stream(py::object self, py::object stream) {
  PyLockGuard guard(self.attr(VP_NAME("_active_streams_lock")));
  self.attr(VP_NAME("_active_streams")).attr(VP_NAME("discard"))(stream);
}

}  // namespace vantor_protocol::base_runner
