// Threads Python sees (pyglue/threads.h): made with their names and daemon
// flags in both forms, and joined only when alive and not the caller.
#include "pyglue/threads.h"

#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include <string>

#include "pyglue/errors.h"

namespace {

namespace py = pybind11;

TEST(Threads, AreMadeNotStartedWithTheirNameAndDaemonFlag) {
  py::gil_scoped_acquire gil;
  py::object target = py::cpp_function([] {});
  py::object named = vp::glue::make_thread(target, "worker-1", true);
  EXPECT_EQ(named.attr("name").cast<std::string>(), "worker-1");
  EXPECT_TRUE(named.attr("daemon").cast<bool>());
  EXPECT_FALSE(named.attr("is_alive")().cast<bool>());
  // The capi form takes raw pointers and returns an owning SafeRef. The handle below only borrows
  // from it, so made must outlive thread.
  vp::glue::SafeRef made = vp::glue::capi::make_thread(target.ptr(), "worker-2", false);
  py::handle thread(made.get());
  EXPECT_EQ(thread.attr("name").cast<std::string>(), "worker-2");
  EXPECT_FALSE(thread.attr("daemon").cast<bool>());
  // Without a name, Python's own default naming.
  vp::glue::SafeRef unnamed = vp::glue::capi::make_thread(target.ptr(), nullptr, true);
  // rfind with position 0 can match only at the start, so this is a prefix test: "Thread-7" gives
  // 0, and a name without the prefix gives npos.
  EXPECT_EQ(py::handle(unnamed.get()).attr("name").cast<std::string>().rfind("Thread-", 0), 0u);
}

TEST(Threads, JoinUnlessCurrentWaitsOnlyForAnotherLiveThread) {
  py::gil_scoped_acquire gil;
  // Nothing to join: None, and a thread never started.
  vp::glue::join_unless_current(py::none());
  vp::glue::capi::join_unless_current(Py_None);
  // Python's own Thread.join raises RuntimeError on a thread that was never started, so the next
  // call passes only if the join is skipped.
  py::object idle = vp::glue::make_thread(py::cpp_function([] {}), "idle", true);
  vp::glue::join_unless_current(idle);
  EXPECT_FALSE(vp::glue::is_alive(py::none()));
  EXPECT_FALSE(vp::glue::capi::is_alive(Py_None));
  EXPECT_FALSE(vp::glue::is_alive(idle));
  EXPECT_TRUE(
      vp::glue::is_current_thread(py::module_::import("threading").attr("current_thread")()));
  EXPECT_FALSE(vp::glue::is_current_thread(idle));

  // A thread that joins itself returns at once instead of failing; the
  // caller's join then waits for that thread to end.
  py::dict scope;
  py::exec(
      "import threading\n"
      "release = threading.Event()\n"
      "outcome = []\n",
      scope);
  py::object release = scope["release"];
  py::list outcome = scope["outcome"];
  py::object thread;
  // The body takes thread by reference because the object is assigned only after the body has been
  // made. Waiting on the event first keeps it from reading thread too early: the event is set only
  // after start_thread has returned and the assignment is done.
  py::object body = py::cpp_function([&thread, release, outcome]() mutable {
    release.attr("wait")();
    try {
      // Seen from inside: alive, and the current thread.
      if (vp::glue::is_alive(thread) && vp::glue::capi::is_alive(thread.ptr()) &&
          vp::glue::is_current_thread(thread)) {
        // Added only if all three checks hold. Otherwise outcome ends with one entry and the
        // length check below fails.
        outcome.append("inside");
      }
      vp::glue::join_unless_current(thread);
      vp::glue::capi::join_unless_current(thread.ptr(), py::float_(1.0).ptr());
      outcome.append("returned");
    } catch (...) {
      // Nothing may leave the body, so a failure is noted as an entry that the comparisons below
      // reject. The capi form can leave Python's error pending, hence the clear.
      outcome.append("raised");
      PyErr_Clear();
    }
  });
  thread = vp::glue::start_thread(body, "self-joining", true);
  EXPECT_TRUE(vp::glue::is_alive(thread));
  EXPECT_FALSE(vp::glue::is_current_thread(thread));
  release.attr("set")();
  // A join that times out returns without an error, so the is_alive checks after it are what tell
  // a finished thread from one still stuck after 30 seconds.
  vp::glue::join_unless_current(thread, py::float_(30.0));
  EXPECT_FALSE(vp::glue::is_alive(thread));
  EXPECT_FALSE(vp::glue::capi::is_alive(thread.ptr()));
  ASSERT_EQ(py::len(outcome), 2u);
  EXPECT_EQ(outcome[0].cast<std::string>(), "inside");
  EXPECT_EQ(outcome[1].cast<std::string>(), "returned");
}

TEST(Threads, AFailingJoinIsReportedInEachForm) {
  py::gil_scoped_acquire gil;
  py::dict scope;
  py::exec(
      "class Odd:\n"
      "    def is_alive(self):\n"
      "        raise OSError('cannot tell')\n"
      "odd = Odd()\n",
      scope);
  EXPECT_THROW(vp::glue::join_unless_current(scope["odd"]), py::error_already_set);
  EXPECT_THROW(vp::glue::is_alive(scope["odd"]), py::error_already_set);
  bool pending = false;
  try {
    // The capi form throws PyErrorSet and leaves the Python error pending, so the handler reads
    // the error's type before clearing it. If nothing is thrown, pending stays false and the test
    // fails.
    vp::glue::capi::join_unless_current(py::object(scope["odd"]).ptr());
  } catch (const vp::glue::PyErrorSet&) {
    pending = PyErr_ExceptionMatches(PyExc_OSError);
    PyErr_Clear();
  }
  EXPECT_TRUE(pending);
}

TEST(Threads, APoolLeftOutOfTheExitJoinsHasNoWorkerListedForThem) {
  py::gil_scoped_acquire gil;
  py::dict scope;
  // The jobs block on the event, so no worker is idle when the next job is submitted and pool
  // really starts two threads. _threads_queues is the table from which concurrent.futures joins
  // workers at interpreter exit.
  py::exec(
      "import concurrent.futures, concurrent.futures.thread as cft, threading\n"
      "pool = concurrent.futures.ThreadPoolExecutor(max_workers=2)\n"
      "other = concurrent.futures.ThreadPoolExecutor(max_workers=1)\n"
      "held = threading.Event()\n"
      "jobs = [pool.submit(held.wait) for _ in range(2)] + [other.submit(held.wait)]\n"
      "listed = lambda p: [t in cft._threads_queues for t in p._threads]\n",
      scope);
  auto listed = [&](const char* pool) {
    return py::str(scope["listed"](scope[pool])).cast<std::string>();
  };
  EXPECT_EQ(listed("pool"), "[True, True]");
  vp::glue::leave_out_of_exit_joins(scope["pool"]);
  EXPECT_EQ(listed("pool"), "[False, False]");
  EXPECT_EQ(listed("other"), "[True]");
  vp::glue::leave_out_of_exit_joins(py::none());  // no pool: nothing
  // The event must be set first: shutdown waits for the workers, and they are blocked on it.
  py::exec("held.set(); pool.shutdown(); other.shutdown()\n", scope);
}

}  // namespace
