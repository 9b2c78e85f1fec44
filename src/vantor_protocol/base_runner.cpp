// vantor_protocol.base_runner: the runner. Loading it brings in, once and in
// a fixed order, everything the runner needs, then creates its settings, its
// cancellation state and its classes. The parts live in base_runner/.
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

#include "pyglue/classes.h"
#include "pyglue/settings.h"
#include "vantor_protocol/base_runner/internal.h"
#include "vantor_protocol/base_runner/truncation_core.h"
#include "vantor_protocol/base_runner/waiting_pool.h"

namespace py = pybind11;

namespace vantor_protocol::base_runner {

namespace {

constexpr const char* kModule = "vantor_protocol.base_runner";

// `from module_name import name, ...`: a name that is not an attribute yet
// may be a submodule, imported then.
void bind_from(py::module_& m, const char* module_name, std::initializer_list<const char*> names) {
  py::module_ source = py::module_::import(module_name);
  for (const char* name : names) {
    if (!py::hasattr(source, name)) {
      py::module_::import((std::string(module_name) + "." + name).c_str());
    }
    m.attr(name) = source.attr(name);
  }
}

}  // namespace

void init(py::module_& m) {
  m.attr("__doc__") = "Interface to Vantor Runners API.";

  // The host's standard modules. ctypes, errno and sys serve the Linux
  // process clean-up mode only.
  for (const char* name : {"atexit", "collections", "concurrent.futures", "contextvars", "ctypes",
                           "ctypes.util", "errno", "itertools", "logging", "os", "signal", "sys",
                           "threading", "time", "traceback", "uuid"}) {
    std::string dotted(name);
    py::module_::import(name);
    std::string top = dotted.substr(0, dotted.find('.'));
    m.attr(top.c_str()) = py::module_::import(top.c_str());
  }
  bind_from(m, "abc", {"ABC", "abstractmethod"});
  bind_from(m, "concurrent.futures", {"ThreadPoolExecutor"});
  bind_from(m, "contextlib", {"contextmanager"});
  bind_from(m, "queue", {"SimpleQueue"});
  py::module_::import("typing");

  // Outside packages: the runner does not load without any of them.
  m.attr("grpc") = py::module_::import("grpc");
  m.attr("psutil") = py::module_::import("psutil");
  bind_from(m, "vantor.client.base", {"BaseClient"});
  bind_from(m, "vantor.utils.logging", {"clear_logger_context", "logger", "set_logger_context"});
  bind_from(m, "vantor_grpc.grpc.api", {"resources_pb2", "service_pb2"});
  bind_from(m, "vantor_grpc.grpc.api.status", {"status_code_pb2", "status_pb2"});

  // The package's own modules, in their load order.
  bind_from(m, "vantor_protocol.auto_annotation_task",
            {"AutoAnnotationTask", "extract_task_id_from_runner_item_id"});
  bind_from(m, "vantor_protocol.utils.buffered_stream", {"UnbufferedStream"});
  bind_from(m, "vantor_protocol.utils.constants",
            {"END_OF_QUEUE", "GRPC_STREAM_FUTURE_TIMEOUT", "GRPC_STREAM_READ_MESSAGE_TIMEOUT",
             "MAX_CONN_ERROR_INTERVAL_SEC", "MAX_CONN_ERRORS", "REQ_ID_METADATA_KEY",
             "REQ_ID_METADATA_REQUEST_KEY", "REQUEST_STREAM_TOTAL_TIMEOUT", "TIME_BEFORE_RETRY",
             "TIME_BETWEEN_STREAM_REQUESTS", "TIME_DELAY_BETWEEN_THREAD_STARTS",
             "TIME_TO_WAIT_FOR_DELETION", "TRACING_METADATA_KEY", "RequestStreamEmpty",
             "RequestStreamTimeout", "RequestStreamUserTooSlow"});
  bind_from(m, "vantor_protocol.utils.health", {"HealthProbeRequestHandler", "is_server_running"});

  Api loaded;
  loaded.resources_pb2 = m.attr("resources_pb2");
  loaded.service_pb2 = m.attr("service_pb2");
  loaded.status_code_pb2 = m.attr("status_code_pb2");
  loaded.status_pb2 = m.attr("status_pb2");
  loaded.grpc = m.attr("grpc");
  loaded.end_of_queue = m.attr("END_OF_QUEUE");
  loaded.runner_item_output = loaded.resources_pb2.attr("RunnerItemOutput");
  set_module(m, loaded);

  // Settings and module state.
  m.attr("RUNTIME_EXECUTOR_SHUTDOWN_ERROR") = "cannot schedule new futures after";
  m.attr("EXTRA_LOGS") = vp::glue::env_flag("EXTRA_LOGS", "false");
  m.attr("VANTOR_CONTROL_CHANNEL_ENABLE") =
      vp::glue::env_flag("VANTOR_CONTROL_CHANNEL_ENABLE", "true");
  m.attr("VANTOR_ENABLE_PROCESS_CLEANUP") =
      vp::glue::env_flag("VANTOR_ENABLE_PROCESS_CLEANUP", "false");
  m.attr("MAX_RUNNER_RESPONSE_SIZE") = truncation::kMaxRunnerResponseSize;
  m.attr("_suppress_logging_io_error") =
      vp::glue::function(kModule, "_suppress_logging_io_error", &suppress_logging_io_error);
  add_abort_callback_state(m);
  add_chunking_functions(m);
  add_aborted_ids_and_functions(m);
  add_control_connection(m);
  register_waiting_pool_shutdown_hook();

  // Classes last.
  py::object user_error =
      vp::glue::new_exception(kModule, "UserError", PyExc_Exception, "User Error");
  m.attr("UserError") = user_error;
  py::object semaphore = make_semaphore_class();
  m.attr("MultiAcquireSemaphore") = semaphore;
  m.attr("BaseRunner") = make_runner_class();
}

}  // namespace vantor_protocol::base_runner
