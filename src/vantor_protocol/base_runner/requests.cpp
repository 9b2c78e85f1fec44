// The requests the runner sends and the metadata of its calls, built in one
// place: the stream-start requests of the request cycle and of the control
// connection, the output and failure requests, request ids and call
// metadata.
//
// The control connection builds its requests on its daemon thread, so all of
// this calls Python through the C API and holds its references in SafeRef
// (pyglue/safe_ref.h).
#include <pybind11/pybind11.h>

#include <cstring>
#include <utility>

#include "pyglue/calls.h"
#include "pyglue/names.h"
#include "pyglue/safe_ref.h"
#include "vantor_protocol/base_runner/internal.h"

namespace vantor_protocol::base_runner {

namespace {

using vp::glue::SafeRef;
using vp::glue::steal;

SafeRef api_attr(const py::object& module, const char* name) {
  return steal(PyObject_GetAttr(module.ptr(), vp::glue::cached_name(name)));
}

// kwargs[key] = value, the key by its interned name.
int set_key(PyObject* kwargs, const char* key, PyObject* value) {
  return PyDict_SetItem(kwargs, vp::glue::cached_name(key), value);
}

// type(**kwargs).
SafeRef construct(PyObject* type, PyObject* kwargs) {
  SafeRef no_args = steal(PyTuple_New(0));
  if (!no_args) return no_args;
  return steal(PyObject_Call(type, no_args.get(), kwargs));
}

// The identity fields every request carries, under the given runner id.
SafeRef identity_fields(const RunnerIdentity& id, PyObject* runner_id) {
  SafeRef kwargs = steal(PyDict_New());
  if (!kwargs) return kwargs;
  const std::pair<const char*, PyObject*> fields[] = {
      {"user_app_id", id.user_app_id.get()},
      {"runner_id", runner_id},
      {"nodepool_id", id.nodepool_id.get()},
      {"compute_cluster_id", id.compute_cluster_id.get()},
  };
  for (const auto& [key, value] : fields) {
    if (set_key(kwargs.get(), key, value) < 0) return SafeRef();
  }
  return kwargs;
}

}  // namespace

bool read_identity(PyObject* runner, RunnerIdentity& id) {
  const std::pair<SafeRef*, const char*> fields[] = {
      {&id.runner_id, "runner_id"},
      {&id.runner_replica_id, "runner_replica_id"},
      {&id.user_app_id, "user_app_id"},
      {&id.nodepool_id, "nodepool_id"},
      {&id.compute_cluster_id, "compute_cluster_id"},
  };
  for (const auto& [field, name] : fields) {
    *field = steal(PyObject_GetAttr(runner, vp::glue::cached_name(name)));
    if (!*field) return false;
  }
  return true;
}

SafeRef make_status(const char* code, const char* description) {
  SafeRef code_value = api_attr(api().status_code_pb2, code);
  SafeRef text = steal(PyUnicode_FromString(description));
  SafeRef type = api_attr(api().status_pb2, "Status");
  SafeRef kwargs = steal(PyDict_New());
  if (!code_value || !text || !type || !kwargs ||
      set_key(kwargs.get(), "code", code_value.get()) < 0 ||
      set_key(kwargs.get(), "description", text.get()) < 0) {
    return SafeRef();
  }
  return construct(type.get(), kwargs.get());
}

SafeRef stream_start_request(const RunnerIdentity& id, PyObject* runner_id, PyObject* status) {
  SafeRef type = api_attr(api().resources_pb2, "PostRunnerItemOutputsRequest");
  SafeRef kwargs = identity_fields(id, runner_id);
  if (!type || !kwargs ||
      set_key(kwargs.get(), "runner_replica_id", id.runner_replica_id.get()) < 0 ||
      set_key(kwargs.get(), "status", status) < 0) {
    return SafeRef();
  }
  return construct(type.get(), kwargs.get());
}

bool OutputRequests::init(PyObject* runner, PyObject* item_id, PyObject* status) {
  RunnerIdentity id;
  if (!read_identity(runner, id)) return false;
  type_ = api_attr(api().resources_pb2, "PostRunnerItemOutputsRequest");
  fields_ = identity_fields(id, id.runner_id.get());
  return type_ && fields_ && set_key(fields_.get(), "runner_item_id", item_id) == 0 &&
         set_key(fields_.get(), "status", status) == 0;
}

SafeRef OutputRequests::make(PyObject* output) const {
  SafeRef kwargs = steal(PyDict_Copy(fields_.get()));
  SafeRef outputs = steal(PyTuple_Pack(1, output));
  if (!kwargs || !outputs ||
      PyDict_SetItem(kwargs.get(), VP_NAME("runner_item_outputs").ptr(), outputs.get()) < 0) {
    return SafeRef();
  }
  return construct(type_.get(), kwargs.get());
}

SafeRef request_id(const char* prefix, const char* suffix) {
  // uuid.uuid4().hex without building the UUID object: 16 random bytes from
  // os.urandom with the version and variant bits of a version-4 UUID.
  static PyObject* os = nullptr;  // kept for the process
  if (os == nullptr) {
    PyObject* imported = PyImport_ImportModule("os");
    if (imported == nullptr) return SafeRef();
    vp::glue::detail::keep_first(os, imported);
  }
  SafeRef sixteen = steal(PyLong_FromLong(16));
  SafeRef raw =
      sixteen ? steal(vp::glue::vectorcall_method(os, VP_NAME("urandom").ptr(), sixteen.get()))
              : SafeRef();
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (!raw || PyBytes_AsStringAndSize(raw.get(), &data, &size) != 0) return SafeRef();
  if (size != 16) {
    PyErr_SetString(PyExc_RuntimeError, "os.urandom returned a short read");
    return SafeRef();
  }
  unsigned char bytes[16];
  std::memcpy(bytes, data, 16);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static const char digits[] = "0123456789abcdef";
  char hex[33];
  for (int i = 0; i < 16; ++i) {
    hex[2 * i] = digits[bytes[i] >> 4];
    hex[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  hex[32] = '\0';
  return steal(PyUnicode_FromFormat("%s%s%s", prefix, hex, suffix));
}

SafeRef call_metadata(PyObject* request_id, PyObject* auth_helper) {
  SafeRef key =
      steal(PyObject_GetAttr(module().ptr(), VP_NAME("REQ_ID_METADATA_REQUEST_KEY").ptr()));
  SafeRef metadata = steal(PyList_New(0));
  SafeRef pair = key ? steal(PyTuple_Pack(2, key.get(), request_id)) : SafeRef();
  if (!metadata || !pair || PyList_Append(metadata.get(), pair.get()) < 0) return SafeRef();
  // Only the first pair of the client's authentication metadata is sent.
  SafeRef auth = steal(PyObject_GetAttr(auth_helper, VP_NAME("metadata").ptr()));
  if (!auth) return auth;
  const Py_ssize_t n = PyObject_Length(auth.get());
  if (n < 0) return SafeRef();
  if (n > 0) {
    SafeRef first = steal(PySequence_GetItem(auth.get(), 0));
    SafeRef first_pair = first ? steal(PySequence_Tuple(first.get())) : SafeRef();
    if (!first_pair || PyList_Append(metadata.get(), first_pair.get()) < 0) return SafeRef();
  }
  return metadata;
}

}  // namespace vantor_protocol::base_runner
