#include "vantor_protocol/utils/watchdog_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace vantor_protocol::utils::watchdog {
namespace {

using std::chrono::microseconds;
using Wake = WatchdogTimer::Wake;
using Phase = WatchdogTimer::Phase;

// A wait that would fail the test by its length if a stop were lost.
constexpr microseconds kLong = std::chrono::hours(1);

TEST(WatchdogTimer, FiresWhenNothingComes) {
  WatchdogTimer t;
  t.begin();
  EXPECT_EQ(t.phase(), Phase::kWatching);
  EXPECT_EQ(t.wait(microseconds(1000)), Wake::kFire);
  EXPECT_EQ(t.phase(), Phase::kFiring);
  t.finish();
  EXPECT_EQ(t.phase(), Phase::kEnded);
}

TEST(WatchdogTimer, ResetsCountAsOneAndClearTheEvent) {
  WatchdogTimer t;
  t.reset();
  t.reset();
  EXPECT_TRUE(t.event_set());
  t.begin();
  EXPECT_EQ(t.wait(kLong), Wake::kReset);
  EXPECT_FALSE(t.event_set());
  EXPECT_EQ(t.wait(microseconds(0)), Wake::kFire);
}

TEST(WatchdogTimer, StopBeforeBeginEndsAtOnce) {
  WatchdogTimer t;
  t.stop();
  EXPECT_TRUE(t.stopped());
  t.begin();
  EXPECT_EQ(t.wait(kLong), Wake::kStop);
  EXPECT_EQ(t.phase(), Phase::kEnded);
}

TEST(WatchdogTimer, StopWinsOverAPendingReset) {
  WatchdogTimer t;
  t.begin();
  t.reset();
  t.stop();
  t.reset();
  EXPECT_EQ(t.wait(kLong), Wake::kStop);
}

TEST(WatchdogTimer, StopWinsOverAnIntervalThatIsUp) {
  WatchdogTimer t;
  t.begin();
  t.stop();
  EXPECT_EQ(t.wait(microseconds(0)), Wake::kStop);
}

TEST(WatchdogTimer, StopWakesAWaiter) {
  WatchdogTimer t;
  t.begin();
  auto waiter = std::async(std::launch::async, [&] { return t.wait(kLong); });
  t.stop();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), Wake::kStop);
}

// Resets from several threads race with one stop and cease once it has
// returned; whatever the interleaving, the waiting loop must end by the stop,
// and soon (a stop swallowed by the clearing of a reset would leave it
// waiting the whole long interval, with no later reset to wake it).
TEST(WatchdogTimer, NoInterleavingOfResetsLosesAStop) {
  for (int round = 0; round < 2000; ++round) {
    WatchdogTimer t;
    t.begin();
    auto loop = std::async(std::launch::async, [&] {
      for (;;) {
        const Wake w = t.wait(kLong);
        if (w != Wake::kReset) return w;
      }
    });
    std::atomic<bool> stopped{false};
    std::vector<std::thread> resetters;
    for (int i = 0; i < 2; ++i) {
      resetters.emplace_back([&] {
        while (!stopped.load()) t.reset();
      });
    }
    t.stop();
    stopped.store(true);
    for (auto& r : resetters) r.join();
    const bool ended = loop.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended) t.stop();  // wake the lost loop so that the failure is reported
    ASSERT_TRUE(ended) << "stop lost in round " << round;
    EXPECT_EQ(loop.get(), Wake::kStop);
  }
}

TEST(WatchdogTimer, HugeIntervalsAreCut) {
  WatchdogTimer t;
  t.begin();
  auto waiter = std::async(std::launch::async, [&] { return t.wait(microseconds(INT64_MAX)); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  t.reset();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), Wake::kReset);
}

}  // namespace
}  // namespace vantor_protocol::utils::watchdog
