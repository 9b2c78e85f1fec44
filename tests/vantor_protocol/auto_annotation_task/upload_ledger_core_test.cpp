/*
 * Checks the ledger that counts uploads still to settle and lets threads wait on that count.
 * Batches are added by submitted and removed by settled, while call_began and call_ended track
 * only what is inside a call. wait_settled and pause block until their condition, their time limit
 * or an abandon ends them. The tests with a second thread hold whether it starts waiting before or
 * after the event.
 */
#include "vantor_protocol/auto_annotation_task/upload_ledger_core.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace vantor_protocol::auto_annotation_task {
namespace {

using Wait = UploadLedger::Wait;
// A wait that would fail the test by its length if a wake-up were lost.
constexpr auto kLong = std::chrono::hours(1);
// A zero wait reports the present state without blocking.
constexpr auto kNone = std::chrono::milliseconds(0);

TEST(UploadLedger, CountsWhatIsStillToSettle) {
  UploadLedger ledger;
  EXPECT_EQ(ledger.wait_settled(kNone), Wait::kSettled);
  ledger.submitted(3);
  ledger.submitted(5);
  // A call in progress settles nothing: the totals stay at 2 batches and 3 + 5 = 8 annotations
  // until settled is called.
  ledger.call_began(3);
  EXPECT_EQ(ledger.unsettled().batches, 2);
  EXPECT_EQ(ledger.unsettled().annotations, 8);
  EXPECT_EQ(ledger.in_call(), 3);
  EXPECT_EQ(ledger.wait_settled(kNone), Wait::kPending);
  ledger.call_ended();
  ledger.settled(3);
  EXPECT_EQ(ledger.in_call(), 0);
  EXPECT_EQ(ledger.unsettled().annotations, 5);
  ledger.settled(5);
  EXPECT_EQ(ledger.wait_settled(kNone), Wait::kSettled);
}

TEST(UploadLedger, AJobSubmittedAroundItNeverCountsBelowZero) {
  UploadLedger ledger;
  // Settling 4 with nothing submitted leaves both counts at 0, so a later wait is not thrown off
  // by a negative count.
  ledger.settled(4);
  EXPECT_EQ(ledger.unsettled().batches, 0);
  EXPECT_EQ(ledger.unsettled().annotations, 0);
  EXPECT_EQ(ledger.wait_settled(kNone), Wait::kSettled);
}

TEST(UploadLedger, TheLastSettlementWakesTheDrain) {
  UploadLedger ledger;
  ledger.submitted(1);
  auto drained = std::async(std::launch::async, [&] { return ledger.wait_settled(kLong); });
  ledger.settled(1);
  EXPECT_EQ(drained.get(), Wait::kSettled);
}

TEST(UploadLedger, AbandoningEndsEveryWaitNowAndLater) {
  UploadLedger ledger;
  ledger.submitted(1);
  // The batch is never settled in this test, so only the abandon can end these two waits before
  // the hour is up.
  auto drained = std::async(std::launch::async, [&] { return ledger.wait_settled(kLong); });
  auto paused = std::async(std::launch::async, [&] { return ledger.pause(kLong); });
  EXPECT_TRUE(ledger.abandon());
  EXPECT_EQ(drained.get(), Wait::kAbandoned);
  EXPECT_FALSE(paused.get());
  EXPECT_FALSE(ledger.abandon());  // only the first give-up is one
  EXPECT_TRUE(ledger.abandoned());
  EXPECT_EQ(ledger.wait_settled(kLong), Wait::kAbandoned);
  EXPECT_FALSE(ledger.pause(kLong));
}

TEST(UploadLedger, AStopEndsOnlyTheWaitsThatAskForIt) {
  UploadLedger ledger;
  ledger.submitted(1);
  auto run_loop_wait = std::async(std::launch::async,
                                  [&] { return ledger.wait_settled(kLong, /*or_stopped=*/true); });
  ledger.task_stopped();
  // A separate result from kSettled, because the batch is still unsettled when this wait ends.
  EXPECT_EQ(run_loop_wait.get(), Wait::kStopped);
  // The stop's own drain still waits for the batches.
  EXPECT_EQ(ledger.wait_settled(kNone), Wait::kPending);
  ledger.settled(1);
  // The stop is still in force, but with nothing left to settle the answer is kSettled: settled
  // wins over stopped.
  EXPECT_EQ(ledger.wait_settled(kNone, /*or_stopped=*/true), Wait::kSettled);
}

TEST(UploadLedger, APauseRunsItsLengthThroughSettlements) {
  UploadLedger ledger;
  ledger.submitted(1);
  // Taken before the pause can start, so the time measured at the end covers at least the whole
  // pause.
  const auto began = std::chrono::steady_clock::now();
  auto paused =
      std::async(std::launch::async, [&] { return ledger.pause(std::chrono::milliseconds(50)); });
  ledger.settled(1);  // wakes the pause, which is not over yet
  // True means the pause ran its full length; an abandoned one returns false.
  EXPECT_TRUE(paused.get());
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace vantor_protocol::auto_annotation_task
