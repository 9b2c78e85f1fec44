// What a runner's stop knows, as plain values: whether a stop has begun and
// ended, the work items in flight on the polling threads, the calls whose
// requests may still be on their way, and the wait for them all that the
// stop's grace period bounds.
//
// The polling threads report each item they take and finish; the thread
// that runs the stop waits until nothing is in flight and every ended call
// has finished, until the grace period ends, or until a second stop signal
// (or force_stop()) says not to wait any longer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vantor_protocol::base_runner {

class StopState {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = std::uintptr_t;      // a call, by its address while it lives
  using ThreadId = std::uint64_t;  // the host's identifier of a thread

  // What a stop that begins is to do.
  enum class Begin {
    kFirst,       // the first stop: every step, the wait for the items included
    kInProgress,  // the first stop is still under way on another thread
    kRepeat,      // the first stop has finished: its steps again, quietly
  };

  // How the wait of the first stop stands.
  enum class Drain {
    kPending,  // still waiting
    kDrained,  // nothing in flight (but the caller's own items), no call on its way
    kForced,   // told not to wait any longer
    kExpired,  // the grace period has ended
  };

  // start() entered and left; started() stays true once it was entered.
  void start_entered();
  void start_left();
  bool started() const;
  // Waits at most `timeout` until no start() of this runner runs; returns
  // whether none does.
  bool wait_starts_left(Clock::duration timeout);

  // A grace period of `seconds` (positive) as a clock duration; a period
  // longer than a century counts as a century, which the clock can hold.
  static Clock::duration grace_of_seconds(double seconds);

  // A stop begins on thread `caller`. The first one fixes the end of its
  // grace period, `grace` from now.
  Begin begin(ThreadId caller, Clock::duration grace);
  // The first stop has done its steps (also when one of them failed).
  void finish();
  // Whether `caller` runs the first stop, which is still under way.
  bool stopping_on(ThreadId caller) const;
  // Waits at most `slice` for the first stop to finish; returns whether it has.
  bool wait_finished(Clock::duration slice);

  // A polling thread took an item on the call `call`, or is done with it.
  void item_taken(Key call, std::string item_id, ThreadId thread);
  void item_done(Key call);
  bool in_flight(Key call) const;
  // The ids of the items in flight, in the order they were taken.
  std::vector<std::string> in_flight_ids() const;
  bool idle() const;  // nothing in flight

  // A call outlived its cycle: its last requests may still be on their
  // way. Done once its RPC has ended.
  void call_lingers();
  void lingering_call_done();

  // Ends the wait of the stop under way at once. A force before a stop has
  // begun does not shorten that stop's wait.
  void force();

  // The state of the first stop's wait, for the thread `caller` (whose own
  // items, a model that stops its own runner, are not waited for).
  Drain drain_status(ThreadId caller) const;
  // Waits at most `slice` until drain_status(caller) is no longer pending;
  // returns the status that ended the wait, as it was at that moment
  // (kPending when the slice ran out first). A stop acts on that: an item
  // taken right after the last one was done must not turn a finished wait
  // into one that looks pending, nor one that looks expired.
  Drain wait_drain(ThreadId caller, Clock::duration slice);
  // When the first stop's grace period ends.
  Clock::time_point drain_deadline() const;

  // The stop gave up on the items in flight.
  void abandon();
  bool abandoned() const;

 private:
  struct Item {
    Key call;
    std::string id;
    ThreadId thread;
  };
  enum class Phase { kRunning, kStopping, kStopped };

  Drain status_locked(ThreadId caller) const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Phase phase_ = Phase::kRunning;
  ThreadId stopper_ = 0;
  Clock::time_point deadline_{};
  std::uint64_t force_epoch_ = 0;
  std::uint64_t begin_epoch_ = 0;
  std::vector<Item> items_;
  long lingering_ = 0;
  int starts_running_ = 0;
  bool started_ = false;
  bool abandoned_ = false;
};

}  // namespace vantor_protocol::base_runner
