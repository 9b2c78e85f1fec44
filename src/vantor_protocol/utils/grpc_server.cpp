// vantor_protocol.utils.grpc_server: GRPCServer, a gRPC server with fixed
// channel options, a cap on RPCs in progress and plain or TLS ports.
//
// Only hosting processes import this module; nothing else in the package
// does, so grpc's server machinery is loaded only where it is used.
#include <pybind11/pybind11.h>

#include "pyglue/classes.h"
#include "pyglue/logging.h"
#include "pyglue/objects.h"
#include "pyglue/settings.h"

namespace py = pybind11;

namespace vantor_protocol::utils::grpc_server {

namespace {

constexpr const char* kModule = "vantor_protocol.utils.grpc_server";
constexpr int kDefaultMaxMessageLength = 64 * 1024 * 1024;
constexpr int kDefaultMaxQueueSize = 10;

// The variable's value, or "" when it is not set.
py::str env_or_empty(const char* name) {
  auto value = vp::glue::getenv(name);
  return value ? *value : py::str("");
}

// The whole file as bytes; the file is closed whatever happens.
py::bytes read_file(const py::str& path) {
  py::object file = py::module_::import("io").attr("open")(path, "rb");
  py::object data;
  try {
    data = file.attr("read")();
  } catch (py::error_already_set&) {
    // The read's error is the one to report; a failure to close on top of it
    // would only hide it.
    try {
      file.attr("close")();
    } catch (py::error_already_set&) {
    }
    throw;
  }
  file.attr("close")();
  return py::reinterpret_borrow<py::bytes>(data);
}

void init_server(py::object cls, py::object self, py::object thread_pool, py::object max_msg_length,
                 py::object max_qsize, py::object compression) {
  py::module_ cygrpc = py::module_::import("grpc._cython.cygrpc");
  py::list options;
  options.append(py::make_tuple(cygrpc.attr("ChannelArgKey").attr("max_receive_message_length"),
                                max_msg_length));
  options.append(py::make_tuple("grpc.http2.min_ping_interval_without_data_ms", 60000));
  options.append(py::make_tuple("grpc.keepalive_permit_without_calls", 1));
  if (vp::glue::truthy(compression)) {
    options.append(py::make_tuple("grpc.default_compression_algorithm", compression));
  }

  py::object maximum_concurrent_rpcs = py::none();
  if (!max_qsize.is_none()) {
    py::object workers = thread_pool.attr("_max_workers");
    maximum_concurrent_rpcs = vp::glue::checked(PyNumber_Add(workers.ptr(), max_qsize.ptr()));
  }

  py::object super = py::module_::import("builtins").attr("super");
  super(cls, self).attr("__init__")(thread_pool, py::tuple(), py::none(), options,
                                    maximum_concurrent_rpcs, compression, py::none());
}

py::object add_port_to_server(py::object self, py::object addr, py::object enable_tls) {
  // Both are read on every call, so a host may rotate its files or switch
  // them between ports.
  const py::str cert_path = env_or_empty("TLS_CERT_PATH");
  const py::str key_path = env_or_empty("TLS_KEY_PATH");
  if (vp::glue::truthy(enable_tls)) {
    const py::bytes private_key = read_file(key_path);
    const py::bytes certificate_chain = read_file(cert_path);
    py::object credentials = py::module_::import("grpc").attr("ssl_server_credentials")(
        py::make_tuple(py::make_tuple(private_key, certificate_chain)));
    vp::glue::log("info", "Adding secure port %s", addr);
    return self.attr("add_secure_port")(addr, credentials);
  }
  vp::glue::log("info", "Adding insecure port %s", addr);
  return self.attr("add_insecure_port")(addr);
}

}  // namespace

void init(py::module_& m) {
  // Everything that can fail comes before the class exists.
  py::object base = py::module_::import("grpc._server").attr("_Server");
  py::module_::import("grpc._cython.cygrpc");
  py::module_::import("vantor.utils.logging");

  py::object cls = vp::glue::new_class(
      "GRPCServer", kModule, py::make_tuple(base),
      [&](py::dict& ns) {
        ns["add_port_to_server"] = vp::glue::method(
            "add_port_to_server", &add_port_to_server, py::arg("addr"),
            py::arg("enable_tls") = false,
            "Adds a listening port at `addr`, with TLS from the files named by "
            "TLS_KEY_PATH and TLS_CERT_PATH when `enable_tls` is true, and returns the "
            "bound port.");
      },
      "A gRPC server with a maximum received message size, keepalive tolerance, "
      "optional default compression and a cap on RPCs in progress.");
  // __init__ needs the class itself, for super(); the class and its
  // __init__ keep each other alive, as a class statement's would.
  cls.attr("__init__") = vp::glue::method(
      "__init__",
      [cls](py::object self, py::object thread_pool, py::object max_msg_length,
            py::object max_qsize, py::object compression) {
        init_server(cls, self, thread_pool, max_msg_length, max_qsize, compression);
      },
      py::arg("thread_pool"), py::arg("max_msg_length") = kDefaultMaxMessageLength,
      py::arg("max_qsize") = kDefaultMaxQueueSize, py::arg("compression") = py::none());
  vp::glue::place_in(cls.attr("__init__"), cls);
  m.attr("GRPCServer") = cls;
}

}  // namespace vantor_protocol::utils::grpc_server
