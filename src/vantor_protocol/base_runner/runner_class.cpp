// BaseRunner: the class, its construction and configuration, the subclass
// contract, the attribute fallback and the text form.
#include <pybind11/pybind11.h>

#include <climits>
#include <string>

#include "pyglue/classes.h"
#include "pyglue/errors.h"
#include "pyglue/functions.h"
#include "pyglue/gil.h"
#include "pyglue/names.h"
#include "pyglue/settings.h"
#include "pyglue/threads.h"
#include "vantor_protocol/base_runner/construction_core.h"
#include "vantor_protocol/base_runner/internal.h"

namespace py = pybind11;

namespace vantor_protocol::base_runner {

namespace {

constexpr const char* kModule = "vantor_protocol.base_runner";
constexpr const char* kNoUserId =
    "Set VANTOR_USER_ID as environment variables or pass user_id as input arguments";
constexpr const char* kDefaultBaseUrl = "https://api.vantor.com";

// `repr(value)` and its type's name, for a message about a bad argument.
std::string shown(const py::handle& value) {
  return std::string(vp::glue::repr_text(value)) + " (" +
         std::string(py::str(py::type::handle_of(value).attr("__name__"))) + ")";
}

// num_parallel_polls: a whole number of polling threads, at least one.
void check_num_parallel_polls(const py::object& value) {
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) {
    PyErr_Clear();
    vp::glue::raise(
        PyExc_TypeError,
        "num_parallel_polls must be a whole number of polling threads, not " + shown(value));
  }
  py::object n = py::reinterpret_steal<py::object>(index);
  int overflow = 0;
  const long long count = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  if (overflow != 0 || count < 1) {
    vp::glue::raise(PyExc_ValueError,
                    "num_parallel_polls must be a whole number of polling threads of at least 1, "
                    "not " +
                        std::string(vp::glue::repr_text(value)));
  }
}

// base_url: the API's address (None leaves it to the client library).
void check_base_url(const py::object& value) {
  if (value.is_none()) return;
  if (!py::isinstance<py::str>(value)) {
    vp::glue::raise(PyExc_TypeError,
                    "base_url must be a text such as https://api.vantor.com, not " + shown(value));
  }
  if (auto problem = base_url_problem(value.cast<std::string>())) {
    vp::glue::raise(PyExc_ValueError, "Invalid base_url " +
                                          std::string(vp::glue::repr_text(value)) + ": " +
                                          *problem +
                                          " (expected the API's address, such as "
                                          "https://api.vantor.com or http://127.0.0.1:40000)");
  }
}

// The user id: the argument when it is truthy, else VANTOR_USER_ID; without
// either, the runner cannot be constructed.
py::object resolve_user_id(const py::object& user_id) {
  py::object uid = user_id;
  if (!truthy(uid)) {
    auto env = vp::glue::getenv("VANTOR_USER_ID");
    uid = env ? py::object(*env) : py::object(py::str(""));
  }
  if (!truthy(uid)) vp::glue::raise(global(VP_NAME("UserError")), kNoUserId);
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
  self.attr("logger") = global(VP_NAME("logger"));
  py::dict description;
  for (auto item : kwargs) description[item.first] = item.second;
  description["id"] = runner_id;
  self.attr("kwargs") = description;
  self.attr("runner_info") = api().resources_pb2.attr("Runner")(**description);
}

// The batch limit: the text of VANTOR_MAX_BATCH_SIZE when set, else
// num_parallel_polls; a truthy value is converted to an int, and only a
// limit from 1 to kMaxBatchInputs can be served (a semaphore without permits
// would hold every predict and generate item with inputs for ever).
void configure_batch_limit(py::object& self, const py::object& num_parallel_polls) {
  auto setting = vp::glue::getenv("VANTOR_MAX_BATCH_SIZE");
  py::object raw = setting ? py::object(*setting) : num_parallel_polls;
  self.attr("max_batch_inputs") = raw;
  if (!truthy(raw)) return;  // no batch limit, no semaphore
  const char* source = setting ? "VANTOR_MAX_BATCH_SIZE" : "num_parallel_polls";
  py::int_ limit = vp::glue::int_setting(source, raw);
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
  if (overflow != 0 || n < 1 || n > kMaxBatchInputs) {
    vp::glue::raise(PyExc_ValueError,
                    std::string(source) + " gives a batch limit of " +
                        std::string(vp::glue::repr_text(raw)) +
                        ", but the limit must be a whole number of " + "inputs from 1 to " +
                        std::to_string(kMaxBatchInputs) +
                        " (set VANTOR_MAX_BATCH_SIZE to such a number, or to an empty value for "
                        "no limit)");
  }
  self.attr("max_batch_inputs") = limit;
  self.attr("input_semaphore") = global(VP_NAME("MultiAcquireSemaphore"))(limit);
}

// The task table, the connection-error bookkeeping and the live calls, each
// with its lock.
void set_bookkeeping(py::object& self) {
  self.attr("auto_annotation_tasks_lock") = vp::glue::new_lock();
  self.attr("auto_annotation_tasks") = py::dict();
  auto interval = vp::glue::getenv("MAX_CONN_ERROR_INTERVAL_SEC");
  self.attr("max_conn_error_interval_sec") =
      interval ? vp::glue::int_setting("MAX_CONN_ERROR_INTERVAL_SEC", *interval)
               : vp::glue::to_int(global(VP_NAME("MAX_CONN_ERROR_INTERVAL_SEC")));
  self.attr("_last_successful_conn_time") = wall_time();
  self.attr("_conn_error_count") = 0;
  self.attr("_error_lock") = vp::glue::new_lock();
  self.attr("_active_streams") = py::set();
  self.attr("_active_streams_lock") = vp::glue::new_lock();
  // Whether the last call ended because the API could not be reached.
  self.attr("_api_unreachable") = false;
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
  py::object handler = global(VP_NAME("HealthProbeRequestHandler"));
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
  vp::glue::run_before_thread_joins(
      py::module_::import("functools").attr("partial")(stop_at_exit_function(), bound_stop));
}

// Construction, step by step; each step runs only if the ones before it
// succeeded, so that a bad argument or setting registers nothing.
void runner_init(py::object self, py::object runner_id, py::object nodepool_id,
                 py::object compute_cluster_id, py::object user_id,
                 py::object /*check_runner_exists*/, py::object base_url, py::object pat,
                 py::object token, py::object num_parallel_polls, py::object /*health_check_port*/,
                 py::kwargs kwargs) {
  py::object uid = resolve_user_id(user_id);
  check_num_parallel_polls(num_parallel_polls);
  check_base_url(base_url);
  set_identity(self, runner_id, nodepool_id, compute_cluster_id, uid, kwargs);
  self.attr("num_parallel_polls") = num_parallel_polls;
  self.attr("is_stop") = false;
  self.attr("input_semaphore") = py::none();
  configure_batch_limit(self, num_parallel_polls);
  set_bookkeeping(self);
  make_stop_state(self);
  set_replica_id(self);
  reset_health_flags();
  register_stops(self);
  global(VP_NAME("BaseClient"))
      .attr("__init__")(self, py::arg("user_id") = uid, py::arg("app_id") = "",
                        py::arg("base") = base_url, py::arg("pat") = pat, py::arg("token") = token);
  // The first stub: a failure to make it is only logged.
  self.attr("_stub_update_lock") = vp::glue::new_lock();
  self.attr("stub") = py::none();
  self.attr("channel") = py::none();
  self.attr("_update_stub")();
}

}  // namespace

