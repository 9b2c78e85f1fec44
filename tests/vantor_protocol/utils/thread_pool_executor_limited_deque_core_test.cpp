/*
 * Checks the pieces of a bounded executor one at a time: a re-entrant lock, a condition built on
 * it, a token that settles whether work is run or dropped, and a task queue that also counts work
 * in flight. The condition tests pass a lock to the condition, since a waiter gives that lock up
 * completely and gets it back at its old depth. Ownership belongs to a thread, so anything a
 * non-owner does is tried from a second thread and its result brought back through a future.
 */
#include "vantor_protocol/utils/thread_pool_executor_limited_deque_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vantor_protocol::utils::thread_pool_executor_limited_deque {
namespace {

using namespace std::chrono_literals;

// Generous bound for anything that should happen "at once" on a loaded machine.
constexpr auto kSoon = 10s;

TEST(LimitedDequeReentrantLock, OwnerTakesItAgainAndReleasesEveryLevel) {
  ReentrantLock lock;
  EXPECT_FALSE(lock.owned());
  lock.acquire();
  EXPECT_TRUE(lock.try_acquire_for(0s));
  EXPECT_EQ(lock.depth(), 2u);

  auto other = std::async(std::launch::async, [&] { return lock.try_acquire_for(20ms); });
  EXPECT_FALSE(other.get());

  // This takes the depth from 2 to 1. The result tells whether the caller owned the lock, not
  // whether the lock is now free, so other threads are still kept out below.
  EXPECT_TRUE(lock.release());
  EXPECT_TRUE(lock.owned());
  auto still = std::async(std::launch::async, [&] { return lock.try_acquire_for(0s); });
  EXPECT_FALSE(still.get());

  EXPECT_TRUE(lock.release());
  EXPECT_FALSE(lock.owned());
  EXPECT_FALSE(lock.release()) << "a release by a non-owner must not count";
}

TEST(LimitedDequeReentrantLock, ANonOwnerCannotReleaseIt) {
  ReentrantLock lock;
  lock.acquire();
  auto other = std::async(std::launch::async, [&] {
    const bool released = lock.release();
    const unsigned all = lock.release_all();
    return std::make_pair(released, all);
  });
  const auto [released, all] = other.get();
  EXPECT_FALSE(released);
  EXPECT_EQ(all, 0u);
  EXPECT_TRUE(lock.owned());
  lock.release();
}

TEST(LimitedDequeReentrantLock, WaiterGetsItWhenTheOwnerLetsGo) {
  ReentrantLock lock;
  lock.acquire();
  std::promise<void> started;
  auto other = std::async(std::launch::async, [&] {
    // Signalled before the attempt, so the release below may come before or after this thread
    // blocks; the result must be the same either way.
    started.set_value();
    const bool got = lock.try_acquire_for(kSoon);
    // Read while still the owner: a new owner starts at 1.
    const unsigned depth = lock.depth();
    if (got) lock.release();
    return std::make_pair(got, depth);
  });
  started.get_future().wait();
  lock.release();
  const auto [got, depth] = other.get();
  EXPECT_TRUE(got);
  EXPECT_EQ(depth, 1u);
}

TEST(LimitedDequeReentrantLock, MutualExclusionUnderContention) {
  ReentrantLock lock;
  // Plain integers on purpose: only the lock guards them, so a broken lock could show as a second
  // thread inside or a count below 16000.
  int inside = 0;
  int max_inside = 0;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        lock.acquire();
        lock.acquire();  // re-entrant level
        ++inside;
        if (inside > max_inside) max_inside = inside;
        ++counter;
        --inside;
        lock.release();
        lock.release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8 * 2000);
  EXPECT_EQ(max_inside, 1);
}

TEST(LimitedDequeCondition, WaitGivesUpEveryLevelAndRestoresTheDepth) {
  ReentrantLock lock;
  Condition cond(lock);
  lock.acquire();
  lock.acquire();
  auto notifier = std::async(std::launch::async, [&] {
    // Only possible once the waiter has given up both levels.
    lock.acquire();
    // The count is read with the lock held, and the lock is dropped between polls so that a waiter
    // can get in and register before the notification is sent.
    while (cond.waiting() == 0) {
      lock.release();
      std::this_thread::yield();
      lock.acquire();
    }
    cond.notify(1);
    lock.release();
  });
  EXPECT_TRUE(cond.wait(kSoon));
  EXPECT_EQ(lock.depth(), 2u);
  // Does not deadlock although both levels are held here: a notified wait gets the lock back only
  // after the notifier has released it.
  notifier.get();
  lock.release();
  lock.release();
}

TEST(LimitedDequeCondition, TimeoutReturnsFalseWithTheLockHeld) {
  ReentrantLock lock;
  Condition cond(lock);
  lock.acquire();
  const auto start = Clock::now();
  EXPECT_FALSE(cond.wait(30ms));
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_TRUE(lock.owned());
  EXPECT_EQ(cond.waiting(), 0u) << "a timed-out waiter must withdraw";
  lock.release();
}

TEST(LimitedDequeCondition, NotifyAndWaitRequireTheLock) {
  ReentrantLock lock;
  Condition cond(lock);
  EXPECT_THROW(cond.notify(1), std::logic_error);
  EXPECT_THROW(cond.notify_all(), std::logic_error);
  EXPECT_THROW(cond.begin_wait(), std::logic_error);
}

