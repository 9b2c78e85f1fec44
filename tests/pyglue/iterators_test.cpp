// Lazy sequences written as chains of steps (Resumable), pulled as Python
// iterators: values in order, each step run only when its value is pulled,
// and a sequence that raises or is closed ends there.
#include "pyglue/iterators.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace py = pybind11;

// Counts from `first` up to `last`, noting each step as it runs: the code
// after a yield runs only on the next pull. Counting -1 raises.
class Counter {
 public:
  Counter(int first, int last, std::vector<std::string>& ran)
      : first_(first), last_(last), ran_(ran) {}

  py::object next() { return steps_.next(); }

 private:
  py::object count(int n) {
    ran_.push_back("count " + std::to_string(n));
    if (n == -1) throw py::value_error("cannot count");
    if (n > last_) return py::object();
    return steps_.yield_then(py::int_(n), [this, n] {
      ran_.push_back("after " + std::to_string(n));
      return count(n + 1);
    });
  }

  int first_, last_;
  std::vector<std::string>& ran_;
  vp::glue::Resumable steps_{[this] { return count(first_); }};
};

py::object counting(const std::shared_ptr<Counter>& counter, bool* closed = nullptr) {
  static bool registered = false;
  if (!registered) {
    py::module_ scope = py::module_::import("types").attr("ModuleType")("scratch");
    vp::glue::register_iterator_type(scope);
    registered = true;
  }
  vp::glue::IteratorSteps steps;
  steps.next = [counter] { return counter->next(); };
  if (closed != nullptr) steps.close = [closed] { *closed = true; };
  return vp::glue::make_iterator(std::move(steps));
}

TEST(Resumable, GivesItsValuesInOrderRunningEachStepWhenPulled) {
  py::gil_scoped_acquire gil;
  std::vector<std::string> ran;
  auto counter = std::make_shared<Counter>(1, 3, ran);
  py::object it = counting(counter);
  EXPECT_EQ(vp::glue::next_value(it).cast<int>(), 1);
  EXPECT_EQ(ran, (std::vector<std::string>{"count 1"}));
  py::list rest = py::list(it);
  ASSERT_EQ(py::len(rest), 2u);
  EXPECT_EQ(rest[0].cast<int>(), 2);
  EXPECT_EQ(rest[1].cast<int>(), 3);
  EXPECT_EQ(ran, (std::vector<std::string>{"count 1", "after 1", "count 2", "after 2", "count 3",
                                           "after 3", "count 4"}));
  EXPECT_FALSE(vp::glue::next_value(it));  // ended for good
}

TEST(Resumable, AStepThatRaisesEndsTheSequence) {
  py::gil_scoped_acquire gil;
  std::vector<std::string> ran;
  auto counter = std::make_shared<Counter>(-1, 3, ran);
  py::object it = counting(counter);
  try {
    vp::glue::next_value(it);
    ADD_FAILURE() << "nothing was raised";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_ValueError));
  }
  EXPECT_FALSE(vp::glue::next_value(it));
  EXPECT_FALSE(counter->next());  // no step is left to run
}

TEST(Resumable, ClosedBeforeItsEndItsPendingStepNeverRuns) {
  py::gil_scoped_acquire gil;
  std::vector<std::string> ran;
  bool closed = false;
  auto counter = std::make_shared<Counter>(1, 3, ran);
  py::object it = counting(counter, &closed);
  EXPECT_EQ(vp::glue::next_value(it).cast<int>(), 1);
  it.attr("close")();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(vp::glue::next_value(it));
  EXPECT_EQ(ran, (std::vector<std::string>{"count 1"}));
}

}  // namespace
