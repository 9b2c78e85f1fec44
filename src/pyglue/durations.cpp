#include "pyglue/durations.h"

#include <datetime.h>

#include "pyglue/names.h"

namespace vp::glue {

namespace {

void ensure_datetime_api() {
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  }
}

}  // namespace

bool is_timedelta(py::handle value) {
  ensure_datetime_api();
  return PyDelta_Check(value.ptr());
}

std::int64_t timedelta_to_micros(py::handle value) {
  if (!is_timedelta(value)) {
    PyErr_Format(PyExc_TypeError, "expected a datetime.timedelta, got %s",
                 Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
  }
  const std::int64_t days = PyDateTime_DELTA_GET_DAYS(value.ptr());
  const std::int64_t seconds = PyDateTime_DELTA_GET_SECONDS(value.ptr());
  const std::int64_t micros = PyDateTime_DELTA_GET_MICROSECONDS(value.ptr());
  return (days * 86400 + seconds) * 1000000 + micros;
}

py::object timedelta_from_micros(std::int64_t micros) {
  ensure_datetime_api();
  // Normalised by timedelta itself: days, seconds and microseconds may carry.
  const std::int64_t days = micros / 86400000000LL;
  const std::int64_t rest = micros % 86400000000LL;
  PyObject* delta = PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(rest / 1000000),
                                    static_cast<int>(rest % 1000000));
  if (delta == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(delta);
}

double wall_time() {
  py::handle time_module = VP_ONCE(py::module_::import("time"));
  const double now = PyFloat_AsDouble(time_module.attr(VP_NAME("time"))().ptr());
  if (now == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return now;
}

}  // namespace vp::glue
