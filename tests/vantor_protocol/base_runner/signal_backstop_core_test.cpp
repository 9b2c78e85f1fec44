#include "vantor_protocol/base_runner/signal_backstop_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

namespace vantor_protocol::base_runner {
namespace {

// Each signal is claimed by exactly one side, whichever asks first.
TEST(SignalClaims, EachSignalIsRunOnceByWhicheverSideClaimsItFirst) {
  std::atomic<std::uint64_t> raised{0};
  SignalClaims claims(raised);
  EXPECT_TRUE(claims.all_claimed());

  // The handler gets there first: the watcher has nothing left.
  raised = 1;
  EXPECT_FALSE(claims.all_claimed());
  EXPECT_TRUE(claims.handler_runs());
  EXPECT_TRUE(claims.all_claimed());
  EXPECT_EQ(claims.take_unclaimed(), 0u);

  // The watcher gets there first: the handler's late run is left out, once.
  raised = 2;
  EXPECT_EQ(claims.take_unclaimed(), 1u);
  EXPECT_TRUE(claims.all_claimed());
  EXPECT_FALSE(claims.handler_runs());
  // A later call that no signal made still runs.
  EXPECT_TRUE(claims.handler_runs());
}

TEST(SignalClaims, SignalsThatCameTogetherAreOneLateHandlerRun) {
  std::atomic<std::uint64_t> raised{3};
  SignalClaims claims(raised);
  EXPECT_EQ(claims.take_unclaimed(), 3u);
  // The interpreter runs its handler once for the three: that run is left
  // out, and the next signal is the handler's again.
  EXPECT_FALSE(claims.handler_runs());
  raised = 4;
  EXPECT_TRUE(claims.handler_runs());
  EXPECT_EQ(claims.take_unclaimed(), 0u);
}

TEST(SignalClaims, DirectCallsWithoutASignalAlwaysRun) {
  std::atomic<std::uint64_t> raised{0};
  SignalClaims claims(raised);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(claims.handler_runs());
  // They claimed nothing: a signal after them is still unclaimed.
  raised = 1;
  EXPECT_EQ(claims.take_unclaimed(), 1u);
}

}  // namespace
}  // namespace vantor_protocol::base_runner
