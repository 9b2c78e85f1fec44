#include "vantor_protocol/utils/pid_controller_core.h"

#include <cmath>

namespace vantor_protocol::utils::pid_controller {

const char* settings_error(double kp, double ki, double kd, double integral_decay_rate,
                           double integral_min, double integral_max) {
  if (kp < 0) return "Proportional gain (kp) must be non-negative.";
  if (ki < 0) return "Integral gain (ki) must be non-negative.";
  if (kd < 0) return "Derivative gain (kd) must be non-negative.";
  if (integral_decay_rate < 0) return "Integral decay rate must be non-negative.";
  if (integral_min >= integral_max) return "integral_min must be less than integral_max.";
  return nullptr;
}

void check_time_step(double dt) {
  if (dt <= 0) throw PidValueError("Time step (dt) must be greater than 0.");
}

PidController PidController::create(double kp, double ki, double kd, double integral_decay_rate,
                                    double integral_min, double integral_max) {
  if (const char* message =
          settings_error(kp, ki, kd, integral_decay_rate, integral_min, integral_max)) {
    throw PidValueError(message);
  }
  PidController pid;
  pid.kp = kp;
  pid.ki = ki;
  pid.kd = kd;
  pid.integral_decay_rate = integral_decay_rate;
  pid.integral_min = integral_min;
  pid.integral_max = integral_max;
  return pid;
}

double PidController::compute(double setpoint, double measured_value, double dt) {
  check_time_step(dt);
  const double error = setpoint - measured_value;

  const double exponent = -integral_decay_rate * dt;
  const double factor = std::exp(exponent);
  if (std::isinf(factor) && std::isfinite(exponent)) throw PidOverflowError("math range error");

  // The stored integral decays before this step's error joins it, so the
  // newest contribution is never decayed in its own step.
  double next = integral * factor;
  next = next + error * dt;
  // Clamped before the output sees it. The comparisons are those of taking
  // the smaller, then the larger, value left to right, so that a
  // not-a-number integral or bound goes through the same way every time.
  if (integral_max < next) next = integral_max;
  if (!(next > integral_min)) next = integral_min;

  const double derivative = (error - prev_error) / dt;
  double output = kp * error;
  output = output + ki * next;
  output = output + kd * derivative;

  integral = next;
  prev_error = error;
  return output;
}

}  // namespace vantor_protocol::utils::pid_controller