void drop_tasks(const py::dict& tasks, const py::list& task_ids, bool stop_them) {
  for (py::handle task_id : task_ids) {
    py::object task = tasks.attr(VP_NAME("pop"))(task_id, py::none());
    if (!stop_them || task.is_none()) continue;
    try {
      task.attr(VP_NAME("stop"))(py::arg("wait") = false);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      logger().attr(VP_NAME("warning"))(
          "Stopping the finished auto-annotation task '%s' raised an exception", task_id,
          py::arg("exc_info") = vp::glue::value_with_traceback(e));
    }
  }
}

namespace {

py::str task_runner_item_ids(py::object self) {
  py::list ids;
  {
    PyLockGuard guard(self.attr(VP_NAME("auto_annotation_tasks_lock")));
    py::dict tasks = self.attr(VP_NAME("auto_annotation_tasks"));
    py::list finished;
    for (auto item : tasks) {
      py::object task = py::reinterpret_borrow<py::object>(item.second);
      if (truthy(task.attr(VP_NAME("is_done"))())) {
        finished.append(item.first);
      } else {
        ids.append(task.attr(VP_NAME("item_id")));
      }
    }
    // The primary thread asks at every cycle, with the lock held: the place
    // where a finished task leaves the table.
    drop_tasks(tasks, finished, /*stop_them=*/true);
  }
  if (ids.empty()) return py::str("");
  return py::str("task runner item ids: ") + py::str(", ").attr("join")(ids);
}

// One of the four model operations: abstract, so that a subclass must
// define it; the base version raises.
py::object model_operation(const char* name, const char* parameter, const char* text,
                           const char* doc) {
  std::string message(text);
  return vp::glue::abstract(vp::glue::method(
      name,
      [message](py::object, py::object) -> py::object {
        vp::glue::raise(PyExc_NotImplementedError, message);
      },
      py::arg(parameter), doc));
}

constexpr const char* kPredictDoc =
    "Runs the model on one work item and returns its response.\n\n"
    "request: a RunnerItem; its post_model_outputs_request.inputs are the inputs (at most\n"
    "max_batch_inputs of them: a larger item comes in chunks, one call per chunk).\n"
    "Returns one RunnerItemOutput, the response for that item.\n\n"
    "Called on a polling thread for UNARY_UNARY items, once per chunk, and by an\n"
    "auto-annotation task's thread once per video frame. An exception raised here\n"
    "becomes the item's failure output; the runner goes on.";
constexpr const char* kGenerateDoc =
    "Runs the model on one work item and yields its outputs as they come.\n\n"
    "request: a RunnerItem (a chunk of at most max_batch_inputs inputs).\n"
    "Returns an iterator (a generator, for example) of RunnerItemOutput messages;\n"
    "each is posted as soon as it is yielded.\n\n"
    "Called on a polling thread for UNARY_STREAMING items, once per chunk. An\n"
    "exception raised here or while iterating becomes the item's failure output,\n"
    "after the outputs yielded before it; the runner goes on.";
constexpr const char* kStreamDoc =
    "Runs the model on a stream of work items and yields its outputs.\n\n"
    "request_iterator: an iterator of RunnerItem: the item of every message of the\n"
    "call, in order, until the client ends its stream.\n"
    "Returns an iterator of RunnerItemOutput messages, each posted as soon as it is\n"
    "yielded.\n\n"
    "Called on a polling thread for STREAMING_STREAMING items, once per call, with\n"
    "the whole item (no chunks, no batch limit). An exception raised here or while\n"
    "iterating becomes the item's failure output; the runner goes on.";
constexpr const char* kStatusOutputDoc =
    "Returns the output that reports a failed work item.\n\n"
    "status: a Status with code RUNNER_PROCESSING_FAILED, its description, details\n"
    "and stack trace.\n"
    "Returns one RunnerItemOutput carrying that status (in\n"
    "multi_output_response.status), which the runner posts as the item's failure\n"
    "output.\n\n"
    "Called on a polling thread when a work item failed and only a status is\n"
    "available.";

bool check_admission(py::object self) {
  if (!truthy(global(VP_NAME("is_server_running"))())) return true;
  return truthy(global(VP_NAME("HealthProbeRequestHandler")).attr("is_ready"));
}

py::object admission_control_backoff(py::object /*self*/) {
  return py::float_(global(VP_NAME("TIME_BEFORE_RETRY")));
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
      py::make_tuple(global(VP_NAME("BaseClient")), global(VP_NAME("HealthProbeRequestHandler")),
                     global(VP_NAME("ABC")));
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
        ns["get_runner_item_output_for_status"] = model_operation(
            "get_runner_item_output_for_status", "status",
            "set_runner_item_output_status() not implemented in base class.", kStatusOutputDoc);
        ns["runner_item_predict"] = model_operation(
            "runner_item_predict", "request", "runner_item_predict() not implemented", kPredictDoc);
        ns["runner_item_generate"] =
            model_operation("runner_item_generate", "request",
                            "runner_item_generate() not implemented", kGenerateDoc);
        ns["runner_item_stream"] =
            model_operation("runner_item_stream", "request_iterator",
                            "runner_item_stream() not implemented", kStreamDoc);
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
