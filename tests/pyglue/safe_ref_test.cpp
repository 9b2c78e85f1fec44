// The tools of the daemon-thread rule: SafeRef gives a reference up only
// while the GIL is held (as holds_gil tells, on any thread), exit_safe runs
// its call, and a pending error can be taken aside and restored whole.
#include "pyglue/safe_ref.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace py = pybind11;

TEST(SafeRef, GivesItsReferenceUpOnlyWithTheGil) {
  py::gil_scoped_acquire gil;
  py::object value = py::reinterpret_steal<py::object>(PyFloat_FromDouble(1.5));
  const Py_ssize_t before = Py_REFCNT(value.ptr());
  {
    vp::glue::SafeRef held = vp::glue::SafeRef::borrow(value.ptr());
    EXPECT_EQ(Py_REFCNT(value.ptr()), before + 1);
  }
  EXPECT_EQ(Py_REFCNT(value.ptr()), before);
  {
    vp::glue::SafeRef leaked = vp::glue::SafeRef::borrow(value.ptr());
    py::gil_scoped_release nogil;
    leaked.reset();  // as an exiting thread's unwind would, without the GIL
  }
  EXPECT_EQ(Py_REFCNT(value.ptr()), before + 1);  // leaked, never freed unlocked
  Py_DECREF(value.ptr());
}

TEST(HoldsGil, OnlyOnTheThreadWhoseStateHoldsIt) {
  py::gil_scoped_acquire gil;
  EXPECT_TRUE(vp::glue::holds_gil());
  bool foreign = true;  // a thread Python has never seen, while this one holds the GIL
  std::thread([&] { foreign = vp::glue::holds_gil(); }).join();
  EXPECT_FALSE(foreign);

  // A thread with a state of its own: it holds the GIL, then gives it up
  // and asks again while this thread holds it.
  std::mutex m;
  std::condition_variable cv;
  bool released = false, main_holds = false, checked = false;
  bool with = false, without = true;
  {
    py::gil_scoped_release nogil;
    EXPECT_FALSE(vp::glue::holds_gil());
    std::thread known([&] {
      py::gil_scoped_acquire acquired;
      with = vp::glue::holds_gil();
      py::gil_scoped_release again;
      std::unique_lock<std::mutex> lock(m);
      released = true;
      cv.notify_all();
      cv.wait(lock, [&] { return main_holds; });
      without = vp::glue::holds_gil();
      checked = true;
      cv.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return released; });
    }
    {
      py::gil_scoped_acquire held;
      std::unique_lock<std::mutex> lock(m);
      main_holds = true;
      cv.notify_all();
      cv.wait(lock, [&] { return checked; });
    }
    known.join();
  }
  EXPECT_TRUE(with);
  EXPECT_FALSE(without);
}

TEST(SafeRef, MovesAndReleases) {
  py::gil_scoped_acquire gil;
  vp::glue::SafeRef a = vp::glue::steal(PyLong_FromLong(7));
  vp::glue::SafeRef b = std::move(a);
  EXPECT_FALSE(a);
  ASSERT_TRUE(b);
  py::object owned = py::reinterpret_steal<py::object>(b.release());
  EXPECT_FALSE(b);
  EXPECT_EQ(owned.cast<int>(), 7);
}

TEST(ExitSafe, ReturnsWhatItsCallReturns) {
  py::gil_scoped_acquire gil;
  EXPECT_EQ(vp::glue::exit_safe([] { return 42; }), 42);
}

TEST(PendingError, IsTakenAsOneValueAndRestoredWhole) {
  py::gil_scoped_acquire gil;
  EXPECT_FALSE(vp::glue::take_error());  // none pending
  PyErr_SetString(PyExc_ValueError, "kept");
  vp::glue::SafeRef error = vp::glue::take_error();
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  ASSERT_TRUE(error);
  EXPECT_TRUE(PyObject_TypeCheck(error.get(), reinterpret_cast<PyTypeObject*>(PyExc_ValueError)));
  PyObject* value = error.get();
  vp::glue::restore_error(std::move(error));
  py::error_already_set restored;
  EXPECT_TRUE(restored.value().is(py::handle(value)));
  EXPECT_EQ(py::str(restored.value()).cast<std::string>(), "kept");
}

}  // namespace
