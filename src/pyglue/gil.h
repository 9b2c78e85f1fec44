// GIL handling for blocking sections.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>

#include "pyglue/safe_ref.h"

namespace vp::glue {

// Releases the GIL for the lifetime of the guard. Taking it back parks a
// daemon thread that the exiting interpreter ends meanwhile, instead of
// unwinding it (see safe_ref.h), so its callers may hold anything.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() noexcept(false) {
    exit_safe([this] { PyEval_RestoreThread(state_); });
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// True on the interpreter's main thread, the only one that runs signal
// handlers. Needs the GIL; raises nothing.
bool on_main_thread();

// Runs pending signal handlers (main thread only); a handler that raises
// (KeyboardInterrupt, SystemExit) is thrown as error_already_set. Needs the GIL.
void check_signals();

// Slice length of blocking waits on the main thread, so that SIGINT and
// SIGTERM handlers run within a fraction of a second of delivery.
constexpr std::chrono::milliseconds kSignalSlice{50};

// Blocks until `wait_for(slice)` reports completion, or `timeout` passes.
// `wait_for` is called with the GIL released and must return true once the
// awaited condition holds; it may wait for at most the slice it is given.
// Off the main thread the whole remaining time is one slice. Called with the
// GIL held; returns whether the condition was met (false on time-out).
template <class WaitFor>
bool interruptible_wait(WaitFor&& wait_for, std::chrono::steady_clock::duration timeout,
                        bool forever = false) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  const bool main = on_main_thread();
  for (;;) {
    clock::duration slice;
    if (forever) {
      slice = main ? clock::duration(kSignalSlice) : clock::duration(std::chrono::hours(1));
    } else {
      slice = deadline - clock::now();
      if (slice < clock::duration::zero()) slice = clock::duration::zero();
      if (main && slice > kSignalSlice) slice = kSignalSlice;
    }
    bool done;
    {
      GilRelease nogil;
      done = wait_for(slice);
    }
    if (done) return true;
    if (main) check_signals();
    if (!forever && clock::now() >= deadline) return false;
  }
}

}  // namespace vp::glue
