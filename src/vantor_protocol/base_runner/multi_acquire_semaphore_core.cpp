#include "vantor_protocol/base_runner/multi_acquire_semaphore_core.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace vantor_protocol::base_runner {

struct MultiAcquireSemaphore::Request {
  enum class State { kQueued, kGranted, kWithdrawn };

  explicit Request(std::int64_t count) : n(count) {}

  const std::int64_t n;
  // Each waiter sleeps on its own condition, so that a release wakes exactly
  // the requests it grants.
  std::condition_variable granted_cv;
  State state = State::kQueued;
};

namespace {

bool add_overflows(std::int64_t a, std::int64_t b) {
  if (b > 0) return a > std::numeric_limits<std::int64_t>::max() - b;
  return a < std::numeric_limits<std::int64_t>::min() - b;
}

bool sub_overflows(std::int64_t a, std::int64_t b) {
  if (b < 0) return a > std::numeric_limits<std::int64_t>::max() + b;
  return a < std::numeric_limits<std::int64_t>::min() + b;
}

[[noreturn]] void out_of_range() {
  throw std::overflow_error("semaphore permit count out of range");
}

}  // namespace

MultiAcquireSemaphore::MultiAcquireSemaphore(std::int64_t value, Blocker blocker)
    : value_(value), blocker_(std::move(blocker)) {}

std::unique_lock<std::mutex> MultiAcquireSemaphore::lock() const {
  std::unique_lock<std::mutex> guard(mutex_, std::try_to_lock);
  if (!guard.owns_lock()) {
    if (blocker_) {
      blocker_([&guard] { guard.lock(); });
    } else {
      guard.lock();
    }
  }
  return guard;
}

MultiAcquireSemaphore::Ticket MultiAcquireSemaphore::request(std::int64_t n) {
  // Made before the lock is taken, so that the critical section stays short.
  auto ticket = std::make_shared<Request>(n);
  auto guard = lock();
  if (waiters_.empty() && value_ >= n) {
    if (sub_overflows(value_, n)) out_of_range();
    value_ -= n;
    return nullptr;
  }
  waiters_.push_back(ticket);
  return ticket;
}

bool MultiAcquireSemaphore::wait_for(const Ticket& ticket, std::chrono::nanoseconds timeout) {
  if (!ticket) return true;
  std::unique_lock<std::mutex> guard(mutex_);
  // The permits were taken off by the releaser that granted the request:
  // nothing is left to do once the state says so.
  return ticket->granted_cv.wait_for(
      guard, timeout, [&ticket] { return ticket->state == Request::State::kGranted; });
}

bool MultiAcquireSemaphore::cancel(const Ticket& ticket) {
  if (!ticket) return false;
  auto guard = lock();
  switch (ticket->state) {
    case Request::State::kWithdrawn:
      return false;
    case Request::State::kQueued: {
      ticket->state = Request::State::kWithdrawn;
      auto it = std::find(waiters_.begin(), waiters_.end(), ticket);
      if (it != waiters_.end()) waiters_.erase(it);
      // The request may have been the one blocking the head of the queue.
      grant_waiters();
      return false;
    }
    case Request::State::kGranted: {
      ticket->state = Request::State::kWithdrawn;
      // The permits were subtracted when granted, so adding them back stays
      // within range unless releases since then pushed the count to the edge;
      // saturate rather than throw from a clean-up path.
      if (add_overflows(value_, ticket->n)) {
        value_ = ticket->n > 0 ? std::numeric_limits<std::int64_t>::max()
                               : std::numeric_limits<std::int64_t>::min();
      } else {
        value_ += ticket->n;
      }
      grant_waiters();
      return true;
    }
  }
  return false;
}

void MultiAcquireSemaphore::acquire(std::int64_t n) {
  auto ticket = request(n);
  while (!wait_for(ticket, std::chrono::hours(1))) {
  }
}

void MultiAcquireSemaphore::release(std::int64_t n) {
  auto guard = lock();
  if (add_overflows(value_, n)) out_of_range();
  value_ += n;
  grant_waiters();
}

void MultiAcquireSemaphore::grant_waiters() {
  while (!waiters_.empty()) {
    const Ticket& head = waiters_.front();
    if (head->n > value_ || sub_overflows(value_, head->n)) break;
    value_ -= head->n;
    head->state = Request::State::kGranted;
    head->granted_cv.notify_one();
    waiters_.pop_front();
  }
}

std::int64_t MultiAcquireSemaphore::value() const {
  auto guard = lock();
  return value_;
}

std::size_t MultiAcquireSemaphore::waiting() const {
  auto guard = lock();
  return waiters_.size();
}

}  // namespace vantor_protocol::base_runner
