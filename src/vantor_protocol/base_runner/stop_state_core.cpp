/*
 * Tracks one stop of the runner from running through stopping to stopped, together with the
 * starts, items and lingering calls it has to wait for. begin() picks the one thread that stops
 * and fixes the deadline, wait_drain() sleeps in slices until the work is over, forced or out of
 * time, and finish() releases those waiting for the end. All state sits under one mutex, and one
 * condition variable serves every wait, so each wait tests its own condition again after a
 * wake-up.
 */
#include "vantor_protocol/base_runner/stop_state_core.h"

#include <algorithm>
#include <utility>

namespace vantor_protocol::base_runner {

void StopState::start_entered() {
  std::lock_guard<std::mutex> lock(mu_);
  started_ = true;
  ++starts_running_;
}

void StopState::start_left() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --starts_running_;
  }
  cv_.notify_all();
}

bool StopState::started() const {
  std::lock_guard<std::mutex> lock(mu_);
  return started_;
}

bool StopState::wait_starts_left(Clock::duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return starts_running_ <= 0; });
}

StopState::Clock::duration StopState::grace_of_seconds(double seconds) {
  constexpr double kCentury = 100.0 * 365.25 * 24 * 3600;
  // The upper bound keeps the conversion in range: a century is about 3.2e18 ns, below the 9.2e18
  // a signed 64-bit count holds. Negative values and NaN fail both comparisons and give 0.
  const double bounded = seconds > kCentury ? kCentury : (seconds > 0 ? seconds : 0.0);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bounded));
}

StopState::Begin StopState::begin(ThreadId caller, Clock::duration grace) {
  std::lock_guard<std::mutex> lock(mu_);
  switch (phase_) {
    case Phase::kRunning:
      phase_ = Phase::kStopping;
      stopper_ = caller;
      deadline_ = Clock::now() + grace;
      // Remembers the epoch so that only a force() made after this point cuts the drain short.
      // Later callers change neither it nor the deadline.
      begin_epoch_ = force_epoch_;
      return Begin::kFirst;
    case Phase::kStopping:
      return Begin::kInProgress;
    case Phase::kStopped:
      break;
  }
  return Begin::kRepeat;
}

void StopState::finish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    phase_ = Phase::kStopped;
    stopper_ = 0;
  }
  cv_.notify_all();
}

bool StopState::stopping_on(ThreadId caller) const {
  std::lock_guard<std::mutex> lock(mu_);
  return phase_ == Phase::kStopping && stopper_ == caller;
}

bool StopState::wait_finished(Clock::duration slice) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, slice, [this] { return phase_ == Phase::kStopped; });
}

void StopState::item_taken(Key call, std::string item_id, ThreadId thread) {
  std::lock_guard<std::mutex> lock(mu_);
  // No wake-up here: one more item cannot end any of the waits.
  items_.push_back({call, std::move(item_id), thread});
}

void StopState::item_done(Key call) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(items_.begin(), items_.end(),
                           [call](const Item& item) { return item.call == call; });
    // An unknown call, or one already removed, is ignored.
    if (it == items_.end()) return;
    items_.erase(it);
  }
  cv_.notify_all();
}

bool StopState::in_flight(Key call) const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::any_of(items_.begin(), items_.end(),
                     [call](const Item& item) { return item.call == call; });
}

std::vector<std::string> StopState::in_flight_ids() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(items_.size());
  for (const Item& item : items_) ids.push_back(item.id);
  return ids;
}

bool StopState::idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.empty();
}

void StopState::call_lingers() {
  std::lock_guard<std::mutex> lock(mu_);
  ++lingering_;
}

void StopState::lingering_call_done() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Held at zero, so that a surplus call does not cancel out the next call_lingers().
    if (lingering_ > 0) --lingering_;
  }
  cv_.notify_all();
}

void StopState::force() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++force_epoch_;
  }
  cv_.notify_all();
}

// Needs mu_ held. The caller's own items do not count, since a stop run from inside an item would
// otherwise wait for itself; lingering calls count whatever their thread. The order matters: work
// that is over reports kDrained even after a force or past the deadline.
StopState::Drain StopState::status_locked(ThreadId caller) const {
  const bool others_in_flight = std::any_of(
      items_.begin(), items_.end(), [caller](const Item& item) { return item.thread != caller; });
  if (!others_in_flight && lingering_ <= 0) return Drain::kDrained;
  if (force_epoch_ != begin_epoch_) return Drain::kForced;
  if (Clock::now() >= deadline_) return Drain::kExpired;
  return Drain::kPending;
}

StopState::Drain StopState::drain_status(ThreadId caller) const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_locked(caller);
}

StopState::Drain StopState::wait_drain(ThreadId caller, Clock::duration slice) {
  std::unique_lock<std::mutex> lock(mu_);
  // Never past the deadline: the wait ends when the grace period does.
  const Clock::time_point until = std::min(Clock::now() + slice, deadline_);
  Drain seen = Drain::kPending;
  cv_.wait_until(lock, until, [&] {
    seen = status_locked(caller);
    return seen != Drain::kPending;
  });
  // Looks once more when the slice ran out, as the deadline may have passed since the last check.
  // kPending tells the caller to wait another slice.
  return seen != Drain::kPending ? seen : status_locked(caller);
}

StopState::Clock::time_point StopState::drain_deadline() const {
  std::lock_guard<std::mutex> lock(mu_);
  return deadline_;
}

// Wakes nobody, as no wait here tests this flag; callers have to ask abandoned().
void StopState::abandon() {
  std::lock_guard<std::mutex> lock(mu_);
  abandoned_ = true;
}

bool StopState::abandoned() const {
  std::lock_guard<std::mutex> lock(mu_);
  return abandoned_;
}

}  // namespace vantor_protocol::base_runner
