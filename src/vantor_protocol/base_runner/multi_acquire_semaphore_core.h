// A counting semaphore whose callers take and return several permits per
// call, served strictly first come, first served.
//
// - A request never overtakes one that waits already: while anyone waits, a
//   new request queues even when enough permits are free for it.
// - A release serves waiters from the head only and stops at the first one
//   that does not fit (head-of-line blocking), so a large request cannot be
//   starved by a stream of small ones.
// - Permits pass from the releaser to the waiter it grants under the lock; a
//   granted waiter never competes for them again.
//
// Waiting is split from queueing so that a caller can wait in slices (to run
// signal handlers between them) and withdraw its request when it gives up:
// `request` either grants at once or queues and hands back a ticket;
// `wait_for` waits on that ticket; `cancel` withdraws it, giving back the
// permits if a release granted them in the meantime. A caller that leaves
// without cancelling a pending ticket leaks the permits it is later granted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace vantor_protocol::base_runner {

class MultiAcquireSemaphore {
 public:
  struct Request;
  using Ticket = std::shared_ptr<Request>;

  // Called instead of blocking on the internal mutex when another thread
  // holds it: runs `lock` (which blocks) the way the caller must block, for
  // example with an interpreter lock given up for the duration. Unset, the
  // mutex is simply locked.
  using Blocker = std::function<void(const std::function<void()>& lock)>;

  // `value` is the initial number of free permits. Counts are not validated
  // (negative counts are plain arithmetic); sums that leave the 64-bit range
  // throw std::overflow_error.
  explicit MultiAcquireSemaphore(std::int64_t value, Blocker blocker = {});
  MultiAcquireSemaphore(const MultiAcquireSemaphore&) = delete;
  MultiAcquireSemaphore& operator=(const MultiAcquireSemaphore&) = delete;

  // Grants `n` permits at once when nobody waits and at least `n` are free
  // (returns null); otherwise queues the request at the tail and returns its
  // ticket.
  Ticket request(std::int64_t n);

  // Waits up to `timeout` for the ticket to be granted; returns whether it
  // was. A granted ticket returns true at once. Locks the mutex without the
  // blocker: call it only where blocking is allowed.
  bool wait_for(const Ticket& ticket, std::chrono::nanoseconds timeout);

  // Withdraws a ticket: a queued request leaves the queue (which may let the
  // requests behind it be granted); a granted one gives its permits back as a
  // release would. Returns whether the ticket had been granted. Cancelling a
  // ticket twice does nothing the second time.
  bool cancel(const Ticket& ticket);

  // request + wait without limit.
  void acquire(std::int64_t n);

  // Returns `n` permits and grants the waiters that fit, from the head.
  void release(std::int64_t n);

  std::int64_t value() const;   // free permits now
  std::size_t waiting() const;  // queued requests now

 private:
  std::unique_lock<std::mutex> lock() const;
  // Grants from the head while the head fits. Needs the mutex.
  void grant_waiters();

  mutable std::mutex mutex_;
  std::int64_t value_;
  std::deque<Ticket> waiters_;
  Blocker blocker_;
};

}  // namespace vantor_protocol::base_runner
