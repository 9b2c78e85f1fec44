// Python iterators whose steps are C++ functions.
//
// Each lazy sequence of the runner (send iterator, receive side, adapters,
// chunker) is an object of one small type: `__next__` runs a C++ step that
// returns the next value, or an empty object at the end. Like a generator,
// the iterator is finished once a step ends or raises, and refuses re-entry
// from another thread while a step runs.
//
// The type is written with the C API so that the end of a sequence is the
// iterator protocol's own (NULL without an exception set) and costs no C++
// exception on the way out.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <utility>

namespace vp::glue {

namespace py = pybind11;

struct IteratorSteps {
  // Returns the next value, or an empty py::object (`py::object()`) at the
  // end; throwing py::stop_iteration ends the sequence too. Runs with the GIL
  // held.
  std::function<py::object()> next;
  // Optional: what close() does for a sequence that has not finished (release
  // what it holds, close inner sequences). Also run when the iterator is
  // discarded unfinished. Runs with the GIL held; must not throw.
  std::function<void()> close;
};

// A new iterator object over the given steps.
py::object make_iterator(IteratorSteps steps);

// A lazy sequence written the way a generator reads, as a chain of steps:
// a step runs until the sequence's next value and hands it over with
// yield_then(value, after), where `after` is what the next pull runs (the
// code after the generator's `yield`); a step that returns an empty object
// ends the sequence, and so does one that throws. A sequence whose state is
// C++ keeps one, and its IteratorSteps::next calls next():
//
//   py::object first() { ...; return steps_.yield_then(value, [this] { return rest(); }); }
class Resumable {
 public:
  using Step = std::function<py::object()>;

  explicit Resumable(Step first) : then_(std::move(first)) {}

  // Runs the step that follows the value handed over last; an empty object
  // once the sequence has ended.
  py::object next() {
    Step step = std::move(then_);
    then_ = nullptr;
    return step ? step() : py::object();
  }

  // Hands `value` over; the next pull runs `after`.
  py::object yield_then(py::object value, Step after) {
    then_ = std::move(after);
    return value;
  }

 private:
  Step then_;
};

// Registers the iterator type; called once while the package loads.
void register_iterator_type(py::module_& scope);

// The next value of a Python iterator, or an empty object at its end; an
// error of the iterator is thrown as py::error_already_set.
inline py::object next_value(const py::handle& iterator) {
  PyObject* value = PyIter_Next(iterator.ptr());
  if (value == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object();
  }
  return py::reinterpret_steal<py::object>(value);
}

}  // namespace vp::glue
