// Durations and clocks (pyglue/durations.h) in both forms: exact
// microseconds both ways, TypeError for what is no timedelta, and clocks read
// through the time module as it is at the moment of the reading.
#include "pyglue/durations.h"

#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include <cstdint>
#include <limits>
#include <string>

#include "pyglue/errors.h"

namespace {

namespace py = pybind11;
namespace capi = vp::glue::capi;

// The parameter is a signed count of microseconds. Only the TEST_P cases use this fixture: a plain
// TEST under the same suite name derives from ::testing::Test and has no GetParam().
class Durations : public ::testing::TestWithParam<std::int64_t> {};

TEST_P(Durations, RoundTripExactlyInBothForms) {
  py::gil_scoped_acquire gil;
  const std::int64_t micros = GetParam();
  py::object delta = vp::glue::timedelta_from_micros(micros);
  // Python's own constructor gives the expected value, so a mistake shared by both C++ forms still
  // shows.
  py::object expected =
      py::module_::import("datetime").attr("timedelta")(py::arg("microseconds") = micros);
  EXPECT_TRUE(delta.equal(expected));
  // A timedelta keeps only its days negative: -1 is stored as -1 day, 86399 seconds and 999999
  // microseconds, and the way back has to add these up to -1 again.
  EXPECT_EQ(vp::glue::timedelta_to_micros(delta), micros);
  vp::glue::SafeRef made = capi::timedelta_from_micros(micros);
  EXPECT_TRUE(py::handle(made.get()).equal(expected));
  EXPECT_EQ(capi::timedelta_to_micros(made.get()), micros);
}

// The least 64-bit value is stored with -106751992 days, and those days alone, in microseconds,
// already lie below the 64-bit range. The total fits only once the positive seconds are added, so
// the order of the arithmetic matters.
INSTANTIATE_TEST_SUITE_P(Values, Durations,
                         ::testing::Values(0, 1, -1, 999999, 86400000000LL, -86400000001LL,
                                           123456789012345LL,
                                           std::numeric_limits<std::int64_t>::max(),
                                           std::numeric_limits<std::int64_t>::min()));

// A timedelta reaches 999999999 days; 64-bit microseconds end near 106 751 991.
TEST(Durations, BeyondSixtyFourBitMicrosecondsIsAnOverflowError) {
  py::gil_scoped_acquire gil;
  py::object timedelta = py::module_::import("datetime").attr("timedelta");
  const std::int64_t most = std::numeric_limits<std::int64_t>::max();
  const std::int64_t least = std::numeric_limits<std::int64_t>::min();
  // The last two lie one microsecond outside the 64-bit range, one at either end; Python takes
  // that step, as the sum would overflow in C++.
  for (py::object delta :
       {py::object(timedelta.attr("max")), py::object(timedelta.attr("min")),
        timedelta(py::arg("microseconds") = most) + timedelta(py::arg("microseconds") = 1),
        timedelta(py::arg("microseconds") = least) - timedelta(py::arg("microseconds") = 1)}) {
    try {
      vp::glue::timedelta_to_micros(delta);
      ADD_FAILURE() << "converted " << std::string(py::repr(delta));
    } catch (py::error_already_set& e) {
      EXPECT_TRUE(e.matches(PyExc_OverflowError)) << std::string(py::repr(delta));
    }
    // This form throws only a marker and leaves the error in the thread's indicator. It is tested
    // there and then cleared, or the next round would call Python with an error pending.
    try {
      capi::timedelta_to_micros(delta.ptr());
      ADD_FAILURE() << "converted " << std::string(py::repr(delta));
    } catch (const vp::glue::PyErrorSet&) {
      EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_OverflowError));
      PyErr_Clear();
    }
  }
}

