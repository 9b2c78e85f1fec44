/*
 * Turns packet timestamps into microseconds and decides whether a livestream packet is processed,
 * skipped or ends the task. The conversions keep no state and return nothing when doubles could
 * not hold the integers exactly, which leaves the caller to compute another way. DelayTracker does
 * keep state, so its calls must follow packet order.
 */
#include "vantor_protocol/auto_annotation_task/frame_reader_core.h"

#include <cmath>
#include <cstdlib>

namespace vantor_protocol::auto_annotation_task {

namespace {

// From 2**53 on, doubles no longer hold every integer: 2**53 + 1 has none of its own.
constexpr std::int64_t kExactLimit = std::int64_t(1) << 53;

bool exact(std::int64_t v) { return v > -kExactLimit && v < kExactLimit; }

}  // namespace

std::int64_t micros_from_seconds(double seconds) {
  double whole_seconds = 0.0;
  const double fraction = std::modf(seconds, &whole_seconds);
  std::int64_t micros = static_cast<std::int64_t>(whole_seconds) * 1000000;
  if (fraction == 0.0) return micros;
  double whole_micros = 0.0;
  const double leftover = std::modf(1e6 * fraction, &whole_micros);
  micros += static_cast<std::int64_t>(whole_micros);
  double rounded = std::round(leftover);
  // A tie goes to the even total: with micros 2 and leftover 0.5 the result stays 2, with micros 3
  // it becomes 4.
  if (std::fabs(rounded - leftover) == 0.5) {
    const double odd = (micros & 1) != 0 ? 1.0 : 0.0;
    rounded = 2.0 * std::round((leftover + odd) * 0.5) - odd;
  }
  return micros + static_cast<std::int64_t>(rounded);
}

std::optional<double> exact_quotient(std::int64_t numerator, std::int64_t denominator) {
  if (denominator == 0 || !exact(numerator) || !exact(denominator)) return std::nullopt;
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

std::optional<double> frame_seconds(std::int64_t pts, std::int64_t tb_num, std::int64_t tb_den) {
  if (!exact(pts) || !exact(tb_num)) return std::nullopt;
  // Both factors lie below 2**53 in magnitude, so their magnitudes fit the
  // unsigned product test without overflow of the test itself.
  const std::int64_t a = pts < 0 ? -pts : pts;
  const std::int64_t b = tb_num < 0 ? -tb_num : tb_num;
  // Dividing the limit avoids forming an oversized product, and the zero test guards that
  // division.
  if (b != 0 && a > kExactLimit / b) return std::nullopt;
  return exact_quotient(pts * tb_num, tb_den);
}

DelayDecision DelayTracker::next(std::int64_t packet_time, std::int64_t frame_time,
                                 const DelayLimits& limits) {
  std::int64_t process_duration = 0;
  if (has_sync_) {
    process_duration = packet_time - sync_packet_time_;
    const std::int64_t frame_duration = frame_time - sync_frame_time_;
    // If 5 s passed on the clock but 3 s in the stream, the delay grows by 2 s.
    delay_ = process_duration - frame_duration + sync_delay_;
  }
  if (!has_sync_ || process_duration > limits.sync_interval) {
    has_sync_ = true;
    sync_packet_time_ = packet_time;
    sync_frame_time_ = frame_time;
    // Carrying the delay over keeps earlier lag from being forgotten at renewal.
    sync_delay_ = delay_;
  }
  // Stop is tested before skip, as a delay beyond both limits must stop the task. A delay equal to
  // a limit does not exceed it.
  if (delay_ > limits.stop) return {FrameAction::kStop, delay_};
  if (delay_ > limits.skip) return {FrameAction::kSkip, delay_};
  return {FrameAction::kProcess, delay_};
}

}  // namespace vantor_protocol::auto_annotation_task
