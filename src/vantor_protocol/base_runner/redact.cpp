// Copies of API messages for log lines, with credentials masked.
#include <pybind11/pybind11.h>

#include <string>

#include "vantor_protocol/base_runner/internal.h"

namespace py = pybind11;

namespace vantor_protocol::base_runner {

namespace {

constexpr const char* kSecretField = "authorization_value";

bool is_message(const py::handle& value) { return py::hasattr(value, "ListFields"); }

// Works in place and recurses, so nested messages are masked too; ListFields yields only set
// fields, so an unset credential stays unset.
void scrub(const py::handle& message) {
  py::list fields = message.attr("ListFields")();
  for (py::handle pair : fields) {
    py::handle desc = pair[py::int_(0)];
    py::object value = pair[py::int_(1)];
    const std::string name = desc.attr("name").cast<std::string>();
    if (name == kSecretField && py::isinstance<py::str>(value)) {
      message.attr(kSecretField) = "***";
      continue;
    }
    if (desc.attr("message_type").is_none()) continue;
    // Maps must be told apart first, since iterating one gives keys, not values. A map with scalar
    // values also gets here, because its entry type is a message, hence the check on each value.
    if (py::hasattr(value, "values") && py::hasattr(value, "keys")) {  // a map
      for (py::handle v : value.attr("values")()) {
        if (is_message(v)) scrub(v);
      }
    } else if (is_message(value)) {
      scrub(value);
    } else {  // repeated messages
      for (py::handle v : value) scrub(v);
    }
  }
}

}  // namespace

// Masks a fresh copy, so the caller's message keeps its credential; a non-message comes back as
// the same object.
py::object redacted(const py::handle& message) {
  if (!is_message(message)) return py::reinterpret_borrow<py::object>(message);
  py::object copy = message.get_type()();
  copy.attr("CopyFrom")(message);
  scrub(copy);
  return copy;
}

}  // namespace vantor_protocol::base_runner