// Starts `n` waiters one after the other, each registered before the next
// starts; returns their futures (true when notified within `timeout`).
std::vector<std::future<bool>> start_waiters(ReentrantLock& lock, Condition& cond, int n,
                                             Clock::duration timeout, std::vector<int>* wake_order,
                                             std::mutex* order_mutex) {
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < n; ++i) {
    // The index is copied because the loop moves on while the waiter runs; the lock and condition
    // are references and must outlive the returned futures.
    auto wait_once = [&lock, &cond, i, timeout, wake_order, order_mutex] {
      lock.acquire();
      const bool notified = cond.wait(timeout);
      // The mutex is touched only when an order is wanted, so callers may pass null for both
      // pointers.
      if (notified && wake_order != nullptr) {
        std::lock_guard<std::mutex> g(*order_mutex);
        wake_order->push_back(i);
      }
      lock.release();
      return notified;
    };
    waiters.push_back(std::async(std::launch::async, wait_once));
    for (;;) {
      lock.acquire();
      // For i = 2 this holds once three waiters are registered at the same time. The timeout must
      // therefore outlast the start-up: an earlier waiter that withdrew would keep the count short
      // and the loop would not end.
      const bool registered = cond.waiting() == static_cast<std::size_t>(i + 1);
      lock.release();
      if (registered) break;
      std::this_thread::yield();
    }
  }
  return waiters;
}

TEST(LimitedDequeCondition, NotifyOneWakesTheLongestWaiterOnly) {
  ReentrantLock lock;
  Condition cond(lock);
  std::vector<int> order;
  std::mutex order_mutex;
  auto waiters = start_waiters(lock, cond, 3, kSoon, &order, &order_mutex);
  lock.acquire();
  cond.notify(1);
  lock.release();
  // Collecting the first waiter before the next notification ensures its index is recorded first,
  // which makes the final order predictable.
  EXPECT_TRUE(waiters[0].get());
  lock.acquire();
  EXPECT_EQ(cond.waiting(), 2u);
  cond.notify(1);
  lock.release();
  EXPECT_TRUE(waiters[1].get());
  lock.acquire();
  cond.notify_all();
  lock.release();
  EXPECT_TRUE(waiters[2].get());
  // Read without the mutex, as all three waiters have finished.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(LimitedDequeCondition, NotifyAllWakesEveryWaiter) {
  ReentrantLock lock;
  Condition cond(lock);
  auto waiters = start_waiters(lock, cond, 5, kSoon, nullptr, nullptr);
  lock.acquire();
  cond.notify_all();
  lock.release();
  for (auto& w : waiters) EXPECT_TRUE(w.get());
}

TEST(LimitedDequeCondition, SlicedWaitKeepsANotificationThatArrivesBetweenSlices) {
  ReentrantLock lock;
  Condition cond(lock);
  lock.acquire();
  // Registers the waiter and gives up the lock; the ticket then carries the wait across several
  // slices.
  Condition::Ticket ticket = cond.begin_wait();
  EXPECT_FALSE(lock.owned());
  EXPECT_FALSE(cond.wait_for(ticket, 1ms));
  {
    // Between two slices another thread notifies.
    auto notifier = std::async(std::launch::async, [&] {
      lock.acquire();
      cond.notify(1);
      lock.release();
    });
    notifier.get();
  }
  // The notification came while no slice was running, so even a zero timeout must find it
  // remembered in the ticket.
  EXPECT_TRUE(cond.wait_for(ticket, 0s));
  EXPECT_TRUE(cond.end_wait(ticket));
  EXPECT_TRUE(lock.owned());
  EXPECT_FALSE(ticket.active());
  lock.release();
}

TEST(LimitedDequeHandOver, ExactlyOneFateAndOneRecordUnderRaces) {
  for (int round = 0; round < 200; ++round) {
    HandOver token;
    std::atomic<int> runs{0}, drops{0}, records{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        // Threads 0 and 2 try to run, 1 and 3 to drop; one claim in four succeeds, and it shuts
        // out both kinds.
        if (t % 2 == 0 ? token.claim_run() : token.claim_drop()) {
          (t % 2 == 0 ? runs : drops).fetch_add(1);
        }
        // Tried by winners and losers alike, so the single record may go to a thread that did not
        // decide the fate.
        if (token.claim_record()) records.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs + drops, 1);
    EXPECT_EQ(records, 1);
    EXPECT_FALSE(token.claim_run());
    EXPECT_FALSE(token.claim_drop());
  }
}

TEST(LimitedDequePendingTasks, BoundsAndBookkeeping) {
  PendingTasks<int> tasks(/*max_workers=*/2, /*max_queue_size=*/3);
  EXPECT_TRUE(tasks.idle());
  EXPECT_FALSE(tasks.can_consume());
  for (int i = 1; i <= 3; ++i) tasks.push(i);
  EXPECT_TRUE(tasks.full());
  EXPECT_EQ(tasks.pop_oldest(), 1);  // eviction takes the oldest
  EXPECT_FALSE(tasks.full());
  tasks.push(4);
  // The queue holds 2, 3, 4 here. Taking 2 and 3 raises the in-flight count to the limit of two
  // workers, so 4 has to wait although it is queued.
  EXPECT_EQ(tasks.take_for_run(), 2);
  EXPECT_EQ(tasks.take_for_run(), 3);
  EXPECT_EQ(tasks.in_flight(), 2u);
  EXPECT_FALSE(tasks.can_consume()) << "both workers are busy";
  EXPECT_FALSE(tasks.idle());
  // In flight drops from 2 to 1, which frees a worker for the queued 4.
  tasks.record_completion();
  EXPECT_TRUE(tasks.can_consume());
  auto all = tasks.take_all();
  EXPECT_EQ(all, (std::deque<int>{4}));
  EXPECT_TRUE(tasks.empty());
  tasks.record_completion();
  tasks.record_completion();  // never below zero
  EXPECT_EQ(tasks.in_flight(), 0u);
  EXPECT_TRUE(tasks.idle());
}

}  // namespace
}  // namespace vantor_protocol::utils::thread_pool_executor_limited_deque
