/*
 * Checks the pieces of a retry loop: growing pauses, their cut at a time limit, the start of an
 * outage and the text form of seconds. Time points are made up from a zero origin and passed in,
 * so nothing sleeps or reads a clock.
 */
#include "vantor_protocol/utils/auto_annotation_task/retry_core.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace vantor_protocol::utils::auto_annotation_task {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Backoff, DoublesFromATenthOfASecondToTwoSeconds) {
  Backoff backoff;
  std::vector<RetryClock::duration> pauses;
  // Each call advances the state. The sixth pause would double to 3.2 s and is held at 2 s.
  for (int i = 0; i < 7; ++i) pauses.push_back(backoff.next());
  const std::vector<RetryClock::duration> expected = {
      milliseconds(100),  milliseconds(200), milliseconds(400), milliseconds(800),
      milliseconds(1600), seconds(2),        seconds(2)};
  EXPECT_EQ(pauses, expected);
}

TEST(RetryPause, IsCutToEndAtTheLimitAndStopsThere) {
  const RetryClock::time_point t0{};
  Backoff backoff;
  EXPECT_EQ(retry_pause(backoff, t0, t0 + seconds(1)), milliseconds(100));
  // The backoff has moved on to 200 ms, but only 100 ms remain before the limit, so the remainder
  // is returned.
  EXPECT_EQ(retry_pause(backoff, t0 + milliseconds(900), t0 + seconds(1)), milliseconds(100));
  EXPECT_EQ(retry_pause(backoff, t0 + seconds(1), t0 + seconds(1)), std::nullopt);
  EXPECT_EQ(retry_pause(backoff, t0 + seconds(2), t0 + seconds(1)), std::nullopt);
}

TEST(Outage, CountsFromTheFirstRefusalUntilACallGoesThrough) {
  const RetryClock::time_point t0{};
  Outage outage;
  EXPECT_EQ(outage.refused(t0 + seconds(5)), t0 + seconds(5));
  EXPECT_EQ(outage.refused(t0 + seconds(9)), t0 + seconds(5));  // the same outage
  outage.ended();
  EXPECT_EQ(outage.refused(t0 + seconds(20)), t0 + seconds(20));
}

TEST(ShortSeconds, HasNoTrailingZeros) {
  EXPECT_EQ(short_seconds(0.1), "0.1");
  EXPECT_EQ(short_seconds(2), "2");
  EXPECT_EQ(short_seconds(60), "60");
  EXPECT_EQ(short_seconds(0.30000049), "0.3");
}

}  // namespace
}  // namespace vantor_protocol::utils::auto_annotation_task
