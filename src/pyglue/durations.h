// Time: durations as datetime.timedelta, held in C++ as whole microseconds
// (the timedelta's own resolution, so conversions both ways are exact), and
// the clocks, read through Python's time module on each call (time.time,
// time.monotonic looked up afresh), so that a host or a test that replaces
// one is honoured.
//
// Each helper comes in the form for pybind11 code and, in namespace capi,
// in the form for C API code (objects.h): the same work, a failure thrown as
// PyErrorSet.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "pyglue/safe_ref.h"

namespace vp::glue {

namespace py = pybind11;

// True for datetime.timedelta (and subclasses).
bool is_timedelta(py::handle value);

// The exact number of microseconds of a timedelta; TypeError for other types,
// OverflowError for one beyond 64-bit microseconds (about 292 000 years).
std::int64_t timedelta_to_micros(py::handle value);

// datetime.timedelta(microseconds=micros).
py::object timedelta_from_micros(std::int64_t micros);

// datetime.timedelta(seconds=seconds, microseconds=micros), micros in
// [0, 10^6): the durations that 64-bit microseconds cannot hold (a timedelta
// reaches 999999999 days). OverflowError beyond the timedelta's range.
py::object timedelta_from_seconds(std::int64_t seconds, std::int32_t micros);

// Seconds as a float, for APIs that take them (time.sleep, waits).
inline double micros_to_seconds(std::int64_t micros) { return static_cast<double>(micros) / 1e6; }

// time.time(): wall-clock seconds since the epoch.
double wall_time();

// time.monotonic(): seconds of the monotonic clock.
double monotonic_time();

namespace capi {

std::int64_t timedelta_to_micros(PyObject* value);
SafeRef timedelta_from_micros(std::int64_t micros);
SafeRef timedelta_from_seconds(std::int64_t seconds, std::int32_t micros);
double wall_time();
double monotonic_time();

// The wall-clock time now as an aware UTC datetime:
// datetime.fromtimestamp(time.time(), timezone.utc).
SafeRef utc_now();

}  // namespace capi

}  // namespace vp::glue
