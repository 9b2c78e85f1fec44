// The frame event logger's decisions and texts: when a changed frame-drop
// chance ends an interval, and the two aggregated warnings.
#pragma once

#include <cstdint>
#include <string>

namespace vantor_protocol::utils::auto_annotation_task::logger {

// Whether two chances count as the same: within a relative 1e-9 or an
// absolute 0.01 (one percentage point) of each other, as math.isclose
// decides (infinities only equal themselves, not-a-number nothing).
bool chances_close(double a, double b);

// "dropped N out of T packets due to frame drop chance of X.XX%".
std::string dropped_text(std::int64_t dropped, std::int64_t total, double chance);

// "skipped N out of T packets due to excessive delay of S.SSSs", the delay
// in microseconds.
std::string skipped_text(std::int64_t skipped, std::int64_t total, std::int64_t delay_micros);

}  // namespace vantor_protocol::utils::auto_annotation_task::logger
