// Child processes another thread may end (pyglue/children.h): a child
// started under a watch is killed by its end, one started after the end at
// once, one started under no watch never.
#include "pyglue/children.h"

#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include <memory>

namespace {

namespace py = pybind11;
using vp::glue::ChildWatch;

// A child that would run for a minute.
py::object sleeper() {
  py::module_ subprocess = py::module_::import("subprocess");
  py::module_ sys = py::module_::import("sys");
  return subprocess.attr("Popen")(
      py::make_tuple(sys.attr("executable"), "-c", "import time; time.sleep(60)"));
}

int exit_status(const py::object& proc) {
  return proc.attr("wait")(py::arg("timeout") = 30).cast<int>();
}

TEST(ChildWatch, EndKillsTheChildrenStartedUnderIt) {
  py::gil_scoped_acquire gil;
  auto watch = std::make_shared<ChildWatch>();
  ChildWatch::OnThisThread scope(watch);
  py::object proc = sleeper();
  ChildWatch::Started child(proc);
  EXPECT_FALSE(watch->ended());
  EXPECT_EQ(watch->end(), 1);
  EXPECT_TRUE(watch->ended());
  EXPECT_EQ(exit_status(proc), -9);
  EXPECT_EQ(watch->end(), 0);  // it has ended and been reaped
}

TEST(ChildWatch, AChildStartedAfterTheEndIsKilledAtOnce) {
  py::gil_scoped_acquire gil;
  auto watch = std::make_shared<ChildWatch>();
  watch->end();
  ChildWatch::OnThisThread scope(watch);
  py::object proc = sleeper();
  ChildWatch::Started child(proc);
  EXPECT_EQ(exit_status(proc), -9);
}

TEST(ChildWatch, OnlyTheThreadsOwnWatchCountsAndAChildLeavesItWithItsGuard) {
  py::gil_scoped_acquire gil;
  auto watch = std::make_shared<ChildWatch>();
  py::object unwatched = sleeper();
  {
    ChildWatch::Started child(unwatched);  // this thread is under no watch
  }
  py::object finished;
  {
    ChildWatch::OnThisThread scope(watch);
    {
      auto inner = std::make_shared<ChildWatch>();
      ChildWatch::OnThisThread nested(inner);
    }  // the outer watch is back
    finished = sleeper();
    ChildWatch::Started child(finished);
  }
  EXPECT_EQ(watch->end(), 0);  // the guard of `finished` has gone
  EXPECT_TRUE(unwatched.attr("poll")().is_none());
  EXPECT_TRUE(finished.attr("poll")().is_none());
  for (py::object* proc : {&unwatched, &finished}) {
    proc->attr("kill")();
    exit_status(*proc);
  }
}

}  // namespace
