// Process-wide cancellation: the item-id context, the abort callback, the
// recently aborted ids and the abort executor. Shared by every runner of the
// process.
#include <pybind11/pybind11.h>

#include <string>

#include "pyglue/classes.h"
#include "pyglue/functions.h"
#include "pyglue/locks.h"
#include "pyglue/logging.h"
#include "pyglue/safe_ref.h"
#include "vantor_protocol/auto_annotation_task_core.h"
#include "vantor_protocol/base_runner/internal.h"

namespace py = pybind11;

namespace vantor_protocol::base_runner {

namespace {

constexpr const char* kModule = "vantor_protocol.base_runner";
constexpr int kRecentlyAbortedLimit = 1000;

// 1 when the id is text beginning with "task-" (an auto-annotation task's
// item), 0 when not, -1 with the error pending.
int task_id_prefix(PyObject* item_id) {
  namespace task = vantor_protocol::auto_annotation_task;
  if (!PyUnicode_Check(item_id)) return 0;
  vp::glue::SafeRef prefix = vp::glue::steal(PyUnicode_FromStringAndSize(
      task::kTaskItemPrefix.data(), static_cast<Py_ssize_t>(task::kTaskItemPrefix.size())));
  if (!prefix) return -1;
  const Py_ssize_t r = PyUnicode_Tailmatch(item_id, prefix.get(), 0, PY_SSIZE_T_MAX, -1);
  return r < 0 ? -1 : static_cast<int>(r);
}

void default_abort_callback(py::object item_id) {
  logger().attr(VP_NAME("info"))(
      "Item %s was cancelled, but abort callback not implemented for this model", item_id);
}

py::object get_item_id() { return global(VP_NAME("_item_id_context")).attr(VP_NAME("get"))(); }

void register_item_abort_callback(py::object callback) {
  PyLockGuard guard(global(VP_NAME("_abort_callback_lock")));
  module().attr(VP_NAME("_abort_callback")) = callback;
}

void shutdown_abort_executor() {
  PyLockGuard guard(global(VP_NAME("_abort_executor_lock")));
  py::object executor = global(VP_NAME("_abort_executor"));
  if (executor.is_none()) return;
  executor.attr(VP_NAME("shutdown"))(py::arg("wait") = false);
  module().attr(VP_NAME("_abort_executor")) = py::none();
}

// The abort job: stop a matching auto-annotation task, then call the callback
// that was registered when the abort was triggered.
void run_abort(const py::object& runner, const py::object& callback, const py::object& item_id) {
  py::object log = logger();
  try {
    const int is_task = task_id_prefix(item_id.ptr());
    if (is_task < 0) throw py::error_already_set();
    if (is_task == 1) {
      py::object task_id = global(VP_NAME("extract_task_id_from_runner_item_id"))(item_id);
      PyLockGuard guard(runner.attr(VP_NAME("auto_annotation_tasks_lock")));
      py::dict tasks = runner.attr(VP_NAME("auto_annotation_tasks"));
      if (tasks.contains(task_id)) {
        py::object task = tasks[task_id];
        py::object task_item_id = task.attr(VP_NAME("item_id"));
        if (task_item_id.equal(item_id)) {
          log.attr(VP_NAME("info"))("Stopping auto-annotation task '%s'", task_id);
          tasks.attr(VP_NAME("pop"))(task_id);
          task.attr(VP_NAME("stop"))(py::arg("wait") = false);
        } else {
          log.attr(VP_NAME("warning"))(
              "Ignoring request to stop auto-annotation task with ID '%s' because cancellation "
              "item_id %s does not match current task item_id %s.",
              task_id, item_id, task_item_id);
        }
      }
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log.attr(VP_NAME("warning"))("Stopping auto-annotation task raised exception for item_id %s",
                                 item_id, py::arg("exc_info") = e.value());
  }
  if (!truthy(callback)) return;
  try {
    callback(item_id);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log.attr(VP_NAME("warning"))("Abort callback raised exception for item_id %s", item_id,
                                 py::arg("exc_info") = e.value());
  }
}

// _get_abort_executor and _trigger_abort also run on the control
// connection's daemon thread: they are plain C functions that hold their
// references in SafeRef (pyglue/safe_ref.h).
using vp::glue::SafeRef;
using vp::glue::steal;

// The abort job's function, made once: run_abort(runner, callback, item_id).
py::handle g_run_abort;

SafeRef module_attr(const char* name) {
  return steal(PyObject_GetAttr(module().ptr(), vp::glue::cached_name(name)));
}

// One of the module's locks, by name.
vp::glue::HeldLock module_lock(const char* name) { return vp::glue::HeldLock(module_attr(name)); }

// New reference to the executor, made on first use; null with the error
// pending.
PyObject* abort_executor() {
  vp::glue::HeldLock guard = module_lock("_abort_executor_lock");
  if (!guard.acquire()) return nullptr;
  SafeRef executor = module_attr("_abort_executor");
  if (!executor) return nullptr;
  if (executor.get() == Py_None) {
    SafeRef type = module_attr("ThreadPoolExecutor");
    SafeRef no_args = steal(PyTuple_New(0));
    SafeRef kwargs =
        steal(Py_BuildValue("{s:i,s:s}", "max_workers", 4, "thread_name_prefix", "abort-"));
    if (!type || !no_args || !kwargs) return nullptr;
    SafeRef made = steal(PyObject_Call(type.get(), no_args.get(), kwargs.get()));
    if (!made || PyObject_SetAttrString(module().ptr(), "_abort_executor", made.get()) < 0) {
      return nullptr;
    }
    executor = module_attr("_abort_executor");
  }
  if (!guard.release()) return nullptr;
  return executor.release();
}

PyObject* get_abort_executor(PyObject*, PyObject*) { return abort_executor(); }

// Forgets an id whose abort job could not be queued (under its lock).
bool forget(PyObject* item_id) {
  vp::glue::HeldLock guard = module_lock("_recently_aborted_lock");
  if (!guard.acquire()) return false;
  SafeRef ids = module_attr("_recently_aborted_ids");
  SafeRef id_set = module_attr("_recently_aborted_ids_set");
  if (!ids || !id_set) return false;
  const int present = PySequence_Contains(id_set.get(), item_id);
  if (present < 0) return false;
  if (present == 1) {
    SafeRef a = steal(PyObject_CallMethod(id_set.get(), "discard", "O", item_id));
    SafeRef b = a ? steal(PyObject_CallMethod(ids.get(), "remove", "O", item_id)) : SafeRef();
    if (!b) return false;
  }
  return guard.release();
}

// The abort callback as registered now, under its lock; empty with the
// error pending.
SafeRef callback_now() {
  vp::glue::HeldLock guard = module_lock("_abort_callback_lock");
  if (!guard.acquire()) return SafeRef();
  SafeRef callback = module_attr("_abort_callback");
  if (!callback || !guard.release()) return SafeRef();
  return callback;
}

// Whether an abort of the id would act: 1 when it would, 0 when nothing acts
// on it (an empty id; no callback and no task id), -1 with the error pending.
int acts_on(PyObject* item_id, PyObject* callback) {
  if (item_id == Py_None) return 0;
  const int has_id = PyObject_IsTrue(item_id);
  if (has_id <= 0) return has_id;
  const int has_callback = PyObject_IsTrue(callback);
  if (has_callback != 0) return has_callback;
  return task_id_prefix(item_id);
}

// Records the id among the recently aborted ones (the oldest goes when the
// deque is full): 1 when recorded, 0 when it was there already, -1 with the
// error pending.
int record(PyObject* item_id) {
  vp::glue::HeldLock guard = module_lock("_recently_aborted_lock");
  if (!guard.acquire()) return -1;
  SafeRef ids = module_attr("_recently_aborted_ids");
  SafeRef id_set = module_attr("_recently_aborted_ids_set");
  if (!ids || !id_set) return -1;
  const int present = PySequence_Contains(id_set.get(), item_id);
  if (present < 0) return -1;
  if (present == 1) {
    if (!vp::glue::log_call(nullptr, "debug", "Skipping duplicate abort for item_id %s", {item_id}))
      return -1;
    return guard.release() ? 0 : -1;
  }
  SafeRef maxlen = steal(PyObject_GetAttrString(ids.get(), "maxlen"));
  if (!maxlen) return -1;
  const Py_ssize_t held = PyObject_Length(ids.get());
  if (held < 0) return -1;
  if (maxlen.get() != Py_None) {
    const Py_ssize_t limit = PyLong_AsSsize_t(maxlen.get());
    if (limit == -1 && PyErr_Occurred()) return -1;
    if (held == limit && held > 0) {
      SafeRef evicted = steal(PySequence_GetItem(ids.get(), 0));
      SafeRef done = evicted
                         ? steal(PyObject_CallMethod(id_set.get(), "discard", "O", evicted.get()))
                         : SafeRef();
      if (!done) return -1;
    }
  }
  SafeRef appended = steal(PyObject_CallMethod(ids.get(), "append", "O", item_id));
  SafeRef added =
      appended ? steal(PyObject_CallMethod(id_set.get(), "add", "O", item_id)) : SafeRef();
  if (!added || !guard.release()) return -1;
  return 1;
}

// Queues the abort job on the executor; false with the error pending. A
// submit that fails (the executor shut down meanwhile, or the host exiting)
// would leave the id recorded with no abort ever run, so that a repeated
// cancellation would be skipped as a duplicate: the id is forgotten then.
bool queue_job(PyObject* runner, PyObject* callback, PyObject* item_id) {
  SafeRef partial = steal(PyImport_ImportModule("functools"));
  SafeRef make = partial ? steal(PyObject_GetAttrString(partial.get(), "partial")) : SafeRef();
  SafeRef job = make ? steal(PyObject_CallFunctionObjArgs(make.get(), g_run_abort.ptr(), runner,
                                                          callback, item_id, nullptr))
                     : SafeRef();
  if (!job) return false;
  SafeRef executor = steal(abort_executor());
  SafeRef future =
      executor ? steal(PyObject_CallMethod(executor.get(), "submit", "O", job.get())) : SafeRef();
  if (future) return true;
  SafeRef error = vp::glue::take_error();
  if (!forget(item_id)) PyErr_WriteUnraisable(item_id);
  vp::glue::restore_error(std::move(error));
  return false;
}

// _trigger_abort(base_runner, item_id): records the id once and queues its
// abort job with the abort callback registered at this moment.
PyObject* trigger(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"base_runner", "item_id", nullptr};
  PyObject* base_runner = nullptr;
  PyObject* item_id = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:_trigger_abort", const_cast<char**>(names),
                                   &base_runner, &item_id)) {
    return nullptr;
  }
  SafeRef callback = callback_now();
  if (!callback) return nullptr;
  const int acts = acts_on(item_id, callback.get());
  if (acts <= 0) return acts < 0 ? nullptr : Py_NewRef(Py_None);
  const int recorded = record(item_id);
  if (recorded <= 0) return recorded < 0 ? nullptr : Py_NewRef(Py_None);
  if (!vp::glue::log_call(nullptr, "info", "Abort item id '%s'", {item_id}) ||
      !queue_job(base_runner, callback.get(), item_id)) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef g_get_abort_executor_def = {"_get_abort_executor", &get_abort_executor, METH_NOARGS,
                                        "_get_abort_executor()\n--\n\n"};
PyMethodDef g_trigger_def = {
    "_trigger_abort", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&trigger)),
    METH_VARARGS | METH_KEYWORDS, "_trigger_abort(base_runner, item_id)\n--\n\n"};

}  // namespace

