// When to send again a call that the API did not take (it answered
// UNAVAILABLE: it was restarting, or its listener was away): after pauses
// that grow from a tenth of a second to two seconds, for as long as there is
// time left. Used by a task's annotation uploads (whose time is the retry
// budget of an outage) and by the last metrics upload of a task (whose time
// is the uploader's stop bound).
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vantor_protocol::utils::auto_annotation_task {

using RetryClock = std::chrono::steady_clock;

// The pauses between the attempts of one call.
class Backoff {
 public:
  static constexpr RetryClock::duration kFirst = std::chrono::milliseconds(100);
  static constexpr RetryClock::duration kMost = std::chrono::seconds(2);

  // The next pause: kFirst, then twice the one before, at most kMost.
  RetryClock::duration next();

 private:
  RetryClock::duration last_ = RetryClock::duration::zero();
};

// The pause before the next attempt of a call refused at `now`, when there is
// still time before `until`: the backoff's next step, cut short so that the
// last attempt is made right at `until`. Nothing when the time is up.
std::optional<RetryClock::duration> retry_pause(Backoff& backoff, RetryClock::time_point now,
                                                RetryClock::time_point until);

// How long the API has not been taking calls. The retry budget counts from
// the first call refused since one last went through, not per call: once an
// outage has outlasted it, each later batch gets one attempt instead of a
// budget of its own, so that a queue is not held up for a budget per batch.
class Outage {
 public:
  // A call was refused at `now`; returns when the outage began.
  RetryClock::time_point refused(RetryClock::time_point now);
  // A call went through (the API took it, whatever it answered).
  void ended();

 private:
  std::optional<RetryClock::time_point> began_;
};

// Seconds in their shortest form, for the log lines of pauses and bounds:
// "0.1", "2", "60".
std::string short_seconds(double seconds);

}  // namespace vantor_protocol::utils::auto_annotation_task
