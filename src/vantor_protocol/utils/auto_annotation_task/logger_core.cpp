/*
 * Decides whether two frame-drop chances are close enough to share a logging interval, and words
 * the drop and skip warnings using the number formats of the metrics code.
 */
#include "vantor_protocol/utils/auto_annotation_task/logger_core.h"

#include <cmath>

#include "vantor_protocol/utils/auto_annotation_task/metrics_core.h"

namespace vantor_protocol::utils::auto_annotation_task::logger {

bool chances_close(double a, double b) {
  constexpr double kRelative = 1e-9;
  constexpr double kAbsolute = 0.01;
  // Must precede the infinity test, so that equal infinities match.
  if (a == b) return true;
  if (std::isinf(a) || std::isinf(b)) return false;
  const double diff = std::fabs(b - a);
  // For chances up to 1 the absolute bound decides: 0.10 and 0.105 match, 0.10 and 0.12 do not.
  return diff <= std::fabs(kRelative * b) || diff <= std::fabs(kRelative * a) || diff <= kAbsolute;
}

std::string dropped_text(std::int64_t dropped, std::int64_t total, double chance) {
  return "dropped " + std::to_string(dropped) + " out of " + std::to_string(total) +
         " packets due to frame drop chance of " + metrics::percent_text(chance);
}

std::string skipped_text(std::int64_t skipped, std::int64_t total, std::int64_t delay_micros) {
  return "skipped " + std::to_string(skipped) + " out of " + std::to_string(total) +
         " packets due to excessive delay of " + metrics::seconds_text(delay_micros);
}

}  // namespace vantor_protocol::utils::auto_annotation_task::logger
