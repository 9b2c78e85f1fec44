/*
 * Computes retry pauses and outage starts from times the caller passes in, never sleeping or
 * reading the clock.
 */
#include "vantor_protocol/utils/auto_annotation_task/retry_core.h"

#include <algorithm>
#include <cstdio>

namespace vantor_protocol::utils::auto_annotation_task {

RetryClock::duration Backoff::next() {
  // Zero marks a fresh backoff; after 1.6 s, doubling gives 3.2 s, held to 2 s.
  last_ = last_ == RetryClock::duration::zero() ? kFirst : std::min(last_ * 2, kMost);
  return last_;
}

std::optional<RetryClock::duration> retry_pause(Backoff& backoff, RetryClock::time_point now,
                                                RetryClock::time_point until) {
  if (now >= until) return std::nullopt;
  return std::min(backoff.next(), until - now);
}

RetryClock::time_point Outage::refused(RetryClock::time_point now) {
  if (!began_) began_ = now;
  return *began_;
}

void Outage::ended() { began_.reset(); }

std::string short_seconds(double seconds) {
  char text[32];
  // %g keeps six significant digits, so 0.1234567 becomes 0.123457.
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

}  // namespace vantor_protocol::utils::auto_annotation_task
