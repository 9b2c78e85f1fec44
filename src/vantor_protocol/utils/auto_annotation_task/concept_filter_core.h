// The arithmetic of the concept filter: score ranges, and daily windows of
// the UTC time of day with the waits until they open. Pure functions of
// numbers; the binding reads the API messages and the clock.
#pragma once

#include <cstdint>

#include "vantor_protocol/utils/auto_annotation_task/durations_core.h"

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

// A wait until a window opens. The fields of a time of day reach 2^32 - 1
// hours, so a window's start may lie about 500 000 years away, beyond
// 64-bit microseconds.
using Wait = SecondsAndMicros;

// The time from `now` until the window is active: zero when it is active
// now, else the time to its start (on the following day when the start has
// passed today), rounded to the nearest microsecond, ties to even. Exactly
// that value, however small: at an exclusive start the window is not active
// and the wait is zero, and the clock moves on while the waiter's round
// runs. A `now` beyond a day (only from out-of-range fields) can make the
// wait negative.
Wait wait_until_active(const TimeOfDayWindow& window, const TimeOfDay& now);

}  // namespace vantor_protocol::utils::auto_annotation_task::concept_filter
