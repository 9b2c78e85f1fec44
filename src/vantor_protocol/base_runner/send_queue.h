// The send queue of a request cycle: the only path from the polling thread to
// the request side of its call. The gRPC runtime drains it on its own thread
// through the send iterator, which ends at the first END_OF_QUEUE.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "pyglue/safe_ref.h"

namespace vantor_protocol::base_runner {

namespace py = pybind11;

struct SendQueue {
  SendQueue() = default;
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Never blocks (beyond the queue's own short lock). Needs the GIL.
  void put(const py::handle& element);

  // Waits for the next element without a time limit. Needs the GIL, which it
  // releases while waiting; returns a new reference.
  py::object get();

  // Whether the send iterator has taken END_OF_QUEUE, so that gRPC closes
  // the request side. Takes the queue's short lock; needs no GIL.
  bool end_taken();
  // Waits at most `slice` for the send iterator to take END_OF_QUEUE; call
  // it with the GIL released. Returns end_taken().
  bool wait_end_taken(std::chrono::steady_clock::duration slice);
  // The send iterator took END_OF_QUEUE.
  void note_end_taken();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable end_taken_cv_;
  bool end_taken_ = false;
  // Its last owner may be gRPC's daemon thread, which the exiting
  // interpreter can unwind: the elements are SafeRefs (pyglue/safe_ref.h).
  std::deque<vp::glue::SafeRef> elements_;
};

// The request iterator of the cycle's call over `queue`.
py::object send_iterator(const std::shared_ptr<SendQueue>& queue);

}  // namespace vantor_protocol::base_runner
