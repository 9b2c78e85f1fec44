// vantor_protocol.utils: a package module with nothing of its own.
#include <pybind11/pybind11.h>

namespace vantor_protocol::utils {

void init(pybind11::module_&) {}

}  // namespace vantor_protocol::utils
