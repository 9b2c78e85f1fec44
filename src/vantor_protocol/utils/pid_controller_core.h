// A discrete PID controller whose integral decays exponentially with the
// time step and is clamped to a range. It holds no clock: every step is told
// how much time passed since the previous one.
#pragma once

#include <limits>
#include <stdexcept>

namespace vantor_protocol::utils::pid_controller {

// A setting or a time step the controller refuses; what() is the message
// shown to the caller.
class PidValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The decay factor of one step does not fit a double (only possible when a
// negative decay rate was set after construction); what() is the message of
// the host's exponential function for the same case.
class PidOverflowError : public std::overflow_error {
 public:
  using std::overflow_error::overflow_error;
};

inline constexpr double kNoLowerBound = -std::numeric_limits<double>::infinity();
inline constexpr double kNoUpperBound = std::numeric_limits<double>::infinity();

// The message for the first setting that is out of range, in the order
// kp, ki, kd, decay rate, bounds; null when all are acceptable. Not-a-number
// settings are not refused (no comparison with them holds).
const char* settings_error(double kp, double ki, double kd, double integral_decay_rate,
                           double integral_min, double integral_max);

// PidValueError unless dt is greater than 0 (not-a-number passes).
void check_time_step(double dt);

struct PidController {
  double kp = 0.0;
  double ki = 0.0;
  double kd = 0.0;
  double integral_decay_rate = 0.0;  // per unit of time step; 0: no decay
  double integral_min = kNoLowerBound;
  double integral_max = kNoUpperBound;
  double integral = 0.0;
  double prev_error = 0.0;

  // A controller with zero state; PidValueError for a refused setting.
  static PidController create(double kp, double ki, double kd, double integral_decay_rate = 0.0,
                              double integral_min = kNoLowerBound,
                              double integral_max = kNoUpperBound);

  // One control step. The gains and bounds are used as they are now, without
  // checking them again. Throws PidValueError for a time step of 0 or less
  // and PidOverflowError as described above; in both cases the state is left
  // as it was.
  double compute(double setpoint, double measured_value, double dt = 1.0);
};

}  // namespace vantor_protocol::utils::pid_controller
