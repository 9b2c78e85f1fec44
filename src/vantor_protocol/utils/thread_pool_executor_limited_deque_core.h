// Synchronisation and bookkeeping of the bounded task executor, free of any
// Python object.
//
// The executor's lock is a logical re-entrant lock (an owner and a depth), not
// a std::mutex held across a scope: a thread takes it with the GIL released,
// and may then take the GIL back and run Python code (a block callback) while
// it still owns the lock. No internal mutex here is ever held while Python
// runs, so a thread that holds the GIL and briefly needs one of them cannot
// deadlock against a lock owner that waits for the GIL.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace vantor_protocol::utils::thread_pool_executor_limited_deque {

using Clock = std::chrono::steady_clock;

// A re-entrant lock with the semantics of Python's RLock: the owning thread
// may take it again, and must release it as many times.
class ReentrantLock {
 public:
  ReentrantLock() = default;
  ReentrantLock(const ReentrantLock&) = delete;
  ReentrantLock& operator=(const ReentrantLock&) = delete;

  // Takes the lock, waiting at most `timeout` when another thread owns it.
  // Returns whether the lock was taken. A zero or negative timeout only tries.
  bool try_acquire_for(Clock::duration timeout);
  // Takes the lock, waiting as long as needed.
  void acquire();
  // Gives up one level; false (and no change) when the caller is not the owner.
  bool release();
  // Gives up every level at once; returns the depth given up (0 when the
  // caller is not the owner).
  unsigned release_all();
  // Takes the lock again at a depth saved by release_all, waiting as needed.
  void acquire_restore(unsigned depth);
  // Whether the calling thread owns the lock.
  bool owned() const;
  // How many times the calling thread holds the lock (0 when it does not).
  unsigned depth() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable free_;
  std::thread::id owner_{};
  unsigned depth_ = 0;
};

// A condition variable over a ReentrantLock with the semantics of Python's
// threading.Condition: a wait gives up every level of the lock and takes it
// back at the same depth; notify wakes the longest waiting threads first.
//
// A wait is split into three steps so that a caller can wait in slices (and
// run signal handlers between them) without losing a notification:
// begin_wait, any number of wait_for, end_wait.
class Condition {
 public:
  struct Waiter;
  class Ticket {
   public:
    Ticket() = default;
    bool active() const { return waiter_ != nullptr; }

   private:
    friend class Condition;
    std::shared_ptr<Waiter> waiter_;
    unsigned depth_ = 0;
  };

  explicit Condition(ReentrantLock& lock) : lock_(lock) {}
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // Registers the calling thread as a waiter and releases the lock entirely.
  // Throws std::logic_error when the caller does not own the lock.
  Ticket begin_wait();
  // Waits at most `slice` for a notification; true once notified. The lock is
  // not owned meanwhile.
  bool wait_for(Ticket& ticket, Clock::duration slice);
  // Ends the wait: withdraws the waiter if it was not notified and takes the
  // lock back at its former depth (waiting as needed). Returns whether the
  // waiter was notified. Does nothing for an inactive ticket.
  bool end_wait(Ticket& ticket);
  // begin_wait + wait_for(timeout) + end_wait.
  bool wait(Clock::duration timeout);

  // Wakes up to `n` waiters, longest waiting first. Throws std::logic_error
  // when the caller does not own the lock.
  void notify(std::size_t n = 1);
  void notify_all();

  // Threads currently registered as waiting (for tests and diagnostics).
  std::size_t waiting() const;

 private:
  ReentrantLock& lock_;
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// The fate of one task after the consumer handed it to the inner pool. The
// task runs, or it is reported as dropped, never both; its completion is
// recorded once, whichever of the pool's callback and the consumer's failure
// path gets there first.
class HandOver {
 public:
  bool claim_run() { return claim(kRun); }
  bool claim_drop() { return claim(kDrop); }
  bool claim_record() { return !recorded_.exchange(true, std::memory_order_acq_rel); }

 private:
  static constexpr int kOpen = 0;
  static constexpr int kRun = 1;
  static constexpr int kDrop = 2;
  bool claim(int fate) {
    int expected = kOpen;
    return fate_.compare_exchange_strong(expected, fate, std::memory_order_acq_rel);
  }
  std::atomic<int> fate_{kOpen};
  std::atomic<bool> recorded_{false};
};

// The state that the executor's lock guards. Every member is to be used only
// by the thread that owns the lock.
template <class Task>
class PendingTasks {
 public:
  PendingTasks(std::size_t max_workers, std::size_t max_queue_size)
      : max_workers_(max_workers), max_queue_size_(max_queue_size) {}

  std::size_t max_workers() const { return max_workers_; }
  std::size_t max_queue_size() const { return max_queue_size_; }
  std::size_t pending() const { return queue_.size(); }
  std::size_t in_flight() const { return in_flight_; }

  bool full() const { return queue_.size() >= max_queue_size_; }
  bool empty() const { return queue_.empty(); }
  // A task waits and a worker is free for it.
  bool can_consume() const { return !queue_.empty() && in_flight_ < max_workers_; }
  bool idle() const { return queue_.empty() && in_flight_ == 0; }

  void push(Task task) { queue_.push_back(std::move(task)); }
  // Removes the oldest pending task without running it. Requires !empty().
  Task pop_oldest() {
    Task task = std::move(queue_.front());
    queue_.pop_front();
    return task;
  }
  // Removes the oldest pending task to run it. Requires can_consume().
  Task take_for_run() {
    Task task = pop_oldest();
    ++in_flight_;
    return task;
  }
  // A task taken for running has completed (or was given up).
  void record_completion() {
    if (in_flight_ > 0) --in_flight_;
  }
  // Removes every pending task at once, oldest first, so that no other thread
  // can take one of them in between.
  std::deque<Task> take_all() {
    std::deque<Task> all;
    all.swap(queue_);
    return all;
  }

  // Set by the first shutdown, or when the inner pool refuses a task.
  bool shutdown = false;
  // The consumer has ended.
  bool consumer_ended = false;
  // A shutdown that neither waits nor cancels leaves closing the inner pool
  // to the consumer, once every pending task has been handed over.
  bool close_pool_on_exit = false;
  // A shutdown has closed (or is closing) the inner pool: a refusal of the
  // pool is then expected, not a fault.
  bool pool_closed = false;

 private:
  std::size_t max_workers_;
  std::size_t max_queue_size_;
  std::size_t in_flight_ = 0;
  std::deque<Task> queue_;
};

}  // namespace vantor_protocol::utils::thread_pool_executor_limited_deque
