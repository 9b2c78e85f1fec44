// Python locks held from C++: acquired and released, released at the end of
// the scope with a pending error kept, and failures reported.
#include "pyglue/locks.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

namespace py = pybind11;

// Drives the two scoped holders of a Python lock and asks the lock itself, through its locked()
// method, whether they worked. HeldLock reports failure by a false result with the Python error
// left pending, while PyLockGuard acquires in its constructor and throws. Both let go at the end
// of their scope, and all of this runs with the GIL held.
bool locked(const py::object& lock) { return lock.attr("locked")().cast<bool>(); }

TEST(HeldLock, AcquiresAndReleases) {
  py::gil_scoped_acquire gil;
  py::object lock = vp::glue::new_lock();
  {
    vp::glue::HeldLock held(vp::glue::SafeRef::borrow(lock.ptr()));
    ASSERT_TRUE(held.acquire());
    EXPECT_TRUE(locked(lock));
    // After an explicit release the destructor must do nothing more: releasing a Python lock that
    // is not held raises RuntimeError.
    ASSERT_TRUE(held.release());
    EXPECT_FALSE(locked(lock));
  }
  EXPECT_FALSE(locked(lock));
}

TEST(HeldLock, TheEndOfTheScopeReleasesAndKeepsThePendingError) {
  py::gil_scoped_acquire gil;
  py::object lock = vp::glue::new_lock();
  {
    vp::glue::HeldLock held(vp::glue::SafeRef::borrow(lock.ptr()));
    ASSERT_TRUE(held.acquire());
    // Set while the lock is held, so the destructor has to make its release call with an error
    // already pending and leave that error in place.
    PyErr_SetString(PyExc_KeyError, "pending");
  }
  EXPECT_FALSE(locked(lock));
  ASSERT_NE(PyErr_Occurred(), nullptr);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyError));
  PyErr_Clear();
}

TEST(HeldLock, AFailedLookupFailsTheAcquire) {
  py::gil_scoped_acquire gil;
  PyErr_SetString(PyExc_AttributeError, "no lock");
  // An empty reference is what a failed attribute lookup yields. acquire must then return false
  // and keep the lookup's own AttributeError.
  vp::glue::HeldLock held{vp::glue::SafeRef()};
  EXPECT_FALSE(held.acquire());
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_AttributeError));
  PyErr_Clear();
}

TEST(HeldLock, GuardsALockMadeForCApiCode) {
  py::gil_scoped_acquire gil;
  vp::glue::SafeRef lock = vp::glue::capi::new_lock();
  py::object as_object = py::reinterpret_borrow<py::object>(lock.get());
  EXPECT_TRUE(py::isinstance(as_object, py::type::of(vp::glue::new_lock())));
  {
    vp::glue::HeldLock held(vp::glue::SafeRef::borrow(lock.get()));
    ASSERT_TRUE(held.acquire());
    EXPECT_TRUE(locked(as_object));
    // Not re-entrant: another acquire would wait.
    EXPECT_FALSE(as_object.attr("acquire")(false).cast<bool>());
  }
  EXPECT_FALSE(locked(as_object));
}

TEST(HeldLock, WaitsForALockHeldElsewhere) {
  py::gil_scoped_acquire gil;
  py::object lock = vp::glue::new_lock();
  // Taken directly and not through a holder, so the acquire below really has to wait.
  ASSERT_TRUE(lock.attr("acquire")().cast<bool>());
  // The other thread can take the GIL only while the acquire below waits
  // for the lock with the GIL given up.
  std::thread other([&lock] {
    py::gil_scoped_acquire other_gil;
    lock.attr("release")();
  });
  {
    vp::glue::HeldLock held(vp::glue::SafeRef::borrow(lock.ptr()));
    EXPECT_TRUE(held.acquire());
    EXPECT_TRUE(locked(lock));
  }
  EXPECT_FALSE(locked(lock));
  // The other thread may still need the GIL to finish after its release, so joining while holding
  // it could deadlock. This object is destroyed before gil, which restores the expected order.
  py::gil_scoped_release no_gil;
  other.join();
}

TEST(PyLockGuard, HoldsForItsScopeAndThrowsWhatTheAcquireRaises) {
  py::gil_scoped_acquire gil;
  py::object lock = vp::glue::new_lock();
  {
    vp::glue::PyLockGuard guard(lock);
    EXPECT_TRUE(locked(lock));
  }
  EXPECT_FALSE(locked(lock));
  // A plain object has no acquire method, hence the AttributeError when the guard is constructed.
  py::object not_a_lock = py::module_::import("builtins").attr("object")();
  try {
    vp::glue::PyLockGuard guard(not_a_lock);
    ADD_FAILURE() << "acquired something that is not a lock";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_AttributeError));
  }
}

}  // namespace
