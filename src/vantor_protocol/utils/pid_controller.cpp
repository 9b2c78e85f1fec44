// vantor_protocol.utils.pid_controller: the PIDController class.
//
// The gains, bounds and state are ordinary instance attributes, so an owner
// may retune a controller between steps; each compute reads them afresh and
// hands the arithmetic to the C++ controller.
#include <pybind11/pybind11.h>

#include <limits>

#include "pyglue/classes.h"
#include "pyglue/objects.h"
#include "vantor_protocol/utils/pid_controller_core.h"

namespace py = pybind11;

namespace vantor_protocol::utils::pid_controller {

namespace {

constexpr const char* kModule = "vantor_protocol.utils.pid_controller";

using vp::glue::to_double;

void init_controller(py::object self, py::object kp, py::object ki, py::object kd,
                     py::object integral_decay_rate, py::object integral_min,
                     py::object integral_max) {
  // The core's PidValueError (an invalid_argument) leaves as ValueError.
  (void)PidController::create(to_double(kp), to_double(ki), to_double(kd),
                              to_double(integral_decay_rate), to_double(integral_min),
                              to_double(integral_max));
  self.attr("kp") = kp;
  self.attr("ki") = ki;
  self.attr("kd") = kd;
  self.attr("integral_decay_rate") = integral_decay_rate;
  self.attr("integral_min") = integral_min;
  self.attr("integral_max") = integral_max;
  self.attr("_prev_error") = py::float_(0.0);
  self.attr("_integral") = py::float_(0.0);
}

py::float_ compute(py::object self, py::object setpoint, py::object measured_value, py::object dt) {
  // The core's PidValueError and PidOverflowError (an invalid_argument and
  // an overflow_error) leave as ValueError and OverflowError.
  const double step = to_double(dt);
  // A refused step is reported before anything else is looked at.
  check_time_step(step);
  const double target = to_double(setpoint);
  const double measured = to_double(measured_value);
  PidController pid;
  pid.kp = to_double(self.attr("kp"));
  pid.ki = to_double(self.attr("ki"));
  pid.kd = to_double(self.attr("kd"));
  pid.integral_decay_rate = to_double(self.attr("integral_decay_rate"));
  pid.integral_min = to_double(self.attr("integral_min"));
  pid.integral_max = to_double(self.attr("integral_max"));
  pid.integral = to_double(self.attr("_integral"));
  pid.prev_error = to_double(self.attr("_prev_error"));
  const double output = pid.compute(target, measured, step);
  self.attr("_integral") = py::float_(pid.integral);
  self.attr("_prev_error") = py::float_(pid.prev_error);
  return py::float_(output);
}

}  // namespace

void init(py::module_& m) {
  const double inf = std::numeric_limits<double>::infinity();
  py::object cls = vp::glue::new_class(
      "PIDController", kModule, py::tuple(),
      [&](py::dict& ns) {
        ns["__init__"] = vp::glue::method(
            "__init__", &init_controller, py::arg("kp"), py::arg("ki"), py::arg("kd"),
            py::arg("integral_decay_rate") = py::float_(0.0),
            py::arg("integral_min") = py::float_(-inf), py::arg("integral_max") = py::float_(inf));
        ns["compute"] = vp::glue::method(
            "compute", &compute, py::arg("setpoint"), py::arg("measured_value"),
            py::arg("dt") = py::float_(1.0),
            "Returns the control output for one time step `dt` and updates the integral and "
            "the previous error.");
      },
      "A PID controller whose integral decays exponentially and is clamped to "
      "[integral_min, integral_max].");
  m.attr("PIDController") = cls;
}

}  // namespace vantor_protocol::utils::pid_controller
