// The arithmetic of the frame reader: frame times from packet timestamps, the
// host's rounding of seconds to a duration, and the livestream delay with its
// sync point, skip and stop thresholds. Durations are whole microseconds.
#pragma once

#include <cstdint>
#include <optional>

namespace vantor_protocol::auto_annotation_task {

// Seconds to whole microseconds exactly as datetime.timedelta(seconds=x)
// does it: the integer part exactly, the fraction scaled in double
// precision and the last remainder rounded half to even.
std::int64_t micros_from_seconds(double seconds);

// numerator / denominator as the correctly rounded double, when both parts
// are exact in double precision (below 2**53 in magnitude); nothing
// otherwise (the caller computes it another way) or when the denominator is 0.
std::optional<double> exact_quotient(std::int64_t numerator, std::int64_t denominator);

// pts * (tb_num / tb_den) seconds as a double, computed on exact integers;
// nothing when the product leaves the exact range.
std::optional<double> frame_seconds(std::int64_t pts, std::int64_t tb_num, std::int64_t tb_den);

struct DelayLimits {
  std::int64_t sync_interval = 0;  // a sync point older than this is renewed
  std::int64_t skip = 0;           // frames later than this are skipped
  std::int64_t stop = 0;           // a task later than this is stopped
};

enum class FrameAction { kProcess, kSkip, kStop };

struct DelayDecision {
  FrameAction action = FrameAction::kProcess;
  std::int64_t delay = 0;
};

// How far a livestream task lags behind its stream. At a sync point it
// notes the clock, the frame time and the delay of that moment; a later
// packet's delay is the processing time since then minus the stream time
// since then, plus the delay carried over. The sync point is renewed at the
// first packet more than the sync interval after it.
class DelayTracker {
 public:
  // The decision for one packet that was not dropped: `packet_time` is the
  // monotonic clock when it arrived, `frame_time` its position in the video.
  DelayDecision next(std::int64_t packet_time, std::int64_t frame_time, const DelayLimits& limits);

 private:
  bool has_sync_ = false;
  std::int64_t sync_packet_time_ = 0;
  std::int64_t sync_frame_time_ = 0;
  std::int64_t sync_delay_ = 0;
  std::int64_t delay_ = 0;
};

}  // namespace vantor_protocol::auto_annotation_task
