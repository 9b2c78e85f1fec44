// The runner's time budget as plain values, and the orderings it must obey.
#pragma once

#include <cstdint>

namespace vantor_protocol::utils::constants {

inline constexpr std::int64_t kMaxConnErrors = 120;
inline constexpr std::int64_t kMaxConnErrorIntervalSec = 1800;
inline constexpr std::int64_t kXreadDuration = 40;
inline constexpr std::int64_t kServerTimeout = 1850;
inline constexpr std::int64_t kRunnerResponseBuffer = 5;
inline constexpr std::int64_t kRequestStreamTotalTimeout = kServerTimeout - kRunnerResponseBuffer;
inline constexpr std::int64_t kTotalBufferExecutionSeconds =
    kRequestStreamTotalTimeout - kRunnerResponseBuffer;
inline constexpr std::int64_t kMaxModelExecutionSeconds =
    kRequestStreamTotalTimeout - kXreadDuration - kRunnerResponseBuffer;
inline constexpr std::int64_t kBufferedStreamThreadPoolSize = 32;
inline constexpr std::int64_t kDefaultTimeBetweenStreamRequests = 60;
inline constexpr std::int64_t kGrpcStreamReadMessageTimeout = kXreadDuration + 6;
inline constexpr std::int64_t kGrpcStreamFutureTimeout = 3;
inline constexpr double kTimeBeforeRetry = 1.0;
inline constexpr std::int64_t kTimeToWaitForDeletion = 300;
inline constexpr double kTimeDelayBetweenThreadStarts = 0.02;

// The longest gap between stream requests for which the time budget holds:
// its read-ahead wait (the gap + 3) must stay below both the model's budget
// and the buffer's.
inline constexpr std::int64_t kMaxTimeBetweenStreamRequests =
    (kMaxModelExecutionSeconds < kTotalBufferExecutionSeconds ? kMaxModelExecutionSeconds
                                                              : kTotalBufferExecutionSeconds) -
    4;

// The wait for one item of a read-ahead stream: at least a read duration,
// and longer than the longest gap allowed between stream requests.
std::int64_t single_buffer_wait_seconds(std::int64_t time_between_stream_requests);

// The message of the first ordering of the time budget that does not hold
// for this gap between stream requests, or null when all hold. The caller
// clamps settings beyond the 64-bit range to a large value of the same sign,
// for which every check gives the same answer.
const char* first_violated_ordering(std::int64_t time_between_stream_requests);

}  // namespace vantor_protocol::utils::constants