TEST(Durations, FromSecondsReachesTheWholeRangeOfATimedelta) {
  py::gil_scoped_acquire gil;
  py::object timedelta = py::module_::import("datetime").attr("timedelta");
  struct Case {
    std::int64_t seconds;
    std::int32_t micros;
  };
  // This is 86399999999999, the last whole second of timedelta.max. In microseconds it would not
  // fit 64 bits, so seconds and microseconds have to be passed apart to reach it.
  const std::int64_t last_second = 999999999LL * 86400 + 86399;
  // The microseconds count upward even from a negative second: {-1, 5} means -0.999995 seconds,
  // not -1.000005.
  for (const Case& c : {Case{0, 0}, Case{15724975366999, 999999}, Case{-1, 5},
                        Case{last_second, 999999}, Case{-999999999LL * 86400, 0}}) {
    py::object expected =
        timedelta(py::arg("seconds") = c.seconds, py::arg("microseconds") = c.micros);
    EXPECT_TRUE(vp::glue::timedelta_from_seconds(c.seconds, c.micros).equal(expected)) << c.seconds;
    vp::glue::SafeRef made = capi::timedelta_from_seconds(c.seconds, c.micros);
    EXPECT_TRUE(py::handle(made.get()).equal(expected)) << c.seconds;
  }
  try {
    // One second more makes 1000000000 full days, one day past the largest timedelta.
    vp::glue::timedelta_from_seconds(last_second + 1, 0);
    ADD_FAILURE() << "a timedelta beyond its range was made";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_OverflowError));
  }
}

TEST(Durations, AnythingElseIsATypeError) {
  py::gil_scoped_acquire gil;
  EXPECT_FALSE(vp::glue::is_timedelta(py::float_(1.0)));
  try {
    vp::glue::timedelta_to_micros(py::float_(1.0));
    ADD_FAILURE() << "a float was taken for a timedelta";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_TypeError));
  }
  try {
    capi::timedelta_to_micros(Py_None);
    ADD_FAILURE() << "None was taken for a timedelta";
  } catch (const vp::glue::PyErrorSet&) {
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
    PyErr_Clear();
  }
}

// Replaces time.<name> for the lifetime of the object.
class ReplacedClock {
 public:
  ReplacedClock(const char* name, double reading) : name_(name) {
    time_ = py::module_::import("time");
    saved_ = time_.attr(name);
    py::dict scope;
    scope["reading"] = reading;
    // The lambda keeps `scope` as its globals, so `reading` is still found after the constructor
    // has returned.
    time_.attr(name) = py::eval("lambda: reading", scope);
  }
  ~ReplacedClock() { time_.attr(name_) = saved_; }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  py::object time_;
  py::object saved_;
};

TEST(Clocks, AreReadThroughTheTimeModuleAtEachReading) {
  py::gil_scoped_acquire gil;
  {
    // Both readings are binary fractions that a double holds exactly, so they can be compared for
    // equality.
    ReplacedClock wall("time", 1714564800.25);  // 2024-05-01 12:00:00.25 UTC
    ReplacedClock steady("monotonic", 7.5);
    EXPECT_EQ(vp::glue::wall_time(), 1714564800.25);
    EXPECT_EQ(capi::wall_time(), 1714564800.25);
    EXPECT_EQ(vp::glue::monotonic_time(), 7.5);
    EXPECT_EQ(capi::monotonic_time(), 7.5);
    vp::glue::SafeRef now = capi::utc_now();
    py::module_ datetime = py::module_::import("datetime");
    py::object expected = datetime.attr("datetime")(2024, 5, 1, 12, 0, 0, 250000,
                                                    datetime.attr("timezone").attr("utc"));
    EXPECT_TRUE(py::handle(now.get()).equal(expected));
    // Aware datetimes of the same instant are equal whatever their zones, so the zone is checked
    // by itself.
    EXPECT_TRUE(py::handle(now.get()).attr("tzinfo").is(datetime.attr("timezone").attr("utc")));
  }
  // Put back, the real clocks answer again.
  EXPECT_GT(vp::glue::wall_time(), 1714564800.25);
}

TEST(Clocks, AClockThatFailsIsReportedInEachForm) {
  py::gil_scoped_acquire gil;
  py::module_ time = py::module_::import("time");
  py::object saved = time.attr("monotonic");
  time.attr("monotonic") = py::none();  // not callable
  EXPECT_THROW(vp::glue::monotonic_time(), py::error_already_set);
  bool thrown = false;
  try {
    capi::monotonic_time();
  } catch (const vp::glue::PyErrorSet&) {
    thrown = PyErr_ExceptionMatches(PyExc_TypeError);
    PyErr_Clear();
  }
  // The real clock goes back before the last check, as later tests share the module.
  time.attr("monotonic") = saved;
  EXPECT_TRUE(thrown);
}

}  // namespace
