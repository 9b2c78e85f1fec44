// The SIGTERM backstop: the runner's stop runs on SIGTERM even when the
// interpreter's main thread cannot run it.
//
// Python runs a signal handler on the main thread only, between two
// bytecodes or when a wait of the main thread is interrupted. With one
// polling thread the model runs on the main thread: a model inside native
// code that does not return (or a wait that began just as the signal came,
// whose wake-up the interpreter missed) keeps the runner's handler from
// ever running, and the process from ever ending.
//
// The backstop puts a C-level handler in front of the interpreter's own
// (which it still calls) that counts each SIGTERM and wakes a watcher
// thread of plain C++. When the interpreter's handler has not begun the
// runner's stop shortly after a signal, the watcher has it run elsewhere
// (`on_unhandled`); when no stop has finished long after it (a model that
// holds the interpreter for good), the watcher ends the process with
// status 1. POSIX only: on Windows SIGTERM is never sent from outside the
// process, and install() does nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vantor_protocol::base_runner {

// Who runs the stop for each SIGTERM: the interpreter's handler on the main
// thread or the watcher, never both. `raised` counts the signals (the
// C-level handler adds to it).
class SignalClaims {
 public:
  explicit SignalClaims(const std::atomic<std::uint64_t>& raised) : raised_(raised) {}

  // The runner's handler is about to run the stop for a signal. False when
  // the watcher has run it for that signal already; true otherwise (a
  // signal nobody has claimed, or a direct call that no signal made).
  bool handler_runs();
  // The watcher: how many signals nobody has claimed; they are its own now.
  std::uint64_t take_unclaimed();
  // Whether every signal raised so far has been claimed.
  bool all_claimed() const;

 private:
  const std::atomic<std::uint64_t>& raised_;
  mutable std::mutex mutex_;
  std::uint64_t claimed_ = 0;
  // Signals the watcher took whose handler run has not been seen yet. The
  // interpreter runs a handler once for signals that came together, so one
  // run accounts for all of them.
  std::uint64_t taken_unseen_ = 0;
};

namespace signal_backstop {

using Clock = std::chrono::steady_clock;

struct Settings {
  // How long the interpreter's handler has to begin the stop after a signal.
  Clock::duration handler_delay = std::chrono::milliseconds(250);
  // From a signal (or the stop's last step), how long until the process
  // ends if no stop has finished.
  Clock::duration hard_limit = std::chrono::seconds(30);
  // Runs on a thread of its own for `count` signals nobody claimed, without
  // the interpreter's lock; it may block.
  std::function<void(std::uint64_t count)> on_unhandled;
  // Written to standard error before the process ends at the hard limit.
  std::function<void()> before_hard_exit;
};

// Puts the backstop in front of the current SIGTERM handler, once it is a
// handler function (not the default or ignore) other than the backstop's
// own; the settings replace earlier ones either way. Returns whether the
// backstop is in front now.
bool install(Settings settings);

// The runner's handler is about to run the stop (see SignalClaims).
bool handler_runs();

// A stop has finished its steps: no hard exit for the signals so far.
void stop_finished();

// A stop under way has finished one of its steps (a task stopped, the wait
// for the items in flight over): the hard limit counts again from now, so
// that a stop with many tasks to stop is not cut short while it goes on.
void stop_progress();

// True on the thread that runs `on_unhandled`.
bool on_backstop_thread();

}  // namespace signal_backstop

}  // namespace vantor_protocol::base_runner
