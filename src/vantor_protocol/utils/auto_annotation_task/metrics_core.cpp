/*
 * Folds duration samples into running statistics and converts microsecond counts to text,
 * seconds-and-nanos pairs and milliseconds. Only Statistic keeps state between calls; the other
 * functions work from their arguments alone. The two splitting functions differ only for negative
 * input.
 */
#include "vantor_protocol/utils/auto_annotation_task/metrics_core.h"

#include <cmath>
#include <cstdio>

#include "vantor_protocol/utils/auto_annotation_task/durations_core.h"

namespace vantor_protocol::utils::auto_annotation_task::metrics {

void Statistic::add(std::int64_t sample) {
  last = sample;
  count += 1;
  // The first sample replaces the initial zeros, so an all-negative series does not report a
  // maximum of 0.
  if (!has_samples) {
    has_samples = true;
    max = sample;
    mean = sample;
    return;
  }
  if (sample > max) max = sample;
  // Needs count to include this sample already: mean 10, then sample 13 as the second, adds 1.5
  // rounded to 2, giving 12.
  mean = mean + divide_round_half_even(sample - mean, count);
}

namespace {

std::string format_double(const char* format, double value) {
  char buffer[400];  // "%.3f" of the largest double fits
  const int n = std::snprintf(buffer, sizeof buffer, format, value);
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

std::string seconds_text(std::int64_t micros) {
  return format_double("%.3f", seconds_of(micros)) + "s";
}

std::string percent_text(double chance) { return format_double("%.2f", chance * 100) + "%"; }

DurationParts duration_parts(std::int64_t micros) {
  // Truncating division keeps seconds and nanos of one sign.
  return DurationParts{micros / kMicrosPerSecond,
                       static_cast<std::int32_t>((micros % kMicrosPerSecond) * 1000)};
}

TimestampParts timestamp_parts(std::int64_t micros_since_epoch) {
  std::int64_t seconds = micros_since_epoch / kMicrosPerSecond;
  std::int64_t rest = micros_since_epoch % kMicrosPerSecond;
  // Division truncates toward zero, so a negative remainder borrows one second: -1 microsecond
  // becomes -1 s and 999999000 ns.
  if (rest < 0) {
    seconds -= 1;
    rest += kMicrosPerSecond;
  }
  return TimestampParts{seconds, static_cast<std::int32_t>(rest * 1000)};
}

double frame_time_millis(std::int64_t micros) { return std::trunc(seconds_of(micros) * 1000.0); }

}  // namespace vantor_protocol::utils::auto_annotation_task::metrics
