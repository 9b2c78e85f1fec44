/*
 * Keeps growing totals of submitted and settled batches under one mutex; what is outstanding is
 * their difference. Waiters share one condition variable, notified after each change that can end
 * a wait. Abandoning and stopping are latches that nothing here clears.
 */
#include "vantor_protocol/auto_annotation_task/upload_ledger_core.h"

#include <algorithm>

namespace vantor_protocol::auto_annotation_task {

void UploadLedger::submitted(std::int64_t annotations) {
  std::lock_guard<std::mutex> lock(mu_);
  // No notify: one more batch can only prolong a wait, not end it.
  ++submitted_.batches;
  submitted_.annotations += annotations;
}

void UploadLedger::settled(std::int64_t annotations) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++settled_.batches;
    settled_.annotations += annotations;
  }
  cv_.notify_all();
}

void UploadLedger::call_began(std::int64_t annotations) {
  std::lock_guard<std::mutex> lock(mu_);
  in_call_ = annotations;
}

void UploadLedger::call_ended() {
  std::lock_guard<std::mutex> lock(mu_);
  in_call_ = 0;
}

UploadLedger::Counts UploadLedger::unsettled() const {
  std::lock_guard<std::mutex> lock(mu_);
  Counts left;
  // With 2 batches submitted and 3 settled this gives 0, not -1.
  left.batches = std::max<std::int64_t>(0, submitted_.batches - settled_.batches);
  left.annotations = std::max<std::int64_t>(0, submitted_.annotations - settled_.annotations);
  return left;
}

std::int64_t UploadLedger::in_call() const {
  std::lock_guard<std::mutex> lock(mu_);
  return in_call_;
}

UploadLedger::Wait UploadLedger::wait_settled(Clock::duration slice, bool or_stopped) {
  std::unique_lock<std::mutex> lock(mu_);
  Wait outcome = Wait::kPending;
  // The predicate runs before any sleep, so a zero slice still reports the current state, and with
  // nothing submitted (0 >= 0) the wait settles at once. Abandonment is tested first and wins over
  // the other outcomes.
  cv_.wait_for(lock, slice, [&] {
    if (abandoned_) {
      outcome = Wait::kAbandoned;
    } else if (settled_.batches >= submitted_.batches) {
      outcome = Wait::kSettled;
    } else if (or_stopped && stopped_) {
      outcome = Wait::kStopped;
    }
    return outcome != Wait::kPending;
  });
  return outcome;
}

void UploadLedger::task_stopped() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool UploadLedger::abandon() {
  bool first;
  {
    std::lock_guard<std::mutex> lock(mu_);
    first = !abandoned_;
    abandoned_ = true;
  }
  cv_.notify_all();
  return first;
}

bool UploadLedger::abandoned() const {
  std::lock_guard<std::mutex> lock(mu_);
  return abandoned_;
}

bool UploadLedger::pause(Clock::duration length) {
  std::unique_lock<std::mutex> lock(mu_);
  // A batch settling also wakes this wait, but the predicate sends it back to sleep for the time
  // left.
  return !cv_.wait_for(lock, length, [&] { return abandoned_; });
}

}  // namespace vantor_protocol::auto_annotation_task
