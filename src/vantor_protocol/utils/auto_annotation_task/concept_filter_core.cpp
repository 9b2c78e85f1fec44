/*
 * Tests scores against a range and times of day against a daily window, each bound open or closed.
 * Window times are first reduced to seconds since midnight, so comparing start with end tells
 * whether midnight is crossed. wait_until_active measures a distance only after window_active_at
 * has said no.
 */
#include "vantor_protocol/utils/auto_annotation_task/concept_filter_core.h"

namespace vantor_protocol::utils::auto_annotation_task::concept_filter {

bool is_above(double value, const ThresholdRange& range) {
  return range.is_lower_inclusive ? value >= range.lower : value > range.lower;
}

bool is_below(double value, const ThresholdRange& range) {
  return range.is_upper_inclusive ? value <= range.upper : value < range.upper;
}

bool in_range(double value, const ThresholdRange& range) {
  return is_above(value, range) && is_below(value, range);
}

double time_of_day_seconds(const TimeOfDay& tod) {
  // Widened before multiplying, as a large hours field times 3600 would wrap in 32 bits.
  const std::int64_t whole = static_cast<std::int64_t>(tod.hours) * 3600 +
                             static_cast<std::int64_t>(tod.minutes) * 60 +
                             static_cast<std::int64_t>(tod.seconds);
  return static_cast<double>(whole) + static_cast<double>(tod.nanos) / 1000000000.0;
}

namespace {

bool after_start(const TimeOfDayWindow& w, double start, double t) {
  return w.is_start_inclusive ? t >= start : t > start;
}

bool before_end(const TimeOfDayWindow& w, double end, double t) {
  return w.is_end_inclusive ? t <= end : t < end;
}

}  // namespace

bool window_active_at(const TimeOfDayWindow& window, double at_seconds) {
  const double start = time_of_day_seconds(window.start);
  const double end = time_of_day_seconds(window.end);
  // Must precede the comparison below, which would admit midnight at most.
  if (start == 0.0 && end == 0.0) return true;
  if (start <= end)
    return after_start(window, start, at_seconds) && before_end(window, end, at_seconds);
  // 22:00 to 02:00 is 79200 to 7200: 23:00 (82800) passes the first test, 01:00 (3600) the second,
  // noon neither.
  return after_start(window, start, at_seconds) || before_end(window, end, at_seconds);
}

Wait wait_until_active(const TimeOfDayWindow& window, const TimeOfDay& now) {
  const double now_seconds = time_of_day_seconds(now);
  if (window_active_at(window, now_seconds)) return Wait{};
  const double start = time_of_day_seconds(window.start);
  // For a 09:00 start, 18:00 gives 86400 - 64800 + 32400 = 54000 s; with `<`, an exclusive start
  // would wait a whole day.
  const double wait =
      now_seconds <= start ? start - now_seconds : kSecondsPerDay - now_seconds + start;
  // Both times stay below 1.6e13 s (every field at 2^32 - 1), far inside
  // what split_seconds takes.
  return *split_seconds(wait);
}

}  // namespace vantor_protocol::utils::auto_annotation_task::concept_filter
