#include "pyglue/hidden.h"

namespace vp::glue {

pybind11::module_& hidden_scope() {
  // Leaked on purpose: it lives as long as the process.
  static auto* scope = new pybind11::module_(
      pybind11::reinterpret_steal<pybind11::module_>(PyModule_New("vantor_protocol")));
  return *scope;
}

}  // namespace vp::glue
