/*
 * Checks the time arithmetic that decides whether a video frame is processed, skipped or ends the
 * reading. Seconds are rounded to whole microseconds, and frame times are computed from a tick
 * count and a time base. DelayTracker then compares how far the clock and the stream have each
 * advanced since a sync point. It keeps state between calls, so packets must be given in order to
 * one tracker, and each test starts with a new one.
 */
#include "vantor_protocol/auto_annotation_task/frame_reader_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vantor_protocol::auto_annotation_task {
namespace {

constexpr std::int64_t kS = 1000000;

struct MicrosCase {
  double seconds;
  std::int64_t micros;
};

class Micros : public ::testing::TestWithParam<MicrosCase> {};

// Expected values are those of datetime.timedelta(seconds=x).
TEST_P(Micros, RoundsAsTheHostDuration) {
  EXPECT_EQ(micros_from_seconds(GetParam().seconds), GetParam().micros);
}

// Halves go to the even neighbor: 0.5 microseconds gives 0, 1.5 gives 2 and 2.5 also gives 2. The
// fraction 1001/30000 is 33366.67 microseconds and rounds up to 33367.
INSTANTIATE_TEST_SUITE_P(Table, Micros,
                         ::testing::Values(MicrosCase{0.0, 0}, MicrosCase{1.5, 1500000},
                                           MicrosCase{1001.0 / 30000.0, 33367},
                                           MicrosCase{0.0000005, 0}, MicrosCase{0.0000015, 2},
                                           MicrosCase{0.0000025, 2}, MicrosCase{-0.0000015, -2},
                                           MicrosCase{-1.25, -1250000},
                                           MicrosCase{12345.678901, 12345678901},
                                           MicrosCase{0.999999, 999999}));

// A double holds each integer exactly only up to 2^53, so the products 2^53 and 2^60 give no value
// rather than a rounded one. A zero denominator gives none either.
TEST(FrameSeconds, ExactProductOverTheTimeBase) {
  EXPECT_EQ(*frame_seconds(1001, 1, 30000), 1001.0 / 30000.0);
  EXPECT_EQ(*frame_seconds(32768, 1, 65536), 0.5);
  EXPECT_EQ(*frame_seconds(-3, 1, 2), -1.5);
  EXPECT_FALSE(frame_seconds(std::int64_t(1) << 53, 1, 2));
  EXPECT_FALSE(frame_seconds(std::int64_t(1) << 40, std::int64_t(1) << 20, 3));
  EXPECT_FALSE(frame_seconds(1, 1, 0));
}

struct Packet {
  std::int64_t packet_time;
  std::int64_t frame_time;
  FrameAction action;
  std::int64_t delay;
};

// Feeds all packets to one tracker with a sync interval of 60 s, a skip delay of 30 s and a stop
// delay of 300 s.
void run(const std::vector<Packet>& packets) {
  DelayTracker tracker;
  const DelayLimits limits{60 * kS, 30 * kS, 300 * kS};
  int i = 0;
  for (const Packet& p : packets) {
    DelayDecision d = tracker.next(p.packet_time, p.frame_time, limits);
    EXPECT_EQ(d.action, p.action) << "packet " << i;
    EXPECT_EQ(d.delay, p.delay) << "packet " << i;
    ++i;
  }
}

// The two starting points are 993 s apart, so comparing clock and stream directly would pass the
// stop limit at once; only their advances may count.
constexpr std::int64_t T = 1000 * kS;
constexpr std::int64_t F = 7 * kS;

TEST(DelayTracker, FirstPacketIsTheSyncPointWithNoDelay) {
  run({{T, F, FrameAction::kProcess, 0}});
}

// The second packet is 40 - 5 = 35 s late and is skipped. The third is 20 - 5 = 15 s late and is
// processed, so one skip does not condemn the packets after it.
TEST(DelayTracker, SkipsAboveTheSkipDelay) {
  run({{T, F, FrameAction::kProcess, 0},
       {T + 40 * kS, F + 5 * kS, FrameAction::kSkip, 35 * kS},
       {T + 20 * kS, F + 5 * kS, FrameAction::kProcess, 15 * kS}});
}

TEST(DelayTracker, StopsAboveTheStopDelay) {
  run({{T, F, FrameAction::kProcess, 0},
       {T + 400 * kS, F + 50 * kS, FrameAction::kStop, 350 * kS}});
}

// Exactly 30 s is still processed and one microsecond more is skipped; exactly 300 s is skipped,
// not stopped.
TEST(DelayTracker, ThresholdsAreStrict) {
  run({{T, F, FrameAction::kProcess, 0},
       {T + 30 * kS, F, FrameAction::kProcess, 30 * kS},
       {T + 30 * kS + 1, F, FrameAction::kSkip, 30 * kS + 1}});
  run({{T, F, FrameAction::kProcess, 0}, {T + 300 * kS, F, FrameAction::kSkip, 300 * kS}});
}

TEST(DelayTracker, RenewalCarriesTheDelayOver) {
  // Sync at T with delay 10 s: build it with a first sync point 10 s earlier
  // in stream time than in clock time, renewed past the interval.
  DelayTracker tracker;
  const DelayLimits limits{60 * kS, 30 * kS, 300 * kS};
  EXPECT_EQ(tracker.next(T - 70 * kS, F - 60 * kS, limits).delay, 0);
  EXPECT_EQ(tracker.next(T, F, limits).delay, 10 * kS);  // 70 s > 60 s: renewed here
  // The clock moved 61 s and the stream 60 s since the renewal, so 1 s is added to the 10 s
  // carried over. Dropping the carried part would report 1 s and hide the real lag.
  DelayDecision renewed = tracker.next(T + 61 * kS, F + 60 * kS, limits);
  EXPECT_EQ(renewed.delay, 11 * kS);
  EXPECT_EQ(tracker.next(T + 62 * kS, F + 61 * kS, limits).delay, 11 * kS);
}

TEST(DelayTracker, ExactlyTheSyncIntervalDoesNotRenew) {
  DelayTracker tracker;
  const DelayLimits limits{60 * kS, 30 * kS, 300 * kS};
  tracker.next(T, F, limits);
  EXPECT_EQ(tracker.next(T + 60 * kS, F + 55 * kS, limits).delay, 5 * kS);  // not renewed
  // Still measured from T: one second more clock, one more of stream.
  EXPECT_EQ(tracker.next(T + 61 * kS, F + 56 * kS, limits).delay, 5 * kS);  // renewed now
  // The 5 s carried over plus 1 s of clock with no stream progress make 6 s.
  EXPECT_EQ(tracker.next(T + 62 * kS, F + 56 * kS, limits).delay, 6 * kS);
}

// The delay may be negative, here 1 - 10 = -9 s, and it is reported as it is, not raised to zero.
TEST(DelayTracker, StreamAheadOfTheClockIsProcessed) {
  run({{T, F, FrameAction::kProcess, 0}, {T + kS, F + 10 * kS, FrameAction::kProcess, -9 * kS}});
}

}  // namespace
}  // namespace vantor_protocol::auto_annotation_task
