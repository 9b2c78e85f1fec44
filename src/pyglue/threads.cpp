#include "pyglue/threads.h"

#include "pyglue/calls.h"
#include "pyglue/objects.h"

namespace vp::glue {

namespace {

// threading.Thread(target=target, name=name, args=args, daemon=daemon), or
// null with the error pending. `args` may be null (no arguments).
PyObject* new_thread(PyObject* target, const char* name, bool daemon, PyObject* args) {
  try {
    SafeRef thread_type = VP_GETATTR(capi::import("threading").get(), "Thread");
    SafeRef name_arg = name != nullptr ? capi::str(name) : capi::none();
    // Thread unpacks `args` when it runs, so a null becomes an empty tuple; None would fail there.
    SafeRef no_args = capi::tuple({});
    return capi::call(thread_type.get(), {},
                      {{"target", target},
                       {"name", name_arg.get()},
                       {"args", args != nullptr ? args : no_args.get()},
                       {"daemon", daemon ? Py_True : Py_False}})
        .release();
  } catch (const PyErrorSet&) {
    // Catches PyErrorSet alone, so a forced unwind of the thread passes on through; the error
    // stays pending for the caller's checked().
    return nullptr;
  }
}

// The calls into Python below run under exit_safe: pybind11 code on daemon
// threads (a task's stop) calls them.

// Whether `thread` (None allowed) is alive: 1 or 0, -1 with the error pending.
int alive_state(PyObject* thread) {
  if (thread == Py_None) return 0;
  SafeRef alive =
      exit_safe([&] { return steal(PyObject_CallMethod(thread, "is_alive", nullptr)); });
  // PyObject_IsTrue can itself return -1 with an error pending, which fits this function's own
  // result.
  return alive ? PyObject_IsTrue(alive.get()) : -1;
}

// Whether `thread` is the calling thread: 1 or 0, -1 with the error pending.
int current_state(PyObject* thread) {
  SafeRef threading = steal(PyImport_ImportModule("threading"));
  if (!threading) return -1;
  SafeRef current = exit_safe(
      [&] { return steal(PyObject_CallMethod(threading.get(), "current_thread", nullptr)); });
  if (!current) return -1;
  return current.get() == thread ? 1 : 0;
}

// join_unless_current(); -1 with the error pending.
int join_alive_other(PyObject* thread, PyObject* timeout) {
  const int is_alive = alive_state(thread);
  // Covers None, a finished thread and one not started yet, on which join() would raise
  // RuntimeError; -1 is passed on.
  if (is_alive <= 0) return is_alive;
  const int is_current = current_state(thread);
  // The calling thread gives 0 without a wait, since join() on itself raises RuntimeError.
  if (is_current != 0) return is_current < 0 ? -1 : 0;
  SafeRef joined =
      exit_safe([&] { return steal(PyObject_CallMethod(thread, "join", "O", timeout)); });
  // join() returns None after a timeout too, so 0 does not mean that the thread has ended;
  // is_alive tells.
  return joined ? 0 : -1;
}

}  // namespace

py::object make_thread(py::object target, const char* name, bool daemon, py::tuple args) {
  return checked(new_thread(target.ptr(), name, daemon, args.ptr()));
}

py::object start_thread(py::object target, const char* name, bool daemon, py::tuple args) {
  py::object thread = make_thread(std::move(target), name, daemon, std::move(args));
  thread.attr("start")();
  return thread;
}

SafeRef capi::make_thread(PyObject* target, const char* name, bool daemon) {
  return capi::checked(new_thread(target, name, daemon, nullptr));
}

bool is_alive(const py::handle& thread) {
  const int state = alive_state(thread.ptr());
  if (state < 0) throw py::error_already_set();
  return state == 1;
}

bool is_current_thread(const py::handle& thread) {
  const int state = current_state(thread.ptr());
  if (state < 0) throw py::error_already_set();
  return state == 1;
}

bool capi::is_alive(PyObject* thread) { return capi::check(alive_state(thread)) == 1; }

void join_unless_current(const py::handle& thread, const py::handle& timeout) {
  if (join_alive_other(thread.ptr(), timeout.ptr()) < 0) throw py::error_already_set();
}

void capi::join_unless_current(PyObject* thread, PyObject* timeout) {
  if (join_alive_other(thread, timeout) < 0) throw PyErrorSet{};
}

void leave_out_of_exit_joins(const py::handle& pool) {
  // concurrent.futures keeps every pool's workers in _threads_queues (a weak
  // mapping), which its exit hook joins one by one; a pool keeps its own in
  // _threads.
  py::object module = py::module_::import("concurrent.futures.thread");
  py::object listed = py::getattr(module, "_threads_queues", py::none());
  py::object workers = py::getattr(pool, "_threads", py::none());
  if (listed.is_none() || workers.is_none()) return;
  for (py::handle worker : py::list(workers)) {
    call_method(listed, "pop", py::make_tuple(worker, py::none()));
  }
}

void run_before_thread_joins(py::object hook) {
  py::object threading = py::module_::import("threading");
  py::object register_hook = py::getattr(threading, "_register_atexit", py::none());
  if (register_hook.is_none()) {
    py::module_::import("atexit").attr("register")(hook);
    return;
  }
  // Registering does not run the hook, so a RuntimeError caught here comes from the registration,
  // not from the hook's own code.
  try {
    register_hook(hook);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;  // already shutting down
  }
}

}  // namespace vp::glue
