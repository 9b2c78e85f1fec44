/*
 * Counts SIGTERMs in a C signal handler and lets a detached watcher thread see to the ones the
 * runner does not claim in time. The handler adds to an atomic counter, writes a byte to a pipe
 * and calls the handler it replaced; the watcher wakes from poll(), arms a deadline and hands
 * leftover signals to a new thread. The runner reports claims, steps and finished stops through
 * one shared object, whose mutex the signal handler does not touch.
 */
#include "vantor_protocol/base_runner/signal_backstop_core.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace vantor_protocol::base_runner {

// Works on two running totals, claiming one signal per call. With raised 1 and claimed 0 it claims
// the signal and returns true. Had take_unclaimed() come first, claimed would be 1 already, so
// this call returns false and the next one, with no new signal, true.
bool SignalClaims::handler_runs() {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t raised = raised_.load();
  if (raised > claimed_) {
    ++claimed_;
    return true;
  }
  if (taken_unseen_ > 0) {
    taken_unseen_ = 0;
    return false;
  }
  return true;
}

std::uint64_t SignalClaims::take_unclaimed() {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t raised = raised_.load();
  if (raised <= claimed_) return 0;
  const std::uint64_t count = raised - claimed_;
  claimed_ = raised;
  taken_unseen_ += count;
  return count;
}

bool SignalClaims::all_claimed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return raised_.load() <= claimed_;
}

