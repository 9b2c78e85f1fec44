// A module object, not in sys.modules, that holds the pybind11 types only
// C++ hands out (iterators, descriptors, context managers), so that no
// documented module gains names of its own.
#pragma once

#include <pybind11/pybind11.h>

namespace vp::glue {

pybind11::module_& hidden_scope();

// Registers a pybind11 type once per process (types cannot be registered
// twice, and a module whose load failed may be loaded again).
template <class Register>
void register_once(Register&& reg) {
  static bool done = false;
  if (!done) {
    reg(hidden_scope());
    done = true;
  }
}

}  // namespace vp::glue
