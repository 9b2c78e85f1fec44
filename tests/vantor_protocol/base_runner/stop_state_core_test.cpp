#include "vantor_protocol/base_runner/stop_state_core.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vantor_protocol::base_runner {
namespace {

using namespace std::chrono_literals;
using Begin = StopState::Begin;
using Drain = StopState::Drain;

constexpr StopState::ThreadId kStopper = 1;
constexpr StopState::ThreadId kPoller = 2;
constexpr StopState::ThreadId kOther = 3;
// Long enough that no test below reaches it unless it means to.
constexpr auto kLongGrace = 600s;
// Bounds every wait a test expects to end early.
constexpr auto kBound = 30s;

TEST(StopStateBegin, FirstThenInProgressThenRepeat) {
  StopState st;
  EXPECT_FALSE(st.stopping_on(kStopper));
  EXPECT_EQ(st.begin(kStopper, kLongGrace), Begin::kFirst);
  EXPECT_TRUE(st.stopping_on(kStopper));
  EXPECT_FALSE(st.stopping_on(kOther));
  EXPECT_EQ(st.begin(kOther, kLongGrace), Begin::kInProgress);
  EXPECT_EQ(st.begin(kStopper, kLongGrace), Begin::kInProgress);
  EXPECT_FALSE(st.wait_finished(0ns));
  st.finish();
  EXPECT_TRUE(st.wait_finished(0ns));
  EXPECT_FALSE(st.stopping_on(kStopper));
  EXPECT_EQ(st.begin(kOther, kLongGrace), Begin::kRepeat);
  EXPECT_EQ(st.begin(kStopper, kLongGrace), Begin::kRepeat);
}

TEST(StopStateBegin, ASecondStopWaitsUntilTheFirstFinishes) {
  StopState st;
  ASSERT_EQ(st.begin(kStopper, kLongGrace), Begin::kFirst);
  auto waiter = std::async(std::launch::async, [&] { return st.wait_finished(kBound); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  st.finish();
  EXPECT_TRUE(waiter.get());
}

TEST(StopStateItems, InFlightByCallInTakingOrder) {
  StopState st;
  EXPECT_TRUE(st.idle());
  st.item_taken(10, "item-a", kPoller);
  st.item_taken(20, "item-b", kOther);
  st.item_taken(30, "", kPoller);
  EXPECT_FALSE(st.idle());
  EXPECT_TRUE(st.in_flight(20));
  EXPECT_FALSE(st.in_flight(40));
  EXPECT_EQ(st.in_flight_ids(), (std::vector<std::string>{"item-a", "item-b", ""}));
  st.item_done(20);
  st.item_done(40);  // never taken: nothing changes
  EXPECT_EQ(st.in_flight_ids(), (std::vector<std::string>{"item-a", ""}));
  st.item_done(10);
  st.item_done(30);
  EXPECT_TRUE(st.idle());
}

// The state of the first stop's wait for one situation, as the stopping
// thread sees it.
struct DrainCase {
  const char* name;
  std::vector<StopState::ThreadId> items;  // the thread of each item in flight
  int lingering;                           // calls whose RPCs still run
  bool forced_after_begin;
  bool forced_before_begin;
  Drain expected;
};

class DrainStates : public ::testing::TestWithParam<DrainCase> {};

TEST_P(DrainStates, AsTheStoppingThreadSeesThem) {
  const DrainCase& c = GetParam();
  StopState st;
  StopState::Key call = 100;
  for (StopState::ThreadId thread : c.items) st.item_taken(call++, "item", thread);
  for (int i = 0; i < c.lingering; ++i) st.call_lingers();
  if (c.forced_before_begin) st.force();
  ASSERT_EQ(st.begin(kStopper, kLongGrace), Begin::kFirst);
  if (c.forced_after_begin) st.force();
  EXPECT_EQ(st.drain_status(kStopper), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DrainStates,
    ::testing::Values(
        DrainCase{"NothingInFlight", {}, 0, false, false, Drain::kDrained},
        DrainCase{"AnItemOfAPollingThread", {kPoller}, 0, false, false, Drain::kPending},
        // A model that stops its own runner is not waited for by that stop.
        DrainCase{"OnlyTheStoppersOwnItem", {kStopper}, 0, false, false, Drain::kDrained},
        DrainCase{"TheStoppersAndAnother", {kStopper, kPoller}, 0, false, false, Drain::kPending},
        DrainCase{"ACallStillSending", {}, 1, false, false, Drain::kPending},
        DrainCase{"ForcedWhileWaiting", {kPoller}, 1, true, false, Drain::kForced},
        // Forcing an earlier wait does not shorten this one.
        DrainCase{"ForcedBeforeTheStop", {kPoller}, 0, false, true, Drain::kPending},
        // Drained wins over forced: nothing is left to give up on.
        DrainCase{"ForcedWithNothingLeft", {}, 0, true, false, Drain::kDrained}),
    [](const ::testing::TestParamInfo<DrainCase>& info) { return std::string(info.param.name); });

TEST(StopStateDrain, WaitEndsWhenTheLastItemAndCallAreDone) {
  StopState st;
  st.item_taken(1, "a", kPoller);
  st.item_taken(2, "b", kOther);
  st.call_lingers();
  ASSERT_EQ(st.begin(kStopper, kLongGrace), Begin::kFirst);
  auto waiter = std::async(std::launch::async, [&] { return st.wait_drain(kStopper, kBound); });
  st.item_done(1);
  st.lingering_call_done();
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);  // item b is still in flight
  st.item_done(2);
  EXPECT_EQ(waiter.get(), Drain::kDrained);
  EXPECT_EQ(st.drain_status(kStopper), Drain::kDrained);
}

TEST(StopStateDrain, AnItemTakenRightAfterTheWaitEndedDoesNotChangeItsOutcome) {
  // A call cancelled by the stop may still hand its polling thread the item
  // it had received: taken after the wait saw nothing left, it makes the
  // status pending again, but the wait's outcome stays what it saw.
  StopState st;
  st.call_lingers();
  ASSERT_EQ(st.begin(kStopper, kLongGrace), Begin::kFirst);
  EXPECT_EQ(st.wait_drain(kStopper, 0ns), Drain::kPending);
  auto waiter = std::async(std::launch::async, [&] { return st.wait_drain(kStopper, kBound); });
  st.lingering_call_done();
  const Drain outcome = waiter.get();
  st.item_taken(1, "late", kPoller);
  EXPECT_EQ(outcome, Drain::kDrained);
  EXPECT_EQ(st.drain_status(kStopper), Drain::kPending);
  // Waited for in turn, within the same grace period.
  auto again = std::async(std::launch::async, [&] { return st.wait_drain(kStopper, kBound); });
  EXPECT_EQ(again.wait_for(50ms), std::future_status::timeout);
  st.item_done(1);
  EXPECT_EQ(again.get(), Drain::kDrained);
}

TEST(StopStateDrain, ForceEndsTheWaitAtOnce) {
  StopState st;
  st.item_taken(1, "a", kPoller);
  ASSERT_EQ(st.begin(kStopper, kLongGrace), Begin::kFirst);
  auto waiter = std::async(std::launch::async, [&] { return st.wait_drain(kStopper, kBound); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  st.force();
  EXPECT_EQ(waiter.get(), Drain::kForced);
  EXPECT_EQ(st.drain_status(kStopper), Drain::kForced);
}

TEST(StopStateDrain, TheGracePeriodEndsTheWait) {
  StopState st;
  st.item_taken(1, "a", kPoller);
  ASSERT_EQ(st.begin(kStopper, 20ms), Begin::kFirst);
  const auto began = StopState::Clock::now();
  // Asked to wait far longer, the wait still ends with the grace period.
  EXPECT_EQ(st.wait_drain(kStopper, kBound), Drain::kExpired);
  EXPECT_GE(StopState::Clock::now(), st.drain_deadline());
  EXPECT_LT(StopState::Clock::now() - began, kBound);
  EXPECT_EQ(st.drain_status(kStopper), Drain::kExpired);
}

TEST(StopStateDrain, LingeringCallsNeverGoBelowNone) {
  StopState st;
  st.lingering_call_done();  // a callback without a matching call
  ASSERT_EQ(st.begin(kStopper, kLongGrace), Begin::kFirst);
  EXPECT_EQ(st.drain_status(kStopper), Drain::kDrained);
}

TEST(StopStateStarts, WaitsForTheStartsToLeave) {
  StopState st;
  EXPECT_FALSE(st.started());
  EXPECT_TRUE(st.wait_starts_left(0ns));
  st.start_entered();
  st.start_entered();
  EXPECT_TRUE(st.started());
  EXPECT_FALSE(st.wait_starts_left(0ns));
  auto waiter = std::async(std::launch::async, [&] { return st.wait_starts_left(kBound); });
  st.start_left();
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  st.start_left();
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(st.started());  // stays true
}

TEST(StopStateGrace, SecondsBecomeABoundedDuration) {
  EXPECT_EQ(StopState::grace_of_seconds(25.0),
            std::chrono::duration_cast<StopState::Clock::duration>(25s));
  EXPECT_EQ(StopState::grace_of_seconds(0.5),
            std::chrono::duration_cast<StopState::Clock::duration>(500ms));
  const auto century = StopState::grace_of_seconds(1e300);
  EXPECT_GT(century, std::chrono::duration_cast<StopState::Clock::duration>(
                         std::chrono::hours(24 * 365 * 99)));
  // The deadline a century away is still representable.
  EXPECT_GT(StopState::Clock::now() + century, StopState::Clock::now());
  EXPECT_EQ(StopState::grace_of_seconds(-1.0), StopState::Clock::duration::zero());
}

TEST(StopStateAbandon, IsRemembered) {
  StopState st;
  EXPECT_FALSE(st.abandoned());
  st.abandon();
  EXPECT_TRUE(st.abandoned());
}

}  // namespace
}  // namespace vantor_protocol::base_runner
