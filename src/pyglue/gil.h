// GIL handling for blocking sections.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <thread>

namespace vp::glue {

// Stops the calling thread for good, without unwinding it.
[[noreturn]] inline void park_for_good() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Releases the GIL for the lifetime of the guard.
//
// While the interpreter finalises, CPython ends a daemon thread that tries to
// take the GIL back; with glibc that is a forced unwind, which would run the
// destructors of the Python references held in every C++ frame above this
// one, without the GIL, while the main thread tears the interpreter down. A
// thread whose wait ends then is parked instead, as a thread stopped in
// CPython's own C frames would be, until the process ends.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() noexcept(false) {
#if defined(__GLIBCXX__)
    try {
      PyEval_RestoreThread(state_);
    } catch (...) {
      // Only that forced unwind can leave this C function. It carries no C++
      // object, so a handler that names its type binds a reference to null;
      // this one catches it untyped and never returns (the unwind is neither
      // swallowed nor resumed).
      park_for_good();
    }
#else
    PyEval_RestoreThread(state_);
#endif
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// True on the interpreter's main thread, the only one that runs signal
// handlers. Needs the GIL.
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
