// The arithmetic of the concept filter: score ranges, and daily windows of
// the UTC time of day with the waits until they open. Pure functions of
// numbers; the binding reads the API messages and the clock.
#pragma once

#include <cstdint>

namespace vantor_protocol::utils::auto_annotation_task::concept_filter {

// A task concept's range of accepted scores.
struct ThresholdRange {
  double lower = 0.0;
  double upper = 0.0;
  bool is_lower_inclusive = false;
  bool is_upper_inclusive = false;
};

// Compared exactly as stored, without tolerance; a score that is not a
// number passes no bound.
bool is_above(double value, const ThresholdRange& range);
bool is_below(double value, const ThresholdRange& range);
bool in_range(double value, const ThresholdRange& range);

// A time of day as the API carries it; fields are not held to their usual
// ranges (24:00:00 is the end of the day).
struct TimeOfDay {
  std::uint32_t hours = 0;
  std::uint32_t minutes = 0;
  std::uint32_t seconds = 0;
  std::uint32_t nanos = 0;
};

// Seconds since midnight: the whole seconds summed as integers, the
// fraction added last.
double time_of_day_seconds(const TimeOfDay& tod);

// A daily window; a start after its end wraps over midnight.
struct TimeOfDayWindow {
  TimeOfDay start;
  TimeOfDay end;
  bool is_start_inclusive = false;
  bool is_end_inclusive = false;
};

inline constexpr double kSecondsPerDay = 86400.0;

// Whether the window contains the time of day `at_seconds`. A window whose
// start and end are both midnight is always active (so is an unset one).
bool window_active_at(const TimeOfDayWindow& window, double at_seconds);

// The shortest wait reported for a window that is not active: a window at
// its exclusive start, or a fraction of a microsecond before its start, is
// not yet active although the plain difference rounds to zero, and a zero
// wait would make a waiting loop spin until the clock moves on.
inline constexpr std::int64_t kShortestInactiveWaitMicros = 1000;

// Microseconds from `now_seconds` until the window is active: 0 when it is
// active now, else the time to its start (on the following day when the
// start has passed today), rounded to the nearest microsecond and never less
// than kShortestInactiveWaitMicros.
std::int64_t micros_until_active(const TimeOfDayWindow& window, double now_seconds);

}  // namespace vantor_protocol::utils::auto_annotation_task::concept_filter
