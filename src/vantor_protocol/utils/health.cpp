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

#include "pyglue/classes.h"
#include "pyglue/functions.h"
#include "pyglue/logging.h"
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

// The request handling and serving below run on daemon threads. When the
// interpreter exits while such a thread is inside a Python call, the thread
// is ended by unwinding its stack without the GIL. So these functions are
// plain C API functions that keep only raw references across Python calls: an
// unwind leaks them instead of freeing Python objects unlocked (which is what
// the destructors of pybind11's wrappers, its argument loaders included, would
// do). `Ref` releases its reference only while the GIL is held.
class Ref {
 public:
  explicit Ref(PyObject* p = nullptr) : p_(p) {}
  ~Ref() {
    if (p_ != nullptr && PyGILState_Check()) Py_DECREF(p_);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref& operator=(Ref&& other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_;
};

struct Texts {
  PyObject* liveness;
  PyObject* readiness;
  PyObject* startup;
  PyObject* handle_liveness;
  PyObject* handle_readiness;
  PyObject* handle_startup;
  PyObject* send_response;
  PyObject* end_headers;
  PyObject* debug;
  PyObject* serve_forever;
};
Texts g_texts{};

PyObject* interned(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) throw py::error_already_set();
  return s;
}

PyObject* shared_logger() {
  Ref logging(PyImport_ImportModule("vantor.utils.logging"));
  if (!logging) return nullptr;
  return PyObject_GetAttrString(logging.get(), "logger");
}

py::object probe(const char* name) { return g_handler_class.attr(name); }

PyObject* do_get(PyObject*, PyObject* self) {
  // One request per connection, whatever keep-alive the client asked for.
  if (PyObject_SetAttrString(self, "close_connection", Py_True) < 0) return nullptr;

  long status = 404;
  PyObject* handler = nullptr;
  {
    Ref path(PyObject_GetAttrString(self, "path"));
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
    Ref answer(PyObject_CallMethodNoArgs(self, handler));
    if (!answer) return nullptr;
    const int truth = PyObject_IsTrue(answer.get());
    if (truth < 0) return nullptr;
    status = truth == 1 ? 200 : 500;
  }
  Ref code(PyLong_FromLong(status));
  if (!code) return nullptr;
  Ref sent(PyObject_CallMethodOneArg(self, g_texts.send_response, code.get()));
  if (!sent) return nullptr;
  return PyObject_CallMethodNoArgs(self, g_texts.end_headers);
}

// Reports a failure of the debug line; the pending error is the failure.
// Returns false when that error must reach the caller instead.
bool report_logging_error(PyObject* format, PyObject* arguments) {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  Ref type_ref(type), value_ref(value), traceback_ref(traceback);
  try {
    vp::glue::log_exception(value,
                            "Error during debug logging: %s. Format String: %s, Arguments: %s",
                            py::handle(value), py::handle(format), py::handle(arguments));
  } catch (py::error_already_set& again) {
    // The logger cannot report its own failure; the response must still go
    // out, so the HTTP layer is not told either.
    if (!again.matches(PyExc_Exception)) {
      again.restore();
      return false;
    }
  }
  return true;
}

// log_message(self, format, *args); `format` may also come by keyword when
// no further argument follows.
PyObject* log_message(PyObject*, PyObject* args, PyObject* kwargs) {
  Ref call_args;  // (format, *args), unchanged
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  const Py_ssize_t nkw = kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0;
  PyObject* keyword_format = nkw == 1 ? PyDict_GetItemString(kwargs, "format") : nullptr;
  if (n == 1 && keyword_format != nullptr) {
    call_args = Ref(PyTuple_Pack(1, keyword_format));
  } else if (n >= 2 && nkw == 0) {
    call_args = Ref(PyTuple_GetSlice(args, 1, n));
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
    Ref enabled(PyObject_GetAttrString(g_module.ptr(), "EXTRA_LOGS"));
    if (!enabled) return nullptr;
    const int truth = PyObject_IsTrue(enabled.get());
    if (truth < 0) return nullptr;
    if (truth == 0) Py_RETURN_NONE;
  }
  PyObject* format = PyTuple_GET_ITEM(call_args.get(), 0);
  Ref arguments(PyTuple_GetSlice(call_args.get(), 1, PyTuple_GET_SIZE(call_args.get())));
  if (!arguments) return nullptr;
  Ref logger(shared_logger());
  Ref debug(logger ? PyObject_GetAttr(logger.get(), g_texts.debug) : nullptr);
  Ref logged(debug ? PyObject_Call(debug.get(), call_args.get(), nullptr) : nullptr);
  if (!logged) {
    try {
      if (!report_logging_error(format, arguments.get())) return nullptr;
    } catch (py::error_already_set& e) {
      e.restore();
      return nullptr;
    }
  }
  Py_RETURN_NONE;
}

// serve_health(address, port)
PyObject* serve_health(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"address", "port", nullptr};
  PyObject* address = nullptr;
  PyObject* port = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:serve_health", const_cast<char**>(keywords),
                                   &address, &port)) {
    return nullptr;
  }
  Ref server_address(PyTuple_Pack(2, address, port));
  if (!server_address) return nullptr;
  Ref server(PyObject_CallFunctionObjArgs(g_server_class.ptr(), server_address.get(),
                                          g_handler_class.ptr(), nullptr));
  if (!server) return nullptr;
  {
    Ref bound(PyObject_GetAttrString(server.get(), "server_address"));
    if (!bound) return nullptr;
    Ref bound_port(PySequence_GetItem(bound.get(), 1));
    if (!bound_port) return nullptr;
    const int has_address = PyObject_IsTrue(address);
    if (has_address < 0) return nullptr;
    Ref loopback(PyUnicode_FromString("localhost"));
    if (!loopback) return nullptr;
    Ref logger(shared_logger());
    if (!logger) return nullptr;
    Ref logged(PyObject_CallMethod(logger.get(), "debug", "sOO", "Health server running on %s:%d",
                                   has_address ? address : loopback.get(), bound_port.get()));
    if (!logged) return nullptr;
  }
  if (PyObject_SetAttrString(g_module.ptr(), "_server_running", Py_True) < 0) return nullptr;
  // The server object is never handed out, so nothing can shut it down: this
  // returns only by an exception.
  return PyObject_CallMethodNoArgs(server.get(), g_texts.serve_forever);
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

