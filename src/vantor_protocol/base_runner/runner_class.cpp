// BaseRunner: the class, its construction and configuration, the subclass
// contract, the attribute fallback and the text form.
#include <pybind11/pybind11.h>

#include <string>

#include "pyglue/classes.h"
#include "pyglue/errors.h"
#include "pyglue/functions.h"
#include "pyglue/gil.h"
#include "pyglue/names.h"
#include "pyglue/settings.h"
#include "pyglue/threads.h"
#include "vantor_protocol/base_runner/internal.h"

namespace py = pybind11;

namespace vantor_protocol::base_runner {

namespace {

constexpr const char* kModule = "vantor_protocol.base_runner";
constexpr const char* kNoUserId =
    "Set VANTOR_USER_ID as environment variables or pass user_id as input arguments";
constexpr const char* kDefaultBaseUrl = "https://api.vantor.com";
// How long the exit-time stop waits for a start() (typically on a daemon
// thread) to return before the interpreter goes on finalising.
constexpr double kExitWaitForStartSeconds = 10.0;

// The user id: the argument when it is truthy, else VANTOR_USER_ID; without
// either, the runner cannot be constructed.
py::object resolve_user_id(const py::object& user_id) {
  py::object uid = user_id;
  if (!truthy(uid)) {
    auto env = vp::glue::getenv("VANTOR_USER_ID");
    uid = env ? py::object(*env) : py::object(py::str(""));
  }
  if (!truthy(uid)) vp::glue::raise(global("UserError"), kNoUserId);
  return uid;
}

// The runner's identity and its description: the extra keyword arguments
// with "id" set to the runner id, as a Runner message.
void set_identity(py::object& self, const py::object& runner_id, const py::object& nodepool_id,
                  const py::object& compute_cluster_id, const py::object& uid,
                  const py::kwargs& kwargs) {
  self.attr("runner_id") = runner_id;
  self.attr("nodepool_id") = nodepool_id;
  self.attr("compute_cluster_id") = compute_cluster_id;
  self.attr("user_id") = uid;
  self.attr("logger") = global("logger");
  py::dict description;
  for (auto item : kwargs) description[item.first] = item.second;
  description["id"] = runner_id;
  self.attr("kwargs") = description;
  self.attr("runner_info") = api().resources_pb2.attr("Runner")(**description);
}

// The batch limit: the text of VANTOR_MAX_BATCH_SIZE when set, else
// num_parallel_polls; a truthy value is converted to an int, and only a
// positive limit can be served.
void configure_batch_limit(py::object& self, const py::object& num_parallel_polls) {
  auto setting = vp::glue::getenv("VANTOR_MAX_BATCH_SIZE");
  py::object raw = setting ? py::object(*setting) : num_parallel_polls;
  self.attr("max_batch_inputs") = raw;
  if (!truthy(raw)) return;  // no batch limit, no semaphore
  py::int_ limit = vp::glue::to_int(raw);
  if (limit.cast<long long>() < 1) {
    // A semaphore without permits would hold every predict and generate item
    // with inputs for ever.
    const std::string source = setting ? "VANTOR_MAX_BATCH_SIZE" : "num_parallel_polls";
    PyErr_Format(PyExc_ValueError,
                 "The batch limit must be a positive number of inputs, but %s gives %R "
                 "(set VANTOR_MAX_BATCH_SIZE to 1 or more, or to an empty value for no limit).",
                 source.c_str(), raw.ptr());
    throw py::error_already_set();
  }
  self.attr("max_batch_inputs") = limit;
  self.attr("input_semaphore") = global("MultiAcquireSemaphore")(limit);
}

// The task table, the connection-error bookkeeping and the live calls, each
// with its lock.
void set_bookkeeping(py::object& self) {
  self.attr("auto_annotation_tasks_lock") = vp::glue::new_lock();
  self.attr("auto_annotation_tasks") = py::dict();
  auto interval = vp::glue::getenv("MAX_CONN_ERROR_INTERVAL_SEC");
  self.attr("max_conn_error_interval_sec") =
      vp::glue::to_int(interval ? py::object(*interval) : global("MAX_CONN_ERROR_INTERVAL_SEC"));
  self.attr("_last_successful_conn_time") = wall_time();
  self.attr("_conn_error_count") = 0;
  self.attr("_error_lock") = vp::glue::new_lock();
  self.attr("_active_streams") = py::set();
  self.attr("_active_streams_lock") = vp::glue::new_lock();
}

// The replica id: VANTOR_RUNNER_REPLICA_ID when set (even empty), else a
// fresh UUID's hexadecimal digits (drawn in either case).
void set_replica_id(py::object& self) {
  py::object fresh = py::module_::import("uuid").attr("uuid4")().attr("hex");
  auto replica = vp::glue::getenv("VANTOR_RUNNER_REPLICA_ID");
  self.attr("runner_replica_id") = replica ? py::object(*replica) : fresh;
}

// The health flags start lowered, on the handler class itself.
void reset_health_flags() {
  py::object handler = global("HealthProbeRequestHandler");
  handler.attr("is_alive") = false;
  handler.attr("is_ready") = false;
  handler.attr("is_startup") = false;
}

// The runner's stop runs on SIGTERM (when constructed on the main thread)
// and at interpreter exit.
void register_stops(py::object& self) {
  py::object bound_stop = self.attr("stop");
  if (vp::glue::on_main_thread()) {
    py::module_ signal = py::module_::import("signal");
    signal.attr("signal")(signal.attr("SIGTERM"), bound_stop);
  }
  py::module_::import("atexit").attr("register")(bound_stop);
  // At exit the host joins its non-daemon threads (the polling pool among
  // them) before it runs atexit handlers, so a stop registered only there
  // would never run while polling threads live: the process would hang.
  // functools.partial keeps the bound stop visible as the hook's args.
  py::handle stop_at_exit = VP_ONCE(py::cpp_function(
      [](py::object stop_runner) {
        stop_runner();
        wait_for_starts_to_end(kExitWaitForStartSeconds);
      },
      py::name("stop_at_exit")));
  vp::glue::run_before_thread_joins(
      py::module_::import("functools").attr("partial")(stop_at_exit, bound_stop));
}

// Construction, step by step; each step runs only if the ones before it
// succeeded, so that a bad argument or setting registers nothing.
void runner_init(py::object self, py::object runner_id, py::object nodepool_id,
                 py::object compute_cluster_id, py::object user_id,
                 py::object /*check_runner_exists*/, py::object base_url, py::object pat,
                 py::object token, py::object num_parallel_polls, py::object /*health_check_port*/,
                 py::kwargs kwargs) {
  py::object uid = resolve_user_id(user_id);
  set_identity(self, runner_id, nodepool_id, compute_cluster_id, uid, kwargs);
  self.attr("num_parallel_polls") = num_parallel_polls;
  self.attr("is_stop") = false;
  self.attr("input_semaphore") = py::none();
  configure_batch_limit(self, num_parallel_polls);
  set_bookkeeping(self);
  set_replica_id(self);
  reset_health_flags();
  register_stops(self);
  global("BaseClient")
      .attr("__init__")(self, py::arg("user_id") = uid, py::arg("app_id") = "",
                        py::arg("base") = base_url, py::arg("pat") = pat, py::arg("token") = token);
  // The first stub: a failure to make it is only logged.
  self.attr("_stub_update_lock") = vp::glue::new_lock();
  self.attr("stub") = py::none();
  self.attr("channel") = py::none();
  self.attr("_update_stub")();
}

py::str task_runner_item_ids(py::object self) {
  py::list ids;
  {
    PyLockGuard guard(self.attr("auto_annotation_tasks_lock"));
    py::dict tasks = self.attr("auto_annotation_tasks");
    for (auto item : tasks) {
      py::object task = py::reinterpret_borrow<py::object>(item.second);
      if (!truthy(task.attr("is_done")())) ids.append(task.attr("item_id"));
    }
  }
  if (ids.empty()) return py::str("");
  return py::str("task runner item ids: ") + py::str(", ").attr("join")(ids);
}

// One of the four model operations: abstract, so that a subclass must
// define it; the base version raises.
py::object model_operation(const char* name, const char* parameter, const char* text) {
  std::string message(text);
  return vp::glue::abstract(vp::glue::method(
      name,
      [message](py::object, py::object) -> py::object {
        vp::glue::raise(PyExc_NotImplementedError, message);
      },
      py::arg(parameter)));
}

bool check_admission(py::object self) {
  if (!truthy(global("is_server_running")())) return true;
  return truthy(global("HealthProbeRequestHandler").attr("is_ready"));
}

py::object admission_control_backoff(py::object /*self*/) {
  return py::float_(global("TIME_BEFORE_RETRY"));
}

py::object runner_getattr(py::object self, py::str name) {
  // Read the instance dict directly: going through self.runner_info would
  // recurse while that attribute does not exist yet.
  py::dict d = py::getattr(self, "__dict__");
  if (!d.contains("runner_info")) {
    PyErr_SetObject(PyExc_AttributeError, name.ptr());
    throw py::error_already_set();
  }
  return py::getattr(d["runner_info"], name);
}

py::str runner_str(py::object self) {
  py::object info = self.attr("runner_info");
  py::list entries;
  py::dict kwargs = self.attr("kwargs");
  for (auto item : kwargs) {
    py::str key(item.first);
    if (!py::hasattr(info, key)) continue;
    entries.append(key + py::str("=") + py::str(py::getattr(info, key)));
  }
  return py::str("Runner Details: \n") + py::str(", ").attr("join")(entries) + py::str("\n");
}

}  // namespace

py::object make_runner_class() {
  using vp::glue::method;
  py::str default_base_url(kDefaultBaseUrl);
  if (auto env = vp::glue::getenv("VANTOR_API_BASE")) {
    if (truthy(*env)) default_base_url = *env;
  }
  py::object bases =
      py::make_tuple(global("BaseClient"), global("HealthProbeRequestHandler"), global("ABC"));
  py::handle float_type(reinterpret_cast<PyObject*>(&PyFloat_Type));
  py::handle bool_type(reinterpret_cast<PyObject*>(&PyBool_Type));
  return vp::glue::new_class(
      "BaseRunner", kModule, bases,
      [&](py::dict& ns) {
        ns["__init__"] =
            method("__init__", &runner_init, py::arg("runner_id"), py::arg("nodepool_id"),
                   py::arg("compute_cluster_id"), py::arg("user_id") = py::none(),
                   py::arg("check_runner_exists") = true, py::arg("base_url") = default_base_url,
                   py::arg("pat") = py::none(), py::arg("token") = py::none(),
                   py::arg("num_parallel_polls") = 4, py::arg("health_check_port") = 8080);
        ns["_update_stub"] =
            method("_update_stub", &update_stub, py::arg("current_active_stub") = py::none());
        ns["_register_stream"] = method("_register_stream", &register_stream, py::arg("stream"));
        ns["_unregister_stream"] =
            method("_unregister_stream", &unregister_stream, py::arg("stream"));
        ns["_task_runner_item_ids"] = method("_task_runner_item_ids", &task_runner_item_ids);
        ns["_run_init_process"] = method("_run_init_process", &run_init_process);
        ns["start"] = method("start", &start);
        ns["stop"] =
            method("stop", &stop, py::arg("signum") = py::none(), py::arg("frame") = py::none());
        ns["force_stop"] = method("force_stop", &force_stop, py::arg("signum") = py::none(),
                                  py::arg("frame") = py::none());
        ns["get_runner_item_output_for_status"] =
            model_operation("get_runner_item_output_for_status", "status",
                            "set_runner_item_output_status() not implemented in base class.");
        ns["runner_item_predict"] = model_operation("runner_item_predict", "request",
                                                    "runner_item_predict() not implemented");
        ns["runner_item_generate"] = model_operation("runner_item_generate", "request",
                                                     "runner_item_generate() not implemented");
        ns["runner_item_stream"] = model_operation("runner_item_stream", "request_iterator",
                                                   "runner_item_stream() not implemented");
        ns["admission_control_backoff"] = vp::glue::property(vp::glue::returns(
            method("admission_control_backoff", &admission_control_backoff), float_type));
        ns["check_admission"] =
            vp::glue::returns(method("check_admission", &check_admission), bool_type);
        ns["_long_poll_loop"] = method("_long_poll_loop", &long_poll_loop);
        ns["_truncate_runner_item_output"] =
            method("_truncate_runner_item_output", &truncate_runner_item_output, py::arg("result"));
        ns["__getattr__"] = method("__getattr__", &runner_getattr, py::arg("name"));
        ns["__str__"] = method("__str__", &runner_str);
      },
      "Base class for remote inference runners. Subclass it, implement the model "
      "operations, then call start() on the subclass.");
}

}  // namespace vantor_protocol::base_runner
