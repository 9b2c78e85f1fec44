// Python iterators whose steps are C++ functions.
//
// Each lazy sequence of the runner (send iterator, receive side, adapters,
// chunker) is an object of one small type: `__next__` runs a C++ step that
// returns the next value or throws py::stop_iteration. Like a generator, the
// iterator is finished once a step ends or raises, and refuses re-entry from
// another thread while a step runs.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>

namespace vp::glue {

namespace py = pybind11;

struct IteratorSteps {
  // Returns the next value; throws py::stop_iteration at the end. Runs with
  // the GIL held.
  std::function<py::object()> next;
  // Optional: what close() does for a sequence that has not finished (release
  // what it holds, close inner sequences). Also run when the iterator is
  // discarded unfinished. Runs with the GIL held; must not throw.
  std::function<void()> close;
};

// A new iterator object over the given steps.
py::object make_iterator(IteratorSteps steps);

// Registers the iterator type; called once while the package loads.
void register_iterator_type(py::module_& scope);

}  // namespace vp::glue