PyMethodDef g_get_request_def = {"get_request", &get_request, METH_O, nullptr};
PyMethodDef g_do_get_def = {"do_GET", &do_get, METH_O, nullptr};
PyMethodDef g_log_message_def = {
    "log_message", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&log_message)),
    METH_VARARGS | METH_KEYWORDS, "log_message($self, format, *args)\n--\n\n"};
PyMethodDef g_serve_health_def = {
    "serve_health", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&serve_health)),
    METH_VARARGS | METH_KEYWORDS, "serve_health(address, port)\n--\n\n"};

// A C function that binds like a method of the class it is put in.
py::object c_method(PyMethodDef* def, const py::object& module_name) {
  auto function =
      py::reinterpret_steal<py::object>(PyCFunction_NewEx(def, nullptr, module_name.ptr()));
  if (!function) throw py::error_already_set();
  auto bound = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
  if (!bound) throw py::error_already_set();
  return bound;
}

// The server class: the standard threaded HTTP server (one daemon thread per
// connection, so that a slow or idle client cannot hold up the probes) whose
// accepted connections carry a time-out.
py::object make_server_class(const py::object& module_name) {
  py::object base = py::module_::import("http.server").attr("ThreadingHTTPServer");
  py::object base_get_request =
      py::module_::import("socketserver").attr("TCPServer").attr("get_request");
  py::object get_request_method = c_method(&g_get_request_def, module_name);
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
  py::object module_name = py::str(kModule);
  py::object server_class = make_server_class(module_name);
  g_texts = Texts{interned(kLivenessPath),
                  interned(kReadinessPath),
                  interned(kStartupPath),
                  interned("handle_liveness_probe"),
                  interned("handle_readiness_probe"),
                  interned("handle_startup_probe"),
                  interned("send_response"),
                  interned("end_headers"),
                  interned("debug"),
                  interned("serve_forever")};
  py::dict bool_return;
  bool_return["return"] = py::handle(reinterpret_cast<PyObject*>(&PyBool_Type));

  py::object handler_class = vp::glue::new_class(
      "HealthProbeRequestHandler", kModule, py::make_tuple(base_handler), [&](py::dict& ns) {
        ns["is_ready"] = false;
        ns["is_alive"] = false;
        ns["is_startup"] = false;
        ns["log_message"] = c_method(&g_log_message_def, module_name);
        ns["do_GET"] = c_method(&g_do_get_def, module_name);
        ns["handle_liveness_probe"] = vp::glue::annotated_method(
            vp::glue::method("handle_liveness_probe", [](py::object) { return probe("is_alive"); }),
            bool_return);
        ns["handle_readiness_probe"] = vp::glue::annotated_method(
            vp::glue::method("handle_readiness_probe",
                             [](py::object) { return probe("is_ready"); }),
            bool_return);
        ns["handle_startup_probe"] = vp::glue::annotated_method(
            vp::glue::method("handle_startup_probe",
                             [](py::object) { return probe("is_startup"); }),
            bool_return);
      });

  m.attr("EXTRA_LOGS") = extra_logs;
  m.attr("_server_running") = false;
  m.attr("HealthProbeRequestHandler") = handler_class;
  m.def("is_server_running", [] { return g_module.attr("_server_running"); });
  auto serve = py::reinterpret_steal<py::object>(
      PyCFunction_NewEx(&g_serve_health_def, nullptr, module_name.ptr()));
  if (!serve) throw py::error_already_set();
  m.attr("serve_health") = serve;
  m.def(
      "start_health_server_thread",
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
