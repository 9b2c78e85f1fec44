// The arithmetic of task metrics: running statistics of durations held in
// whole microseconds, and the text and API forms of durations, instants,
// frame times and chances.
#pragma once

#include <cstdint>
#include <string>

namespace vantor_protocol::utils::auto_annotation_task::metrics {

// Mean, maximum and latest of the samples of one interval. The mean is
// incremental and rounded at each step to the microsecond, ties to even (as
// mean + (x - mean) / count with durations).
struct Statistic {
  bool has_samples = false;
  std::int64_t mean = 0;
  std::int64_t max = 0;
  std::int64_t last = 0;
  std::int64_t count = 0;

  void add(std::int64_t sample);
};

// Total seconds with three decimals and "s" ("1.500s", "-0.250s").
std::string seconds_text(std::int64_t micros);

// A chance as a percentage with two decimals and "%" ("12.35%").
std::string percent_text(double chance);

// A span as the Duration type holds it: seconds and nanos of the same sign,
// nanos below one second in size.
struct DurationParts {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
};
DurationParts duration_parts(std::int64_t micros);

// An instant, given as microseconds since the Unix epoch, as the Timestamp
// type holds it: whole seconds (rounded down) and nanos from 0 to 10^9 - 1.
struct TimestampParts {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
};
TimestampParts timestamp_parts(std::int64_t micros_since_epoch);

// A frame time in whole milliseconds: its total seconds times 1000 in double
// precision, truncated toward zero (1.001 s gives 1000, 1.234 s gives 1234).
double frame_time_millis(std::int64_t micros);

}  // namespace vantor_protocol::utils::auto_annotation_task::metrics
