// vantor_protocol.utils.health: the liveness, readiness and startup probes
// that an orchestrator's prober calls over HTTP, the server that answers them
// and the process-wide flags they answer from.
//
// The flags live on the handler class itself, so that BaseRunner (which has
// the handler among its bases) and the hosting process share exactly one copy
// of each: every read and write goes through the class object, never through
// an instance or a subclass.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "pyglue/calls.h"
#include "pyglue/classes.h"
#include "pyglue/errors.h"
#include "pyglue/functions.h"
#include "pyglue/logging.h"
#include "pyglue/names.h"
#include "pyglue/objects.h"
#include "pyglue/safe_ref.h"
#include "pyglue/settings.h"
#include "pyglue/threads.h"

namespace py = pybind11;

namespace vantor_protocol::utils::health {

namespace {

constexpr const char* kModule = "vantor_protocol.utils.health";
constexpr const char* kLivenessPath = "/healthz/liveness";
constexpr const char* kReadinessPath = "/healthz/readiness";
constexpr const char* kStartupPath = "/healthz/startup";

// How long one connection may take to send its request (and to take the
// answer). A prober sends its request at once; a client that connects and
// then stalls is dropped after this instead of holding a server thread
// forever.
constexpr double kConnectionTimeoutSeconds = 5.0;

// Set once the module has loaded completely; the module object, the handler
// class and the interned texts stay alive for the rest of the process.
py::handle g_module;
py::handle g_handler_class;
py::handle g_server_class;

// The request handling and serving below run on daemon threads (the
// server's, one per connection): they are plain C functions that hold their
// references in SafeRef (pyglue/safe_ref.h).
using vp::glue::SafeRef;
using vp::glue::steal;

struct Texts {
  PyObject* liveness;
  PyObject* readiness;
  PyObject* startup;
  PyObject* handle_liveness;
  PyObject* handle_readiness;
  PyObject* handle_startup;
  PyObject* send_response;
  PyObject* end_headers;
  PyObject* serve_forever;
};
Texts g_texts{};

py::object probe(const char* name) { return g_handler_class.attr(name); }

PyObject* do_get(PyObject*, PyObject* self) {
  // One request per connection, whatever keep-alive the client asked for.
  if (PyObject_SetAttrString(self, "close_connection", Py_True) < 0) return nullptr;

  long status = 404;
  PyObject* handler = nullptr;
  {
    SafeRef path = steal(PyObject_GetAttrString(self, "path"));
    if (!path) return nullptr;
    const std::pair<PyObject*, PyObject*> routes[] = {
        {g_texts.liveness, g_texts.handle_liveness},
        {g_texts.readiness, g_texts.handle_readiness},
        {g_texts.startup, g_texts.handle_startup},
    };
    for (const auto& [target, method] : routes) {
      const int same = PyObject_RichCompareBool(path.get(), target, Py_EQ);
      if (same < 0) return nullptr;
      if (same == 1) {
        handler = method;
        break;
      }
    }
  }
  if (handler != nullptr) {
    SafeRef answer = steal(PyObject_CallMethodNoArgs(self, handler));
    if (!answer) return nullptr;
    const int truth = PyObject_IsTrue(answer.get());
    if (truth < 0) return nullptr;
    status = truth == 1 ? 200 : 500;
  }
  SafeRef code = steal(PyLong_FromLong(status));
  if (!code) return nullptr;
  SafeRef sent = steal(PyObject_CallMethodOneArg(self, g_texts.send_response, code.get()));
  if (!sent) return nullptr;
  return PyObject_CallMethodNoArgs(self, g_texts.end_headers);
}

// Reports a failure of the debug line; the pending error is the failure.
// Returns false when that error must reach the caller instead.
bool report_logging_error(PyObject* format, PyObject* arguments) {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  SafeRef error = vp::glue::take_error();
  PyObject* details[] = {error.get(), format, arguments};
  if (vp::glue::log_call(
          nullptr, "exception",
          steal(PyUnicode_FromString("Error during debug logging: %s. Format String: %s, "
                                     "Arguments: %s"))
              .get(),
          details, 3, error.get())) {
    return true;
  }
  // The logger cannot report its own failure; the response must still go
  // out, so the HTTP layer is not told either.
  if (PyErr_ExceptionMatches(PyExc_Exception)) {
    PyErr_Clear();
    return true;
  }
  return false;
}

// log_message(self, format, *args); `format` may also come by keyword when
// no further argument follows.
PyObject* log_message(PyObject*, PyObject* args, PyObject* kwargs) {
  SafeRef call_args;  // (format, *args), unchanged
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  const Py_ssize_t nkw = kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0;
  PyObject* keyword_format = nkw == 1 ? PyDict_GetItemString(kwargs, "format") : nullptr;
  if (n == 1 && keyword_format != nullptr) {
    call_args = steal(PyTuple_Pack(1, keyword_format));
  } else if (n >= 2 && nkw == 0) {
    call_args = steal(PyTuple_GetSlice(args, 1, n));
  } else if (nkw > 0) {
    PyErr_SetString(PyExc_TypeError, "log_message() got an unexpected keyword argument");
    return nullptr;
  } else {
    PyErr_SetString(PyExc_TypeError,
                    "log_message() missing required positional argument: 'format'");
    return nullptr;
  }
  if (!call_args) return nullptr;
  {
    SafeRef enabled = steal(PyObject_GetAttrString(g_module.ptr(), "EXTRA_LOGS"));
    if (!enabled) return nullptr;
    const int truth = PyObject_IsTrue(enabled.get());
    if (truth < 0) return nullptr;
    if (truth == 0) Py_RETURN_NONE;
  }
  PyObject* format = PyTuple_GET_ITEM(call_args.get(), 0);
  SafeRef arguments =
      steal(PyTuple_GetSlice(call_args.get(), 1, PyTuple_GET_SIZE(call_args.get())));
  if (!arguments) return nullptr;
  const Py_ssize_t count = PyTuple_GET_SIZE(arguments.get());
  if (!vp::glue::log_call(nullptr, "debug", format, &PyTuple_GET_ITEM(arguments.get(), 0),
                          static_cast<std::size_t>(count)) &&
      !report_logging_error(format, arguments.get())) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// serve_health(address, port)
PyObject* serve_health(PyObject*, PyObject* args, PyObject* kwargs) {
  namespace capi = vp::glue::capi;
  return capi::entry([&] {
    PyObject *address, *port;
    capi::parse(args, kwargs, "OO:serve_health", {"address", "port"}, &address, &port);
    SafeRef server_address = capi::tuple({address, port});
    SafeRef server = capi::call(g_server_class.ptr(), server_address.get(), g_handler_class.ptr());
    {
      SafeRef bound = VP_GETATTR(server.get(), "server_address");
      SafeRef bound_port = capi::checked(PySequence_GetItem(bound.get(), 1));
      SafeRef loopback = capi::str("localhost");
      if (!vp::glue::log_call(
              nullptr, "debug", "Health server running on %s:%d",
              {capi::truthy(address) ? address : loopback.get(), bound_port.get()})) {
        throw vp::glue::PyErrorSet{};
      }
    }
    VP_SETATTR(g_module.ptr(), "_server_running", Py_True);
    // The server object is never handed out, so nothing can shut it down:
    // this returns only by an exception.
    return capi::call_method(server.get(), g_texts.serve_forever);
  });
}

// The server's accept step, with a time-out put on each accepted connection.
PyObject* g_base_get_request = nullptr;

PyObject* get_request(PyObject*, PyObject* self) {
  PyObject* accepted = PyObject_CallOneArg(g_base_get_request, self);
  if (accepted == nullptr) return nullptr;
  PyObject* set = nullptr;
  if (PyTuple_Check(accepted) && PyTuple_GET_SIZE(accepted) == 2) {
    set = PyObject_CallMethod(PyTuple_GET_ITEM(accepted, 0), "settimeout", "d",
                              kConnectionTimeoutSeconds);
  } else {
    PyErr_SetString(PyExc_TypeError, "get_request() expected a (socket, address) pair");
  }
  if (set == nullptr) {
    Py_DECREF(accepted);
    return nullptr;
  }
  Py_DECREF(set);
  return accepted;
}

PyMethodDef g_get_request_def = {"get_request", &get_request, METH_O, "get_request($self)\n--\n\n"};
PyMethodDef g_do_get_def = {"do_GET", &do_get, METH_O, "do_GET($self)\n--\n\n"};
PyMethodDef g_log_message_def = {
    "log_message", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&log_message)),
    METH_VARARGS | METH_KEYWORDS, "log_message($self, format, *args)\n--\n\n"};
PyMethodDef g_serve_health_def = {
    "serve_health", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&serve_health)),
    METH_VARARGS | METH_KEYWORDS, "serve_health(address, port)\n--\n\n"};

