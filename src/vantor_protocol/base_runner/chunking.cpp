// Splitting of work items with more inputs than the batch limit into chunk
// items, lazily, one chunk per pull, through the messages' own reflection.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "pyglue/functions.h"
#include "pyglue/iterators.h"
#include "vantor_protocol/base_runner/internal.h"

namespace vantor_protocol::base_runner {

namespace {

constexpr const char* kPostModelOutputsRequest = "post_model_outputs_request";
constexpr const char* kInputs = "inputs";

bool is_repeated(const py::handle& field_desc) {
  // Newer message libraries name it; older ones only have the label.
  if (py::hasattr(field_desc, VP_NAME("is_repeated")))
    return field_desc.attr(VP_NAME("is_repeated")).cast<bool>();
  return field_desc.attr(VP_NAME("label")).equal(field_desc.attr(VP_NAME("LABEL_REPEATED")));
}

bool is_message_type(const py::handle& field_desc) {
  return field_desc.attr(VP_NAME("type")).equal(field_desc.attr(VP_NAME("TYPE_MESSAGE")));
}

// A map field whose values are messages. Their containers refuse `update`
// (a message value cannot be assigned, only copied into its entry).
bool is_message_map(const py::handle& field_desc) {
  py::object entry = field_desc.attr(VP_NAME("message_type"));
  if (entry.is_none() ||
      !entry.attr(VP_NAME("GetOptions"))().attr(VP_NAME("map_entry")).cast<bool>())
    return false;
  py::object value_desc = entry.attr(VP_NAME("fields_by_name")).attr(VP_NAME("get"))("value");
  return !value_desc.is_none() && is_message_type(value_desc);
}

// The batch limit as a number of inputs per chunk, or 0 for no limit. An
// absent, empty or zero limit is no limit; so is one below 1, which could
// otherwise split an item into no chunk at all.
std::int64_t chunk_size(const py::handle& max_batch_inputs) {
  if (!py::bool_(py::reinterpret_borrow<py::object>(max_batch_inputs))) return 0;
  PyObject* index = PyNumber_Index(max_batch_inputs.ptr());
  if (index == nullptr) throw py::error_already_set();
  const py::object owned = py::reinterpret_steal<py::object>(index);
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow > 0) return INT64_MAX;  // more than any item can hold: never splits
  if (overflow < 0 || v < 1) return 0;
  return v;
}

struct ChunkState {
  py::object req;
  py::object max_batch_inputs;
  ChunkFunction func;
  bool started = false;
  bool finished = false;
  std::int64_t limit = 0;
  std::int64_t num_inputs = 0;
  std::int64_t next_start = 0;
  py::object inputs;    // the received item's inputs, read chunk by chunk
  py::object base_req;  // every field of the item but its inputs
};

py::object build_base(const py::object& req) {
  py::object base_req = req.get_type()();
  for (py::handle item : req.attr(VP_NAME("ListFields"))()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object desc = pair[0];
    py::object value = pair[1];
    if (desc.attr(VP_NAME("name")).cast<std::string>() == kPostModelOutputsRequest) {
      py::object pmor = base_req.attr(kPostModelOutputsRequest);
      for (py::handle pmo_item : value.attr(VP_NAME("ListFields"))()) {
        py::tuple pmo_pair = py::reinterpret_borrow<py::tuple>(pmo_item);
        py::object pmo_desc = pmo_pair[0];
        if (pmo_desc.attr(VP_NAME("name")).cast<std::string>() == kInputs) continue;
        safe_copy_field(pmor, pmo_desc, pmo_pair[1]);
      }
    } else {
      safe_copy_field(base_req, desc, value);
    }
  }
  return base_req;
}

// The next chunk's result, or an empty object once every chunk has run.
py::object next_chunk(ChunkState& s) {
  if (s.finished) return py::object();
  if (!s.started) {
    s.started = true;
    s.inputs = s.req.attr(kPostModelOutputsRequest).attr(kInputs);
    s.num_inputs = static_cast<std::int64_t>(py::len(s.inputs));
    s.limit = chunk_size(s.max_batch_inputs);
    if (s.limit == 0 || s.num_inputs <= s.limit) {
      // No split: the received item itself, not a copy.
      s.finished = true;
      ChunkFunction func = std::move(s.func);
      py::object req = std::move(s.req);
      s.inputs = py::object();
      return func(req);
    }
    s.base_req = build_base(s.req);
  }
  if (s.next_start >= s.num_inputs) {
    s.finished = true;
    return py::object();
  }
  const std::int64_t start = s.next_start;
  const std::int64_t stop = start + s.limit < s.num_inputs ? start + s.limit : s.num_inputs;
  s.next_start = stop;
  py::object chunk_req = s.req.get_type()();
  chunk_req.attr(VP_NAME("CopyFrom"))(s.base_req);
  // Slicing hands out references; extend copies each input once, into this
  // chunk only.
  chunk_req.attr(kPostModelOutputsRequest)
      .attr(kInputs)
      .attr(VP_NAME("extend"))(s.inputs[py::slice(start, stop, 1)]);
  return s.func(chunk_req);
}

}  // namespace

void safe_copy_field(py::object target_msg, py::object field_desc, py::object field_value) {
  const std::string name = field_desc.attr(VP_NAME("name")).cast<std::string>();
  if (is_repeated(field_desc)) {
    py::object container = target_msg.attr(name.c_str());
    if (is_message_map(field_desc)) {
      // update() would assign message values, which the containers refuse:
      // copy each entry into the entry the container creates for its key.
      for (py::handle entry : field_value.attr(VP_NAME("items"))()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(entry);
        container[kv[0]].attr(VP_NAME("CopyFrom"))(kv[1]);
      }
      return;
    }
    if (!py::hasattr(container, VP_NAME("extend"))) {
      container.attr(VP_NAME("update"))(field_value);
      return;
    }
    try {
      container.attr(VP_NAME("extend"))(field_value);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_AttributeError)) throw;
      container.attr(VP_NAME("update"))(field_value);
    }
    return;
  }
  if (is_message_type(field_desc)) {
    target_msg.attr(name.c_str()).attr(VP_NAME("CopyFrom"))(field_value);
    return;
  }
  py::setattr(target_msg, name.c_str(), field_value);
}

py::object process_chunked_request(py::object req, py::object max_batch_inputs, py::object func) {
  return chunked_request(std::move(req), std::move(max_batch_inputs),
                         [func = std::move(func)](const py::object& chunk) { return func(chunk); });
}

py::object chunked_request(py::object req, py::object max_batch_inputs, ChunkFunction func) {
  auto state = std::make_shared<ChunkState>();
  state->req = std::move(req);
  state->max_batch_inputs = std::move(max_batch_inputs);
  state->func = std::move(func);
  vp::glue::IteratorSteps steps;
  steps.next = [state]() { return next_chunk(*state); };
  return vp::glue::make_iterator(std::move(steps));
}

void add_chunking_functions(py::module_& m) {
  constexpr const char* kModule = "vantor_protocol.base_runner";
  m.attr(VP_NAME("safe_copy_field")) =
      vp::glue::function(kModule, "safe_copy_field", &safe_copy_field, py::arg("target_msg"),
                         py::arg("field_desc"), py::arg("field_value"));
  m.attr(VP_NAME("process_chunked_request")) =
      vp::glue::function(kModule, "process_chunked_request", &process_chunked_request,
                         py::arg("req"), py::arg("max_batch_inputs"), py::arg("func"));
}

}  // namespace vantor_protocol::base_runner
