/*
 * Derives the backlog threshold, the error range and the PID gains from the queue size, and clamps
 * a chance to its limits. The size is checked before the gains are computed, because they divide
 * by the errors.
 */
#include "vantor_protocol/utils/auto_annotation_task/frame_drop_chance_core.h"

#include <algorithm>
#include <cmath>

namespace vantor_protocol::utils::auto_annotation_task::frame_drop_chance {

DropChanceSetup drop_chance_setup(double max_queue_size) {
  DropChanceSetup setup;
  if (max_queue_size <= 0) {
    setup.error = QueueSizeError::kNotPositive;
    return setup;
  }
  setup.threshold = max_queue_size * 0.1;
  setup.remaining_capacity = max_queue_size - setup.threshold;
  // A size of 1 leaves 1 - 0.1 = 0.9 and is refused; 2 leaves 1.8 and passes.
  if (setup.remaining_capacity < 1) {
    setup.error = QueueSizeError::kRemainingCapacityBelowOne;
    return setup;
  }
  set_gains(setup, -setup.remaining_capacity, setup.threshold);
  return setup;
}

void set_gains(DropChanceSetup& setup, double min_error, double max_error) {
  const double max_abs_error = std::max(std::fabs(min_error), std::fabs(max_error));
  setup.kp = 0.4 / max_abs_error;
  setup.kd = 0.2 / (max_error - min_error);
  setup.ki = 0.095 / max_abs_error;
  setup.integral_decay_rate = 0.1;
  // Dividing by ki bounds the integral term itself, ki times the integral, to -0.8 through 0.1.
  // For errors -90 and 10, ki is 0.095 / 90, so the integral runs from about -758 to 95.
  setup.integral_min = -0.8 / setup.ki;
  setup.integral_max = 0.1 / setup.ki;
}

double clamp_chance(double value, double min_value, double max_value) {
  // max(value, min_value) keeps value unless min_value is larger, and
  // min(.., max_value) keeps it unless max_value is smaller.
  const double raised = min_value > value ? min_value : value;
  return max_value < raised ? max_value : raised;
}

}  // namespace vantor_protocol::utils::auto_annotation_task::frame_drop_chance
