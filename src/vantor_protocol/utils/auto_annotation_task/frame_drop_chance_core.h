// The arithmetic of the frame-drop chance: the PID set-up scaled to an upload
// queue's size, and the clamp of the controller's output to a chance.
#pragma once

namespace vantor_protocol::utils::auto_annotation_task::frame_drop_chance {

inline constexpr double kMinChance = 0.0;
inline constexpr double kMaxChance = 0.9;  // a livestream frame is never dropped for sure

enum class QueueSizeError { kNone, kNotPositive, kRemainingCapacityBelowOne };

// The PID set-up for a queue of `max_queue_size` jobs. The setpoint is 10 %
// of the queue; the error seen by the controller (setpoint minus pending
// jobs) runs from -remaining_capacity (queue full) to threshold (empty), and
// the gains are scaled to those bounds: the proportional term gives 0.4 at a
// full queue, the derivative 0.2 for a jump across the whole queue, and the
// integral term is held between -0.8 and +0.1 of output.
struct DropChanceSetup {
  QueueSizeError error = QueueSizeError::kNone;
  double threshold = 0.0;
  double remaining_capacity = 0.0;
  double kp = 0.0;
  double kd = 0.0;
  double ki = 0.0;
  double integral_decay_rate = 0.1;
  double integral_min = 0.0;
  double integral_max = 0.0;
};

DropChanceSetup drop_chance_setup(double max_queue_size);

// The gains for errors between `min_error` and `max_error`.
void set_gains(DropChanceSetup& setup, double min_error, double max_error);

// A chance held to [min_value, max_value]: the smaller of (the larger of
// `value` and `min_value`) and `max_value`, as Python's min and max pick.
double clamp_chance(double value, double min_value = kMinChance, double max_value = kMaxChance);

}  // namespace vantor_protocol::utils::auto_annotation_task::frame_drop_chance
