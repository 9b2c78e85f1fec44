// Process-wide cancellation: the item-id context, the abort callback, the
// recently aborted ids and the abort executor. Shared by every runner of the
// process.
#include <pybind11/pybind11.h>

#include <string>

#include "vantor_protocol/base_runner/internal.h"

namespace py = pybind11;

namespace vantor_protocol::base_runner {

namespace {

constexpr int kRecentlyAbortedLimit = 1000;
constexpr const char* kTaskPrefix = "task-";

bool truthy(const py::handle& value) {
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool starts_with_task(const py::handle& item_id) {
  if (!py::isinstance<py::str>(item_id)) return false;
  return item_id.attr("startswith")(kTaskPrefix).cast<bool>();
}

py::object thread_lock() { return py::module_::import("threading").attr("Lock")(); }

void default_abort_callback(py::object item_id) {
  logger().attr("info")("Item %s was cancelled, but abort callback not implemented for this model",
                        item_id);
}

py::object get_item_id() {
  return global("_item_id_context").attr("get")();
}

void register_item_abort_callback(py::object callback) {
  PyLockGuard guard(global("_abort_callback_lock"));
  module().attr("_abort_callback") = callback;
}

void shutdown_abort_executor() {
  PyLockGuard guard(global("_abort_executor_lock"));
  py::object executor = global("_abort_executor");
  if (executor.is_none()) return;
  executor.attr("shutdown")(py::arg("wait") = false);
  module().attr("_abort_executor") = py::none();
}

py::object get_abort_executor() {
  PyLockGuard guard(global("_abort_executor_lock"));
  if (global("_abort_executor").is_none()) {
    module().attr("_abort_executor") = global("ThreadPoolExecutor")(
        py::arg("max_workers") = 4, py::arg("thread_name_prefix") = "abort-");
  }
  return global("_abort_executor");
}

// The abort job: stop a matching auto-annotation task, then call the callback
// that was registered when the abort was triggered.
void run_abort(const py::object& runner, const py::object& callback, const py::object& item_id) {
  py::object log = logger();
  try {
    if (starts_with_task(item_id)) {
      py::object task_id = global("extract_task_id_from_runner_item_id")(item_id);
      PyLockGuard guard(runner.attr("auto_annotation_tasks_lock"));
      py::dict tasks = runner.attr("auto_annotation_tasks");
      if (tasks.contains(task_id)) {
        py::object task = tasks[task_id];
        py::object task_item_id = task.attr("item_id");
        if (task_item_id.equal(item_id)) {
          log.attr("info")("Stopping auto-annotation task '%s'", task_id);
          tasks.attr("pop")(task_id);
          task.attr("stop")(py::arg("wait") = false);
        } else {
          log.attr("warning")(
              "Ignoring request to stop auto-annotation task with ID '%s' because cancellation "
              "item_id %s does not match current task item_id %s.",
              task_id, item_id, task_item_id);
        }
      }
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log.attr("warning")("Stopping auto-annotation task raised exception for item_id %s", item_id,
                        py::arg("exc_info") = e.value());
  }
  if (!truthy(callback)) return;
  try {
    callback(item_id);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log.attr("warning")("Abort callback raised exception for item_id %s", item_id,
                        py::arg("exc_info") = e.value());
  }
}

void trigger(py::object base_runner, py::object item_id) {
  py::object callback;
  {
    PyLockGuard guard(global("_abort_callback_lock"));
    callback = global("_abort_callback");
  }
  if (item_id.is_none() || !truthy(item_id)) return;
  if (!truthy(callback) && !starts_with_task(item_id)) return;
  {
    PyLockGuard guard(global("_recently_aborted_lock"));
    py::object ids = global("_recently_aborted_ids");
    py::object id_set = global("_recently_aborted_ids_set");
    if (id_set.contains(item_id)) {
      logger().attr("debug")("Skipping duplicate abort for item_id %s", item_id);
      return;
    }
    if (py::len(ids) == py::int_(ids.attr("maxlen")).cast<size_t>()) {
      id_set.attr("discard")(ids[py::int_(0)]);
    }
    ids.attr("append")(item_id);
    id_set.attr("add")(item_id);
  }
  logger().attr("info")("Abort item id '%s'", item_id);
  py::object job = py::cpp_function(
      [base_runner, callback, item_id]() { run_abort(base_runner, callback, item_id); },
      py::name("_run_abort"));
  // A submit that fails (the executor shut down meanwhile, or the host
  // exiting) would leave the id recorded with no abort ever run, so a
  // repeated cancellation would be skipped as a duplicate: forget the id.
  try {
    get_abort_executor().attr("submit")(job);
  } catch (py::error_already_set&) {
    PyLockGuard guard(global("_recently_aborted_lock"));
    py::object ids = global("_recently_aborted_ids");
    py::object id_set = global("_recently_aborted_ids_set");
    if (id_set.contains(item_id)) {
      id_set.attr("discard")(item_id);
      ids.attr("remove")(item_id);
    }
    throw;
  }
}

}  // namespace

void trigger_abort(py::object runner, py::object item_id) {
  global("_trigger_abort")(runner, item_id);
}

bool recently_aborted(const py::handle& item_id) {
  PyLockGuard guard(global("_recently_aborted_lock"));
  return global("_recently_aborted_ids_set").contains(item_id);
}

void set_item_id(py::handle item_id) { global("_item_id_context").attr("set")(item_id); }

void add_cancellation_state(py::module_& m, int phase) {
  if (phase == 1) {
    m.attr("_item_id_context") = py::module_::import("contextvars")
                                     .attr("ContextVar")("item_id", py::arg("default") = py::none());
    py::object fallback = py::cpp_function(&default_abort_callback,
                                           py::name("_default_abort_callback"), py::arg("item_id"));
    m.attr("_default_abort_callback") = fallback;
    m.attr("_abort_callback") = fallback;
    m.attr("_abort_callback_lock") = thread_lock();
    m.attr("_abort_executor") = py::none();
    m.attr("_abort_executor_lock") = thread_lock();
    return;
  }
  m.attr("_recently_aborted_ids") = py::module_::import("collections")
                                        .attr("deque")(py::arg("maxlen") = kRecentlyAbortedLimit);
  m.attr("_recently_aborted_ids_set") = py::set();
  m.attr("_recently_aborted_lock") = thread_lock();
  m.attr("get_item_id") = py::cpp_function(&get_item_id, py::name("get_item_id"));
  m.attr("register_item_abort_callback") = py::cpp_function(
      &register_item_abort_callback, py::name("register_item_abort_callback"),
      py::arg("callback"));
  m.attr("shutdown_abort_executor") =
      py::cpp_function(&shutdown_abort_executor, py::name("shutdown_abort_executor"));
  m.attr("_get_abort_executor") = py::cpp_function(&get_abort_executor, py::name("_get_abort_executor"));
  m.attr("_trigger_abort") = py::cpp_function(&trigger, py::name("_trigger_abort"),
                                              py::arg("base_runner"), py::arg("item_id"));
}

}  // namespace vantor_protocol::base_runner
