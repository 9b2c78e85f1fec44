// A task's account of its upload batches: how many it handed to the upload
// executor and how many have settled (uploaded, failed, dropped or refused),
// the call under way, and the give-up of a stop that has no more time.
//
// The task's final clean-up waits here until everything it queued has
// settled, however long that takes (each call has a deadline of its own); a
// stop that must end by a deadline waits at most until then and abandons
// the rest. Once abandoned, no wait of the task's uploads waits again: not
// the drain, not the pause before a call is sent again, not a repeated stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vantor_protocol::auto_annotation_task {

class UploadLedger {
 public:
  using Clock = std::chrono::steady_clock;

  struct Counts {
    std::int64_t batches = 0;
    std::int64_t annotations = 0;
  };

  // A batch of `annotations` is about to be handed to the executor.
  void submitted(std::int64_t annotations);
  // A batch is done with: its upload job ended, the executor dropped it, or
  // its submission was refused.
  void settled(std::int64_t annotations);
  // The upload call of a batch began or ended.
  void call_began(std::int64_t annotations);
  void call_ended();

  // Batches handed over and not settled yet, the one under way included
  // (never below zero: a job submitted to the executor directly settles
  // without having been counted in).
  Counts unsettled() const;
  // Annotations of the call under way; 0 when none is.
  std::int64_t in_call() const;

  enum class Wait { kSettled, kAbandoned, kStopped, kPending };
  // Waits at most `slice` until nothing is unsettled, the uploads are
  // abandoned or, with `or_stopped`, the task is stopped; kPending when the
  // slice ran out first.
  Wait wait_settled(Clock::duration slice, bool or_stopped = false);
  // The task was stopped: a wait for the uploads that ends at a stop ends.
  void task_stopped();

  // Gives up on the uploads: every wait here ends at once, now and later.
  // Returns whether this call did it (the first one).
  bool abandon();
  bool abandoned() const;

  // The pause before a call is sent again: true once `length` has passed,
  // false as soon as the uploads are abandoned.
  bool pause(Clock::duration length);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Counts submitted_;
  Counts settled_;
  std::int64_t in_call_ = 0;
  bool abandoned_ = false;
  bool stopped_ = false;
};

}  // namespace vantor_protocol::auto_annotation_task