void trigger_abort(py::object runner, py::object item_id) {
  global(VP_NAME("_trigger_abort"))(runner, item_id);
}

bool recently_aborted(const py::handle& item_id) {
  PyLockGuard guard(global(VP_NAME("_recently_aborted_lock")));
  const int present =
      PySequence_Contains(global(VP_NAME("_recently_aborted_ids_set")).ptr(), item_id.ptr());
  if (present < 0) throw py::error_already_set();
  return present == 1;
}

void set_item_id(py::handle item_id) {
  global(VP_NAME("_item_id_context")).attr(VP_NAME("set"))(item_id);
}

void add_abort_callback_state(py::module_& m) {
  m.attr(VP_NAME("_item_id_context")) =
      py::module_::import("contextvars")
          .attr(VP_NAME("ContextVar"))("item_id", py::arg("default") = py::none());
  py::object fallback = vp::glue::function(kModule, "_default_abort_callback",
                                           &default_abort_callback, py::arg("item_id"));
  m.attr(VP_NAME("_default_abort_callback")) = fallback;
  m.attr(VP_NAME("_abort_callback")) = fallback;
  m.attr(VP_NAME("_abort_callback_lock")) = vp::glue::new_lock();
  m.attr(VP_NAME("_abort_executor")) = py::none();
  m.attr(VP_NAME("_abort_executor_lock")) = vp::glue::new_lock();
}

