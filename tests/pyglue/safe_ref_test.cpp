// The tools of the daemon-thread rule: SafeRef gives a reference up only
// while the GIL is held, exit_safe runs its call, and a pending error can be
// taken aside and restored whole.
#include "pyglue/safe_ref.h"

#include <gtest/gtest.h>

#include <string>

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
