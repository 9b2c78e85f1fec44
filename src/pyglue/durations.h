// Time: durations as datetime.timedelta, held in C++ as whole microseconds
// (the timedelta's own resolution, so conversions both ways are exact), and
// the wall clock.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace vp::glue {

namespace py = pybind11;

// True for datetime.timedelta (and subclasses).
bool is_timedelta(py::handle value);

// The exact number of microseconds of a timedelta; TypeError for other types.
std::int64_t timedelta_to_micros(py::handle value);

// datetime.timedelta(microseconds=micros).
py::object timedelta_from_micros(std::int64_t micros);

// Seconds as a float, for APIs that take them (time.sleep, waits).
inline double micros_to_seconds(std::int64_t micros) { return static_cast<double>(micros) / 1e6; }

// time.time(): wall-clock seconds since the epoch. The function is looked up
// on each call, so that a host or a test that replaces it is honoured.
double wall_time();

}  // namespace vp::glue
