#include "pyglue/durations.h"

#include <datetime.h>

#include <limits>

#include "pyglue/objects.h"

namespace vp::glue {

namespace {

// The C API of the datetime module, imported once; false with the error
// pending when it cannot be.
bool datetime_api() {
  if (PyDateTimeAPI == nullptr) PyDateTime_IMPORT;
  return PyDateTimeAPI != nullptr;
}

// -1 with the error pending, 0 when `value` is no timedelta, 1 when it is.
int timedelta_check(PyObject* value) {
  if (!datetime_api()) return -1;
  return PyDelta_Check(value) ? 1 : 0;
}

// seconds * 10^6 + micros (micros in [0, 10^6)) when it fits 64 bits.
bool seconds_to_micros(std::int64_t seconds, std::int64_t micros, std::int64_t* out) {
  constexpr std::int64_t kPerSecond = 1000000;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (seconds >= 0) {
    if (seconds > (kMax - micros) / kPerSecond) return false;
    *out = seconds * kPerSecond + micros;
    return true;
  }
  // As (seconds + 1) * 10^6 + (micros - 10^6), so that the product stays in
  // range down to the most negative value.
  const std::int64_t whole = seconds + 1;
  if (whole < kMin / kPerSecond) return false;
  const std::int64_t base = whole * kPerSecond;
  const std::int64_t rest = micros - kPerSecond;
  if (base < kMin - rest) return false;
  *out = base + rest;
  return true;
}

// The microseconds of a timedelta; false with a TypeError pending for
// anything else, an OverflowError for one beyond 64-bit microseconds.
bool micros_of(PyObject* value, std::int64_t* micros) {
  const int is_delta = timedelta_check(value);
  if (is_delta < 0) return false;
  if (is_delta == 0) {
    PyErr_Format(PyExc_TypeError, "expected a datetime.timedelta, got %s", Py_TYPE(value)->tp_name);
    return false;
  }
  const std::int64_t days = PyDateTime_DELTA_GET_DAYS(value);
  const std::int64_t seconds = days * 86400 + PyDateTime_DELTA_GET_SECONDS(value);
  if (!seconds_to_micros(seconds, PyDateTime_DELTA_GET_MICROSECONDS(value), micros)) {
    // A timedelta reaches 999999999 days, 64-bit microseconds about 106 751 991.
    PyErr_Format(PyExc_OverflowError, "timedelta of %lld days is too large for 64-bit microseconds",
                 static_cast<long long>(days));
    return false;
  }
  return true;
}

// A new timedelta, or null with the error pending.
PyObject* new_timedelta(std::int64_t micros) {
  if (!datetime_api()) return nullptr;
  // Normalised by timedelta itself: days, seconds and microseconds may carry.
  const std::int64_t days = micros / 86400000000LL;
  const std::int64_t rest = micros % 86400000000LL;
  return PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(rest / 1000000),
                         static_cast<int>(rest % 1000000));
}

// A new timedelta of whole seconds and microseconds (in [0, 10^6)), or null
// with the error pending; days beyond the timedelta's range raise its
// OverflowError.
PyObject* new_timedelta_of_seconds(std::int64_t seconds, std::int32_t micros) {
  if (!datetime_api()) return nullptr;
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  if (days > 999999999 || days < -999999999) {
    PyErr_Format(PyExc_OverflowError, "days=%lld; must have magnitude <= 999999999",
                 static_cast<long long>(days));
    return nullptr;
  }
  return PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(rest), micros);
}

// The time module (borrowed, kept for the process), or null with the error
// pending. The clocks themselves are looked up on it at each reading.
PyObject* time_module() {
  static PyObject* module = nullptr;
  if (module == nullptr) {
    PyObject* imported = PyImport_ImportModule("time");
    if (imported == nullptr) return nullptr;
    detail::keep_first(module, imported);
  }
  return module;
}

// time.<clock>() as a float; false with the error pending.
bool read_clock(PyObject* clock_name, double* seconds) {
  PyObject* time = time_module();
  SafeRef reading =
      time != nullptr ? steal(PyObject_CallMethodNoArgs(time, clock_name)) : SafeRef();
  if (!reading) return false;
  *seconds = PyFloat_AsDouble(reading.get());
  return !(*seconds == -1.0 && PyErr_Occurred());
}

}  // namespace

bool is_timedelta(py::handle value) {
  const int is_delta = timedelta_check(value.ptr());
  if (is_delta < 0) throw py::error_already_set();
  return is_delta == 1;
}

std::int64_t timedelta_to_micros(py::handle value) {
  std::int64_t micros = 0;
  if (!micros_of(value.ptr(), &micros)) throw py::error_already_set();
  return micros;
}

py::object timedelta_from_micros(std::int64_t micros) { return checked(new_timedelta(micros)); }

py::object timedelta_from_seconds(std::int64_t seconds, std::int32_t micros) {
  return checked(new_timedelta_of_seconds(seconds, micros));
}

double wall_time() {
  double now = 0;
  if (!read_clock(VP_NAME("time").ptr(), &now)) throw py::error_already_set();
  return now;
}

double monotonic_time() {
  double now = 0;
  if (!read_clock(VP_NAME("monotonic").ptr(), &now)) throw py::error_already_set();
  return now;
}

namespace capi {

std::int64_t timedelta_to_micros(PyObject* value) {
  std::int64_t micros = 0;
  if (!micros_of(value, &micros)) throw PyErrorSet{};
  return micros;
}

SafeRef timedelta_from_micros(std::int64_t micros) { return checked(new_timedelta(micros)); }

SafeRef timedelta_from_seconds(std::int64_t seconds, std::int32_t micros) {
  return checked(new_timedelta_of_seconds(seconds, micros));
}

double wall_time() {
  double now = 0;
  if (!read_clock(VP_NAME("time").ptr(), &now)) throw PyErrorSet{};
  return now;
}

double monotonic_time() {
  double now = 0;
  if (!read_clock(VP_NAME("monotonic").ptr(), &now)) throw PyErrorSet{};
  return now;
}

SafeRef utc_now() {
  if (!datetime_api()) throw PyErrorSet{};
  SafeRef seconds = real(wall_time());
  return checked(PyObject_CallMethod(reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType),
                                     "fromtimestamp", "OO", seconds.get(),
                                     PyDateTime_TimeZone_UTC));
}

}  // namespace capi

}  // namespace vp::glue
