// C++ state on Python objects (pyglue/capsules.h): a capsule owns its value
// until it is freed, and a capsule of another name is refused.
#include "pyglue/capsules.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

namespace py = pybind11;

// Both a shared_ptr<State> and a plain State are stored under this name, so each read asks for the
// type that was put in.
constexpr const char* kName = "tests.pyglue.state";

struct State {
  int value = 0;
};

TEST(Capsules, OwnTheirValueUntilFreed) {
  py::gil_scoped_acquire gil;
  auto shared = std::make_shared<State>();
  shared->value = 5;
  // Observes the State without keeping it alive.
  std::weak_ptr<State> watch = shared;
  {
    // Moved in, so the capsule is the sole owner; a copy left in the test would keep the State
    // alive past the block.
    py::object capsule = vp::glue::capsule_of(std::move(shared), kName);
    auto& held = vp::glue::capsule_value<std::shared_ptr<State>>(capsule, kName);
    EXPECT_EQ(held->value, 5);
    // The write goes through the first reference and is seen by a second read, so both reach one
    // State.
    held->value = 6;
    EXPECT_EQ(vp::glue::capsule_value<std::shared_ptr<State>>(capsule, kName)->value, 6);
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());  // freed with the capsule

  vp::glue::SafeRef plain = vp::glue::capi::capsule_of(State{9}, kName);
  EXPECT_EQ(vp::glue::capi::capsule_value<State>(plain.get(), kName).value, 9);
}

TEST(Capsules, AnotherKindIsRefused) {
  py::gil_scoped_acquire gil;
  py::object capsule = vp::glue::capsule_of(State{1}, kName);
  try {
    vp::glue::capsule_value<State>(capsule, "tests.pyglue.other");
    ADD_FAILURE() << "a capsule of another name was read";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_ValueError));
  }
  // Starts false, so the test also fails if nothing is thrown.
  bool refused = false;
  try {
    // A str is not a capsule at all, yet gives the same ValueError as a wrong name.
    vp::glue::capi::capsule_value<State>(py::str("no capsule").ptr(), kName);
  } catch (const vp::glue::PyErrorSet&) {
    refused = PyErr_ExceptionMatches(PyExc_ValueError);
    PyErr_Clear();
  }
  EXPECT_TRUE(refused);
}

}  // namespace
