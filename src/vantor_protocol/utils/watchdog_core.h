// The timer of a one-shot watchdog: an event that resets and stops set, a
// stop flag that is never cleared, and the phase the watchdog is in.
//
// Everything is decided under one mutex, so that a reset racing with a stop
// can never hide the stop: the waiting side tests the stop flag and clears
// the event in one step, and a timeout turns into a firing only if no stop
// came first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vantor_protocol::utils::watchdog {

class WatchdogTimer {
 public:
  enum class Phase { kCreated, kWatching, kFiring, kEnded };
  // What ended one wait.
  enum class Wake {
    kReset,  // the event was set by a reset (and is clear again): wait anew
    kStop,   // a stop came: end without firing
    kFire,   // a whole interval passed without a reset or stop: fire now
  };

  // Sets the event. Never blocks beyond the mutex.
  void reset();
  // Sets the stop flag, then the event.
  void stop();

  // Called by the watchdog thread when it begins; the phase becomes
  // watching unless the watchdog has already ended.
  void begin();
  // Waits for the event for at most `interval` (zero or less: no waiting).
  // The phase becomes ended on kStop and firing on kFire.
  Wake wait(std::chrono::microseconds interval);
  // Called by the watchdog thread when it leaves, whatever the reason.
  void finish();

  bool stopped() const;
  bool event_set() const;
  Phase phase() const;

  // Waits longer than this are cut to it: the deadline must stay
  // representable on the steady clock.
  static constexpr std::chrono::hours kLongestWait{24 * 365 * 100};

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool event_ = false;
  bool stopped_ = false;
  Phase phase_ = Phase::kCreated;
};

}  // namespace vantor_protocol::utils::watchdog