void add_aborted_ids_and_functions(py::module_& m) {
  m.attr(VP_NAME("_recently_aborted_ids")) =
      py::module_::import("collections")
          .attr(VP_NAME("deque"))(py::arg("maxlen") = kRecentlyAbortedLimit);
  m.attr(VP_NAME("_recently_aborted_ids_set")) = py::set();
  m.attr(VP_NAME("_recently_aborted_lock")) = vp::glue::new_lock();
  m.attr(VP_NAME("get_item_id")) = vp::glue::function(kModule, "get_item_id", &get_item_id);
  m.attr(VP_NAME("register_item_abort_callback")) = vp::glue::function(
      kModule, "register_item_abort_callback", &register_item_abort_callback, py::arg("callback"));
  m.attr(VP_NAME("shutdown_abort_executor")) =
      vp::glue::function(kModule, "shutdown_abort_executor", &shutdown_abort_executor);
  m.attr(VP_NAME("_get_abort_executor")) = vp::glue::c_function(&g_get_abort_executor_def, kModule);
  m.attr(VP_NAME("_trigger_abort")) = vp::glue::c_function(&g_trigger_def, kModule);
  if (!g_run_abort) {
    // The abort job runs on the executor's own (not daemon) threads.
    g_run_abort = vp::glue::leak(
        py::cpp_function([](py::object runner, py::object callback,
                            py::object item_id) { run_abort(runner, callback, item_id); },
                         py::name("_run_abort")));
  }
}

}  // namespace vantor_protocol::base_runner
