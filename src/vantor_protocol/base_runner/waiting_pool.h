// The waiting pool of a polling thread: one worker thread that makes the
// blocking reads of a call, so that the polling thread only waits for their
// results, in steps, and can give up on one.
//
// It behaves as a thread-pool executor with one worker (submit, a result
// wait with a time limit, done, cancel, shutdown without waiting, refusal of
// new jobs once shut down or once the interpreter shuts down, with the
// executor's own texts), but hands a job over and back in C++: a read costs
// two wake-ups and no Python-level locks, futures or queues.
//
// The worker is a real, non-daemon Python thread, as an executor's would be.
// When the interpreter shuts down, every pool stops taking jobs and an idle
// worker ends, so that the interpreter's join of its threads cannot hang on
// one; a worker in a read ends with the read (the runner cancels its calls).
#pragma once

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace vantor_protocol::base_runner {

namespace py = pybind11;

struct PoolCore;

// One submitted job, fn(arg). Every operation needs the GIL.
class WaitJob {
 public:
  // Waits up to `seconds` for the job to end (its result or error is then
  // ready); returns whether it has. Gives up the GIL while waiting; on the
  // main thread, signal handlers run meanwhile and what they raise is thrown.
  bool wait(double seconds);
  // Whether the job has ended or was cancelled.
  bool done();
  // The job's value, or its error thrown as py::error_already_set; a
  // cancelled job raises concurrent.futures.CancelledError. Only once done.
  py::object result();
  // A job that has not started never runs; one that runs goes on.
  void cancel();

 private:
  friend struct PoolCore;
  friend class WaitingPool;
  enum class State { kPending, kRunning, kDone, kCancelled };
  void run();  // on the worker, with the GIL

  std::mutex mutex_;
  std::condition_variable ended_;
  State state_ = State::kPending;
  py::object fn_, arg_;  // dropped by the worker once run
  py::object value_;
  py::object error_;  // the job's error, its traceback attached
};

class WaitingPool {
 public:
  WaitingPool();
  // Shuts the pool down without waiting (needs the GIL).
  ~WaitingPool();
  WaitingPool(const WaitingPool&) = delete;
  WaitingPool& operator=(const WaitingPool&) = delete;

  // Queues fn(arg), starting the worker on first use. A pool that was shut
  // down, or any pool once the interpreter shuts down, raises RuntimeError
  // ("cannot schedule new futures after shutdown" / "... after interpreter
  // shutdown").
  std::shared_ptr<WaitJob> submit(py::object fn, py::object arg);

  // Takes no more jobs; the worker ends once the queued ones ran (or at
  // once, with `cancel_pending`, which cancels them). Does not wait.
  void shutdown(bool cancel_pending = false);

 private:
  std::shared_ptr<PoolCore> core_;
};

// Registers the interpreter-shutdown hook of every pool; called once while
// the runner module loads.
void register_waiting_pool_shutdown_hook();

}  // namespace vantor_protocol::base_runner
