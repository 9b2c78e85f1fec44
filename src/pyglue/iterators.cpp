#include "pyglue/iterators.h"

#include <utility>

namespace vp::glue {

namespace {

class CppIterator {
 public:
  explicit CppIterator(IteratorSteps steps) : steps_(std::move(steps)) {}
  CppIterator(const CppIterator&) = delete;
  CppIterator& operator=(const CppIterator&) = delete;

  ~CppIterator() {
    // pybind11 runs the destructor with the GIL held.
    finish();
  }

  py::object next() {
    if (finished_) throw py::stop_iteration();
    if (running_) {
      PyErr_SetString(PyExc_ValueError, "generator already executing");
      throw py::error_already_set();
    }
    running_ = true;
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{running_};
    try {
      return steps_.next();
    } catch (py::stop_iteration&) {
      release_steps();
      throw;
    } catch (py::error_already_set&) {
      release_steps();
      throw;
    } catch (std::exception&) {
      release_steps();
      throw;
    }
  }

  void close() {
    if (running_) {
      PyErr_SetString(PyExc_ValueError, "generator already executing");
      throw py::error_already_set();
    }
    finish();
  }

 private:
  // A sequence that ended or raised has released what it held: only drop
  // the steps (and what they captured).
  void release_steps() {
    finished_ = true;
    steps_ = IteratorSteps{};
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    auto close = std::move(steps_.close);
    steps_ = IteratorSteps{};
    if (close) close();
  }

  IteratorSteps steps_;
  bool finished_ = false;
  bool running_ = false;
};

}  // namespace

void register_iterator_type(py::module_& scope) {
  static bool registered = false;
  if (registered) return;
  py::class_<CppIterator>(scope, "iterator")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &CppIterator::next)
      .def("close", &CppIterator::close);
  registered = true;
}

py::object make_iterator(IteratorSteps steps) {
  return py::cast(new CppIterator(std::move(steps)), py::return_value_policy::take_ownership);
}

}  // namespace vp::glue
