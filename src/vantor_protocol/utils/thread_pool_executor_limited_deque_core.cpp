/*
 * Implements a lock that one thread may hold at several levels, and a condition variable built on
 * it. Ownership is plain data, owner_ and depth_, guarded by a std::mutex that is held only while
 * that data is read or changed. A wait runs through begin_wait, wait_for and end_wait, with the
 * Ticket carrying the saved depth and the Waiter it shares with the notifier.
 */
#include "vantor_protocol/utils/thread_pool_executor_limited_deque_core.h"

#include <stdexcept>

namespace vantor_protocol::utils::thread_pool_executor_limited_deque {

bool ReentrantLock::try_acquire_for(Clock::duration timeout) {
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mutex_);
  if (depth_ > 0 && owner_ == me) {
    ++depth_;
    return true;
  }
  if (depth_ > 0) {
    if (timeout <= Clock::duration::zero()) return false;
    // The predicate covers spurious wakeups and a third thread taking the lock first; waiting then
    // continues for the rest of timeout.
    if (!free_.wait_for(lock, timeout, [this] { return depth_ == 0; })) return false;
  }
  owner_ = me;
  depth_ = 1;
  return true;
}

void ReentrantLock::acquire() {
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mutex_);
  if (depth_ > 0 && owner_ == me) {
    ++depth_;
    return;
  }
  free_.wait(lock, [this] { return depth_ == 0; });
  owner_ = me;
  depth_ = 1;
}

bool ReentrantLock::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (depth_ == 0 || owner_ != std::this_thread::get_id()) return false;
  // From depth 3, two releases leave 2 and then 1 and wake nobody; the third frees the lock.
  if (--depth_ == 0) {
    owner_ = std::thread::id();
    free_.notify_one();
  }
  return true;
}

unsigned ReentrantLock::release_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (depth_ == 0 || owner_ != std::this_thread::get_id()) return 0;
  const unsigned depth = depth_;
  depth_ = 0;
  owner_ = std::thread::id();
  free_.notify_one();
  return depth;
}

void ReentrantLock::acquire_restore(unsigned depth) {
  if (depth == 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  // The caller must not own the lock here, or it would wait for its own depth_ to reach 0.
  free_.wait(lock, [this] { return depth_ == 0; });
  owner_ = std::this_thread::get_id();
  depth_ = depth;
}

bool ReentrantLock::owned() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return depth_ > 0 && owner_ == std::this_thread::get_id();
}

unsigned ReentrantLock::depth() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return depth_ > 0 && owner_ == std::this_thread::get_id() ? depth_ : 0;
}

// One condition variable per waiter lets notify choose which thread wakes. The flag is guarded by
// Condition::mutex_.
struct Condition::Waiter {
  bool notified = false;
  std::condition_variable wake;
};

Condition::Ticket Condition::begin_wait() {
  if (!lock_.owned()) throw std::logic_error("cannot wait on un-acquired lock");
  Ticket ticket;
  ticket.waiter_ = std::make_shared<Waiter>();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiters_.push_back(ticket.waiter_);
  }
  // Registered before the lock is given up: a notifier must own the lock, so
  // no notification can slip in between.
  ticket.depth_ = lock_.release_all();
  return ticket;
}

bool Condition::wait_for(Ticket& ticket, Clock::duration slice) {
  if (!ticket.active()) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  Waiter& waiter = *ticket.waiter_;
  // A notification that arrived between two slices is seen here without sleeping.
  if (waiter.notified || slice <= Clock::duration::zero()) return waiter.notified;
  return waiter.wake.wait_for(lock, slice, [&waiter] { return waiter.notified; });
}

bool Condition::end_wait(Ticket& ticket) {
  if (!ticket.active()) return false;
  bool notified;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    notified = ticket.waiter_->notified;
    // notify has already unlinked a notified waiter. One left behind after a timeout would use up
    // a later notify(1).
    if (!notified) waiters_.remove(ticket.waiter_);
  }
  ticket.waiter_.reset();
  // Runs after mutex_ is released: a notifier owns the lock while taking mutex_, so blocking here
  // with it held would deadlock.
  lock_.acquire_restore(ticket.depth_);
  return notified;
}

bool Condition::wait(Clock::duration timeout) {
  Ticket ticket = begin_wait();
  wait_for(ticket, timeout);
  return end_wait(ticket);
}

void Condition::notify(std::size_t n) {
  if (!lock_.owned()) throw std::logic_error("cannot notify on un-acquired lock");
  std::lock_guard<std::mutex> lock(mutex_);
  while (n > 0 && !waiters_.empty()) {
    std::shared_ptr<Waiter> waiter = std::move(waiters_.front());
    waiters_.pop_front();
    waiter->notified = true;
    waiter->wake.notify_one();
    --n;
  }
}

// The cast gives the largest size_t, so the loop stops when the list is empty.
void Condition::notify_all() { notify(static_cast<std::size_t>(-1)); }

std::size_t Condition::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiters_.size();
}

}  // namespace vantor_protocol::utils::thread_pool_executor_limited_deque
