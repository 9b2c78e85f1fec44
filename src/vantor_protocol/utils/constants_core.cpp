#include "vantor_protocol/utils/constants_core.h"

#include <algorithm>
#include <limits>

namespace vantor_protocol::utils::constants {

std::int64_t single_buffer_wait_seconds(std::int64_t t) {
  // Settings within 3 of the top of the range would overflow the sum.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (t > kMax - 3) return kMax;
  return std::max(kXreadDuration + 3, t + 3);
}

const char* first_violated_ordering(std::int64_t t) {
  // Beyond this bound every check answers as at the bound, and the sums
  // below stay exact.
  constexpr std::int64_t kBound = INT64_C(1) << 60;
  t = std::clamp(t, -kBound, kBound);
  const std::int64_t single = single_buffer_wait_seconds(t);
  if (!(t < single)) return "Stream request too slow [1]";
  if (!(kXreadDuration < single)) return "Buffer wait too short [2]";
  if (!(single < kTotalBufferExecutionSeconds)) return "Buffer waiting too long [3]";
  if (!(single < kMaxModelExecutionSeconds)) return "Buffer waits too long [4]";
  if (!(kMaxModelExecutionSeconds < kTotalBufferExecutionSeconds)) {
    return "Model execution too long [5]";
  }
  // The last three hold only with equality for the built-in values.
  if (!(kMaxModelExecutionSeconds <=
        kRequestStreamTotalTimeout - kXreadDuration - kRunnerResponseBuffer)) {
    return "Model execution too long [6]";
  }
  if (!(kTotalBufferExecutionSeconds <= kRequestStreamTotalTimeout - kRunnerResponseBuffer)) {
    return "Buffer execution too long [7]";
  }
  if (!(kRequestStreamTotalTimeout <= kServerTimeout - kRunnerResponseBuffer)) {
    return "Total timeout too long [7]";
  }
  return nullptr;
}

}  // namespace vantor_protocol::utils::constants