// The server class: the standard threaded HTTP server (one daemon thread per
// connection, so that a slow or idle client cannot hold up the probes) whose
// accepted connections carry a time-out.
py::object make_server_class() {
  py::object base = py::module_::import("http.server").attr("ThreadingHTTPServer");
  py::object base_get_request =
      py::module_::import("socketserver").attr("TCPServer").attr("get_request");
  py::object get_request_method = vp::glue::c_method(&g_get_request_def);
  py::object cls =
      vp::glue::new_class("_HealthServer", kModule, py::make_tuple(base), [&](py::dict& ns) {
        ns["daemon_threads"] = true;
        ns["get_request"] = get_request_method;
      });
  g_base_get_request = base_get_request.release().ptr();
  return cls;
}

}  // namespace

void init(py::module_& m) {
  // Everything that can fail comes first; nothing here is process-wide until
  // the handles are set at the end.
  py::module_::import("vantor.utils.logging");
  const bool extra_logs = vp::glue::env_flag("EXTRA_LOGS", "false");
  py::object base_handler = py::module_::import("http.server").attr("BaseHTTPRequestHandler");
  py::object server_class = make_server_class();
  g_texts = Texts{vp::glue::intern(kLivenessPath),
                  vp::glue::intern(kReadinessPath),
                  vp::glue::intern(kStartupPath),
                  vp::glue::intern("handle_liveness_probe"),
                  vp::glue::intern("handle_readiness_probe"),
                  vp::glue::intern("handle_startup_probe"),
                  vp::glue::intern("send_response"),
                  vp::glue::intern("end_headers"),
                  vp::glue::intern("serve_forever")};
  py::handle bool_type(reinterpret_cast<PyObject*>(&PyBool_Type));

  py::object handler_class = vp::glue::new_class(
      "HealthProbeRequestHandler", kModule, py::make_tuple(base_handler), [&](py::dict& ns) {
        ns["is_ready"] = false;
        ns["is_alive"] = false;
        ns["is_startup"] = false;
        ns["log_message"] = vp::glue::c_method(&g_log_message_def);
        ns["do_GET"] = vp::glue::c_method(&g_do_get_def);
        ns["handle_liveness_probe"] = vp::glue::returns(
            vp::glue::method("handle_liveness_probe", [](py::object) { return probe("is_alive"); }),
            bool_type);
        ns["handle_readiness_probe"] =
            vp::glue::returns(vp::glue::method("handle_readiness_probe",
                                               [](py::object) { return probe("is_ready"); }),
                              bool_type);
        ns["handle_startup_probe"] =
            vp::glue::returns(vp::glue::method("handle_startup_probe",
                                               [](py::object) { return probe("is_startup"); }),
                              bool_type);
      });

  m.attr("EXTRA_LOGS") = extra_logs;
  m.attr("_server_running") = false;
  m.attr("HealthProbeRequestHandler") = handler_class;
  m.attr("is_server_running") = vp::glue::function(kModule, "is_server_running",
                                                   [] { return g_module.attr("_server_running"); });
  m.attr("serve_health") = vp::glue::c_function(&g_serve_health_def, kModule);
  m.attr("start_health_server_thread") = vp::glue::function(
      kModule, "start_health_server_thread",
      [](py::object port, py::object address) {
        vp::glue::start_thread(g_module.attr("serve_health"), nullptr, true,
                               py::make_tuple(address, port));
      },
      py::arg("port") = 8080, py::arg("address") = "");

  g_module = m.inc_ref();
  g_handler_class = handler_class.release();
  g_server_class = server_class.release();
}

}  // namespace vantor_protocol::utils::health
