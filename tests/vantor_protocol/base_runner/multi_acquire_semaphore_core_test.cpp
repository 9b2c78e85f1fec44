/*
 * Exercises a counting semaphore whose callers take several permits at once and are served
 * strictly in arrival order. A request either succeeds at once, giving a null ticket, or joins a
 * queue and gives a ticket that is later waited on or cancelled. The table drives that queue on a
 * single thread, so its outcomes don't depend on timing. The later tests add threads to check
 * blocking, wake-up order, the permit bound and races between timeouts and grants. Most end by
 * checking that the free count and the queue length are back where the permits handed out and
 * returned must leave them.
 */
#include "vantor_protocol/base_runner/multi_acquire_semaphore_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantor_protocol::base_runner {
namespace {

using namespace std::chrono_literals;
using Ticket = MultiAcquireSemaphore::Ticket;

// A zero timeout turns the wait into a poll of the ticket. Asking again after a grant still gives
// true, which the tests rely on when they poll one ticket repeatedly.
bool granted(MultiAcquireSemaphore& sem, const Ticket& t) { return sem.wait_for(t, 0ns); }

// Queue states driven step by step through request/release, without threads:
// each case queues requests in order, then releases, and states which of the
// queued requests hold their permits afterwards.
struct Step {
  enum Kind { kRequest, kRelease, kCancel } kind;
  std::int64_t n;  // permits for request/release; index of the request for cancel
};

struct Case {
  const char* name;
  std::int64_t initial;
  std::vector<Step> steps;
  // A request that was cancelled counts as false here, even if it had been granted before the
  // cancel.
  std::vector<bool> granted;  // per request, in request order
  std::int64_t value;         // free permits at the end
  std::size_t waiting;        // queued requests at the end
};

class QueueStates : public ::testing::TestWithParam<Case> {};

TEST_P(QueueStates, GrantsFromTheHeadInArrivalOrder) {
  const Case& c = GetParam();
  MultiAcquireSemaphore sem(c.initial);
  std::vector<Ticket> tickets;
  // Remembers which requests succeeded without queueing, since those have a null ticket and
  // nothing to poll later.
  std::vector<bool> immediate;
  for (const Step& s : c.steps) {
    switch (s.kind) {
      case Step::kRequest:
        tickets.push_back(sem.request(s.n));
        immediate.push_back(tickets.back() == nullptr);
        break;
      case Step::kRelease:
        sem.release(s.n);
        break;
      case Step::kCancel:
        // The index counts all requests so far, including those granted at once; at() throws if a
        // table row names a request not made yet.
        sem.cancel(tickets.at(static_cast<std::size_t>(s.n)));
        break;
    }
  }
  // Both vectors are indexed together below, so a row with the wrong number of expectations must
  // stop here.
  ASSERT_EQ(tickets.size(), c.granted.size());
  for (std::size_t i = 0; i < tickets.size(); ++i) {
    // The short circuit keeps a null ticket from reaching wait_for.
    EXPECT_EQ(immediate[i] || granted(sem, tickets[i]), c.granted[i]) << "request " << i;
  }
  EXPECT_EQ(sem.value(), c.value);
  EXPECT_EQ(sem.waiting(), c.waiting);
}

Step R(std::int64_t n) { return {Step::kRequest, n}; }
Step Rel(std::int64_t n) { return {Step::kRelease, n}; }
Step Cancel(std::int64_t i) { return {Step::kCancel, i}; }

// Example, cancel_after_grant_returns_permits: from 0 free, requests for 2 and 3 queue. Releasing
// 2 grants the first, and its cancel puts 2 back, still too few for the second. Releasing 1 more
// makes 3, so the second is granted and 0 stay free. In cancel_twice_is_harmless the repeated
// cancel must not return the permits again, so 2 are free at the end and not 4.
INSTANTIATE_TEST_SUITE_P(
    Table, QueueStates,
    ::testing::Values(
        Case{"all_at_once_then_one_waits_until_released",
             4,
             {R(4), R(1), Rel(4)},
             {true, true},
             3,
             0},
        Case{"small_request_queues_behind_waiter_despite_free_permits",
             3,
             {R(4), R(1)},
             {false, false},
             3,
             2},
        Case{"release_grants_head_and_tail_keeps_waiting",
             3,
             {R(4), R(1), Rel(1)},
             {true, false},
             0,
             1},
        Case{"release_grants_until_first_misfit",
             0,
             {R(1), R(2), R(5), Rel(3)},
             {true, true, false},
             0,
             1},
        Case{"head_misfit_blocks_smaller_behind", 0, {R(3), R(1), Rel(2)}, {false, false}, 2, 2},
        Case{"zero_with_nobody_waiting_is_immediate", 0, {R(0)}, {true}, 0, 0},
        Case{"zero_behind_a_waiter_queues", 0, {R(1), R(0)}, {false, false}, 0, 2},
        Case{"zero_granted_with_the_waiter_ahead", 0, {R(1), R(0), Rel(1)}, {true, true}, 0, 0},
        Case{"release_above_initial_count_is_kept", 2, {Rel(3)}, {}, 5, 0},
        Case{"cancel_of_blocking_head_grants_those_behind",
             3,
             {R(4), R(1), R(2), Cancel(0)},
             {false, true, true},
             0,
             0},
        Case{"cancel_in_the_middle_keeps_order",
             0,
             {R(2), R(1), R(1), Cancel(1), Rel(3)},
             {true, false, true},
             0,
             0},
        Case{"cancel_after_grant_returns_permits",
             0,
             {R(2), R(3), Rel(2), Cancel(0), Rel(1)},
             {false, true},
             0,
             0},
        Case{"cancel_twice_is_harmless", 0, {R(2), Rel(2), Cancel(0), Cancel(0)}, {false}, 2, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(MultiAcquireSemaphore, ReleasedPermitsPassToTheWaiterNotToNewcomers) {
  MultiAcquireSemaphore sem(0);
  Ticket head = sem.request(2);
  ASSERT_NE(head, nullptr);
  sem.release(2);
  // A newcomer after the hand-over finds nothing free: the permits went to
  // the waiter under the lock.
  Ticket newcomer = sem.request(1);
  EXPECT_NE(newcomer, nullptr);
  EXPECT_TRUE(granted(sem, head));
  EXPECT_FALSE(granted(sem, newcomer));
  EXPECT_EQ(sem.value(), 0);
  // The newcomer is still queued, so it has to be withdrawn before the queue can be empty.
  sem.cancel(newcomer);
  EXPECT_EQ(sem.waiting(), 0u);
}

// Starting at the largest count, one more permit would overflow. The release must throw and leave
// the count as it was.
TEST(MultiAcquireSemaphore, CountsOutOfRangeThrow) {
  MultiAcquireSemaphore sem(std::numeric_limits<std::int64_t>::max());
  EXPECT_THROW(sem.release(1), std::overflow_error);
  EXPECT_EQ(sem.value(), std::numeric_limits<std::int64_t>::max());
}

TEST(MultiAcquireSemaphore, BlockingAcquireWakesOnRelease) {
  MultiAcquireSemaphore sem(4);
  sem.acquire(4);
  auto waiter = std::async(std::launch::async, [&sem] { sem.acquire(1); });
  // Still blocked after 50 ms, as the main thread holds all 4 permits.
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  sem.release(4);
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  // Rethrows anything acquire threw on the other thread. Of the 4 permits released, 1 went to the
  // waiter, which leaves 3.
  waiter.get();
  EXPECT_EQ(sem.value(), 3);
}

TEST(MultiAcquireSemaphore, WaitingThreadsAreGrantedInArrivalOrder) {
  MultiAcquireSemaphore sem(0);
  constexpr int kThreads = 8;
  std::vector<Ticket> tickets;
  std::vector<std::int64_t> wants;
  std::vector<std::thread> threads;
  std::atomic<int> woken{0};
  for (int i = 0; i < kThreads; ++i) {
    // Gives demands of 3, 2, 1, 3, 2, 1, 3, 2, or 17 in total, so small requests stand behind
    // larger ones.
    wants.push_back(1 + (kThreads - i) % 3);
    // Requests are queued from this thread, so arrival order is the loop order however the threads
    // are scheduled.
    tickets.push_back(sem.request(wants.back()));
    ASSERT_NE(tickets.back(), nullptr);
    // The ticket is captured by value because a reference into the vector would dangle once it
    // grows.
    threads.emplace_back([&sem, &woken, t = tickets.back()] {
      while (!sem.wait_for(t, 1s)) {
      }
      ++woken;
    });
  }
  // One permit at a time: after each release exactly the requests whose
  // cumulative demand is covered are granted, a prefix of the queue, never a
  // smaller request further back.
  std::int64_t released = 0;
  std::int64_t total = 0;
  for (auto w : wants) total += w;
  while (released < total) {
    sem.release(1);
    ++released;
    std::int64_t covered = 0;
    for (int i = 0; i < kThreads; ++i) {
      covered += wants[i];
      // After 4 permits only the first request (3) is covered; the second needs 3 + 2 = 5 and is
      // granted on the next release.
      EXPECT_EQ(granted(sem, tickets[i]), covered <= released)
          << "request " << i << " after " << released << " permits";
    }
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(woken.load(), kThreads);
  EXPECT_EQ(sem.value(), 0);
  EXPECT_EQ(sem.waiting(), 0u);
}

TEST(MultiAcquireSemaphore, ManyThreadsNeverExceedTheBound) {
  constexpr std::int64_t kPermits = 5;
  constexpr int kThreads = 12;
  constexpr int kRounds = 300;
  MultiAcquireSemaphore sem(kPermits);
  std::atomic<std::int64_t> in_use{0};
  std::atomic<std::int64_t> peak{0};
  std::atomic<bool> exceeded{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        // Ranges from 1 to kPermits; a larger request could never be satisfied and would block its
        // thread forever.
        const std::int64_t n = 1 + (i + r) % kPermits;
        sem.acquire(n);
        // fetch_add returns the old value, so n is added to get the total including this thread.
        const std::int64_t now = in_use.fetch_add(n) + n;
        if (now > kPermits) exceeded = true;
        std::int64_t p = peak.load();
        // Raises the peak to now unless another thread has stored a higher value; a failed
        // exchange reloads p, and the test is repeated.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::yield();
        // Must come before the release. Otherwise another thread could take the permits and count
        // them while they are still counted here, and the bound would seem exceeded.
        in_use.fetch_sub(n);
        sem.release(n);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(exceeded.load());
  EXPECT_LE(peak.load(), kPermits);
  EXPECT_EQ(sem.value(), kPermits);
  EXPECT_EQ(sem.waiting(), 0u);
}

TEST(MultiAcquireSemaphore, CancelRacingWithGrantsLeaksNothing) {
  // Waiters that give up while releases run concurrently: whichever way each
  // race goes, every permit ends up free again.
  constexpr std::int64_t kPermits = 3;
  MultiAcquireSemaphore sem(kPermits);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < 200; ++r) {
        const std::int64_t n = 1 + (i + r) % kPermits;
        Ticket t = sem.request(n);
        // Granted at once, so there is no ticket to wait on or cancel, and the permits go straight
        // back.
        if (t == nullptr) {
          sem.release(n);
          continue;
        }
        // Timeouts vary from 0 to 49 microseconds, so some waits give up close to the moment of a
        // grant.
        if (sem.wait_for(t, std::chrono::microseconds((i * 37 + r) % 50))) {
          sem.release(n);
        } else {
          // Either withdrawn from the queue, or granted meanwhile and given
          // back by the cancel itself.
          sem.cancel(t);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(sem.value(), kPermits);
  EXPECT_EQ(sem.waiting(), 0u);
}

TEST(MultiAcquireSemaphore, BlockerRunsOnlyUnderContention) {
  std::atomic<int> blocked{0};
  // The blocker is handed the locking step as a function and has to call it for the operation to
  // go on. The counter is atomic because several threads may be in the blocker at once.
  MultiAcquireSemaphore sem(1, [&blocked](const std::function<void()>& lock) {
    ++blocked;
    lock();
  });
  sem.acquire(1);
  sem.release(1);
  // With a single thread the lock is free each time, so the blocker must not have run.
  EXPECT_EQ(blocked.load(), 0);
  // Under contention the blocker is used and the operation still completes.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&sem] {
      for (int r = 0; r < 2000; ++r) {
        sem.acquire(1);
        sem.release(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each thread pairs its acquires with releases, so the single permit must be free again. How
  // often the threads collide depends on scheduling, so no count of blocker runs is expected here.
  EXPECT_EQ(sem.value(), 1);
}

}  // namespace
}  // namespace vantor_protocol::base_runner
