#include "vantor_protocol/utils/watchdog_core.h"

namespace vantor_protocol::utils::watchdog {

void WatchdogTimer::reset() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    event_ = true;
  }
  changed_.notify_all();
}

void WatchdogTimer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    event_ = true;
  }
  changed_.notify_all();
}

void WatchdogTimer::begin() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (phase_ == Phase::kCreated) phase_ = Phase::kWatching;
}

WatchdogTimer::Wake WatchdogTimer::wait(std::chrono::microseconds interval) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (interval > kLongestWait) interval = kLongestWait;
  if (interval > std::chrono::microseconds::zero()) {
    changed_.wait_for(lock, interval, [this] { return event_; });
  }
  // The stop flag is tested first and in the same step as the clearing of
  // the event, so a stop that came with or after a reset is never lost.
  if (stopped_) {
    phase_ = Phase::kEnded;
    return Wake::kStop;
  }
  if (event_) {
    event_ = false;
    return Wake::kReset;
  }
  phase_ = Phase::kFiring;
  return Wake::kFire;
}

void WatchdogTimer::finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  phase_ = Phase::kEnded;
}

bool WatchdogTimer::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

bool WatchdogTimer::event_set() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return event_;
}

WatchdogTimer::Phase WatchdogTimer::phase() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return phase_;
}

}  // namespace vantor_protocol::utils::watchdog