namespace signal_backstop {

namespace {

static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the signal handler counts with a lock-free atomic");

thread_local bool t_backstop_thread = false;

std::atomic<std::uint64_t>& raised() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

// What the watcher and the runner's handler share.
struct Shared {
  std::mutex mutex;
  std::condition_variable claimed;
  SignalClaims claims{raised()};
  Settings settings;
  std::uint64_t stops_finished = 0;
  std::uint64_t stop_steps = 0;
  bool watching = false;
};

Shared& shared() {
  static Shared* s = new Shared;  // never destroyed: the watcher outlives exit
  return *s;
}

}  // namespace

bool handler_runs() {
  Shared& s = shared();
  bool runs;
  {
    // Under the watcher's mutex, so that its wait for the claim cannot miss it.
    std::lock_guard<std::mutex> lock(s.mutex);
    runs = s.claims.handler_runs();
  }
  s.claimed.notify_all();
  return runs;
}

void stop_finished() {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.stops_finished;
}

// Only adds to a counter; the watcher looks at it when its deadline passes and then allows a full
// limit more. With a limit of 30 s, a step at 5 s moves the earliest exit to about 60 s.
void stop_progress() {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.stop_steps;
}

bool on_backstop_thread() { return t_backstop_thread; }

#ifdef _WIN32

bool install(Settings settings) {
  std::lock_guard<std::mutex> lock(shared().mutex);
  shared().settings = std::move(settings);
  return false;
}

#else

namespace {

int g_wake_read = -1;
int g_wake_write = -1;
struct sigaction g_previous;

void on_sigterm(int signum, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  // Counted before the byte is written, since the watcher ignores a wake-up that finds the count
  // unchanged.
  raised().fetch_add(1);
  const char byte = 1;
  if (write(g_wake_write, &byte, 1) < 0) {
    // A full pipe has a wake-up pending already.
  }
  if ((g_previous.sa_flags & SA_SIGINFO) != 0) {
    if (g_previous.sa_sigaction != nullptr) g_previous.sa_sigaction(signum, info, context);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(signum);
  }
  errno = saved_errno;
}

bool make_wake_pipe() {
  int fds[2];
  if (pipe(fds) != 0) return false;
  // Non-blocking at both ends: a full pipe must not stall the signal handler, and the drain loop
  // ends when read() finds nothing left.
  for (int fd : fds) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  g_wake_read = fds[0];
  g_wake_write = fds[1];
  return true;
}

void drain_wake_pipe() {
  char bytes[64];
  while (read(g_wake_read, bytes, sizeof bytes) > 0) {
  }
}

[[noreturn]] void hard_exit(Clock::duration limit) {
  const double seconds = std::chrono::duration<double>(limit).count();
  std::fprintf(
      stderr,
      "vantor_protocol: no stop of the runner finished within %.3g s of SIGTERM (the model "
      "holds the interpreter); exiting with status 1\n",
      seconds);
  std::fflush(stderr);
  // Skips exit handlers and static destructors, which could block on the stuck interpreter. The
  // caller still holds the shared mutex here.
  std::_Exit(1);
}

// Hands the signals nobody claimed within the handler's delay to
// on_unhandled, on a thread of its own (it may wait for the interpreter).
void hand_over_unclaimed(Shared& s) {
  std::function<void(std::uint64_t)> run;
  std::uint64_t count;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    // Returns early once all signals are claimed, and take_unclaimed() then gives 0. The callback
    // is copied under the lock because install() may replace the settings.
    s.claimed.wait_for(lock, s.settings.handler_delay, [&] { return s.claims.all_claimed(); });
    count = s.claims.take_unclaimed();
    run = s.settings.on_unhandled;
  }
  if (count == 0 || !run) return;
  std::thread([run = std::move(run), count] {
    t_backstop_thread = true;
    run(count);
  }).detach();
}

void watch() {
  Shared& s = shared();
  bool armed = false;
  Clock::time_point deadline;
  Clock::duration limit{};
  std::uint64_t finished_at_signal = 0;
  std::uint64_t steps_at_arm = 0;
  std::uint64_t seen = 0;
  for (;;) {
    int timeout_ms = -1;
    if (armed) {
      // Rounded up so that poll() does not time out before the deadline: 0.4 ms left becomes 1 ms,
      // not 0. A time already past becomes 0, as a negative timeout would wait for ever.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      timeout_ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    pollfd wake{g_wake_read, POLLIN, 0};
    const int ready = poll(&wake, 1, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready == 0) {
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.stops_finished != finished_at_signal) {
        armed = false;
      } else if (s.stop_steps != steps_at_arm) {
        steps_at_arm = s.stop_steps;
        deadline = Clock::now() + limit;
      } else {
        hard_exit(limit);
      }
      continue;
    }
    // Drained before the counter is read: a signal arriving in between leaves its byte for the
    // next poll(). In the other order its wake-up could be lost.
    drain_wake_pipe();
    // A child forked by the model shares the pipe but counts its own signals.
    const std::uint64_t now_raised = raised().load();
    if (now_raised == seen) continue;
    seen = now_raised;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      // A further signal while no stop has finished keeps the first deadline, so repeated SIGTERMs
      // cannot put off the exit: with 30 s, signals at 0 s and 20 s still end at 30 s.
      if (!armed || s.stops_finished != finished_at_signal) {
        armed = true;
        limit = s.settings.hard_limit;
        deadline = Clock::now() + limit;
        finished_at_signal = s.stops_finished;
        steps_at_arm = s.stop_steps;
      }
    }
    hand_over_unclaimed(s);
  }
}

}  // namespace

bool install(Settings settings) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.settings = std::move(settings);
  struct sigaction current;
  if (sigaction(SIGTERM, nullptr, &current) != 0) return false;
  const bool info = (current.sa_flags & SA_SIGINFO) != 0;
  // Already in front: saving our own handler as the previous one would make it call itself without
  // end.
  if (info && current.sa_sigaction == &on_sigterm) return true;
  if (!info && (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) return false;
  if (!s.watching) {
    if (!make_wake_pipe()) return false;
    std::thread(watch).detach();
    s.watching = true;
  }
  // Saved before our handler goes in, which reads it on the first signal.
  g_previous = current;
  struct sigaction ours = current;
  // Keeps the other flags and the mask, but drops SA_RESETHAND so that the handler stays in place
  // for a second signal.
  ours.sa_flags = (current.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
  ours.sa_sigaction = &on_sigterm;
  return sigaction(SIGTERM, &ours, nullptr) == 0;
}

#endif

}  // namespace signal_backstop

}  // namespace vantor_protocol::base_runner
