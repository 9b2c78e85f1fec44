/*
 * Runs queued jobs one after another on a single worker thread and hands each outcome to the
 * thread that waits for it. submit puts a WaitJob on the queue of a PoolCore, which the pool
 * shares with its worker, and the first submit starts that worker. PoolCore::work takes jobs off
 * the front and runs them, and the job's own mutex and condition carry its state over to wait and
 * result. Stopping sets a flag in the core, and the worker leaves its loop once the queue is
 * empty. The registry holds weak references to the cores, through which the interpreter-shutdown
 * hook reaches the live ones.
 */
#include "vantor_protocol/base_runner/waiting_pool.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <vector>

#include "pyglue/errors.h"
#include "pyglue/gil.h"
#include "pyglue/names.h"
#include "pyglue/safe_ref.h"
#include "pyglue/threads.h"

namespace vantor_protocol::base_runner {

namespace {

// Set by the interpreter-shutdown hook: from then on no pool takes a job.
std::atomic<bool> host_shutting_down{false};

}  // namespace

// Held by shared pointer from the pool and from the worker's callable, so the worker can still
// finish the queue after the WaitingPool is destroyed.
struct PoolCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::shared_ptr<WaitJob>> queue;  // dropped only with the GIL held
  bool shut_down = false;
  bool started = false;

  // The worker's loop: take a job (without the GIL), run it (with the GIL).
  // It ends once the pool is shut down and nothing is left to run.
  static void work(const std::shared_ptr<PoolCore>& core) {
    for (;;) {
      std::shared_ptr<WaitJob> job;
      {
        // Declared before the lock, so on leaving the block the mutex is released first and the
        // GIL is taken back after it. Holding the mutex while waiting for the GIL could deadlock
        // with submit, which holds the GIL while it takes the mutex.
        vp::glue::GilRelease nogil;
        std::unique_lock<std::mutex> lock(core->mutex);
        core->ready.wait(lock, [&] { return core->shut_down || !core->queue.empty(); });
        if (core->queue.empty()) return;
        job = std::move(core->queue.front());
        core->queue.pop_front();
      }
      job->run();
      job.reset();  // with the GIL: the job holds Python objects
    }
  }

  void stop(bool cancel_pending) {
    std::deque<std::shared_ptr<WaitJob>> cancelled;
    {
      std::lock_guard<std::mutex> lock(mutex);
      shut_down = true;
      // The swap empties the queue under the mutex; the jobs are cancelled and dropped after it is
      // released.
      if (cancel_pending) cancelled.swap(queue);
    }
    ready.notify_all();
    for (const auto& job : cancelled) job->cancel();
  }
};

namespace {

std::mutex registry_mutex;
std::vector<std::weak_ptr<PoolCore>>& registry() {
  static auto* pools = new std::vector<std::weak_ptr<PoolCore>>();  // lives for the process
  return *pools;
}

void enroll(const std::shared_ptr<PoolCore>& core) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  auto& pools = registry();
  for (auto it = pools.begin(); it != pools.end();) {
    it = it->expired() ? pools.erase(it) : it + 1;
  }
  pools.push_back(core);
}

// Interpreter shutdown: every pool stops taking jobs, idle workers end.
void on_host_shutdown() {
  host_shutting_down = true;
  // Strong references taken under the registry mutex keep the cores alive while stop runs without
  // that mutex.
  std::vector<std::shared_ptr<PoolCore>> live;
  {
    std::lock_guard<std::mutex> lock(registry_mutex);
    for (const auto& weak : registry()) {
      if (auto core = weak.lock()) live.push_back(std::move(core));
    }
  }
  for (const auto& core : live) core->stop(false);
}

[[noreturn]] void refuse(const char* text) {
  PyErr_SetString(PyExc_RuntimeError, text);
  throw py::error_already_set();
}

}  // namespace

// ---- WaitJob ----------------------------------------------------------------

void WaitJob::run() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::kPending) {  // cancelled before it started
      fn_ = py::object();
      arg_ = py::object();
      return;
    }
    state_ = State::kRunning;
  }
  py::object fn = std::move(fn_);
  py::object arg = std::move(arg_);
  py::object value;
  if (!vp::glue::translate_exceptions([&] { value = fn(arg); })) {
    error_ = py::reinterpret_steal<py::object>(vp::glue::take_error().release());
  } else {
    value_ = std::move(value);
  }
  // Dropped before kDone is published, so a waiter that sees the job done finds the worker's
  // references to the function and argument already gone.
  fn = py::object();
  arg = py::object();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // value_ or error_ is written before this change of state, and result reads the state under
    // the same mutex first, so it sees the finished outcome.
    state_ = State::kDone;
  }
  ended_.notify_all();
}

bool WaitJob::wait(double seconds) {
  auto ended = [this] { return state_ == State::kDone || state_ == State::kCancelled; };
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended()) return true;
  }
  if (seconds <= 0) return false;
  const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
  return vp::glue::interruptible_wait(
      [&](std::chrono::steady_clock::duration slice) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is tested under the mutex, so a job that ends between the check above and
        // this wait is not missed.
        return ended_.wait_for(lock, slice, ended);
      },
      limit);
}

bool WaitJob::done() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ == State::kDone || state_ == State::kCancelled;
}

py::object WaitJob::result() {
  State state;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state = state_;
  }
  if (state == State::kCancelled) {
    py::handle cancelled =
        VP_ONCE(py::module_::import("concurrent.futures").attr(VP_NAME("CancelledError")));
    PyErr_SetNone(cancelled.ptr());
    throw py::error_already_set();
  }
  if (state != State::kDone) refuse("the job has not ended");
  if (error_) {
    vp::glue::restore_error(vp::glue::SafeRef::borrow(error_.ptr()));
    throw py::error_already_set();
  }
  return value_;
}

void WaitJob::cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::kPending) return;
    state_ = State::kCancelled;
  }
  ended_.notify_all();
}

// ---- WaitingPool ------------------------------------------------------------

WaitingPool::WaitingPool() : core_(std::make_shared<PoolCore>()) {}

WaitingPool::~WaitingPool() { core_->stop(false); }

std::shared_ptr<WaitJob> WaitingPool::submit(py::object fn, py::object arg) {
  auto job = std::make_shared<WaitJob>();
  job->fn_ = std::move(fn);
  job->arg_ = std::move(arg);
  bool start = false;
  const char* refusal = nullptr;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (core_->shut_down) {
      refusal = "cannot schedule new futures after shutdown";
    } else if (host_shutting_down) {
      refusal = "cannot schedule new futures after interpreter shutdown";
    } else {
      core_->queue.push_back(job);
      start = !core_->started;
      core_->started = true;
    }
  }
  if (refusal != nullptr) refuse(refusal);
  if (!start) {
    core_->ready.notify_one();
    return job;
  }
  enroll(core_);
  std::shared_ptr<PoolCore> core = core_;
  try {
    vp::glue::start_thread(py::cpp_function([core]() { PoolCore::work(core); }), "receive-wait",
                           /*daemon=*/false);
  } catch (...) {
    // No worker: take the job back, so that the next submit tries again.
    std::shared_ptr<WaitJob> taken;
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      core_->started = false;
      // Takes back this job and no other; taken outlives the lock, so the job is dropped after the
      // mutex is released.
      if (!core_->queue.empty() && core_->queue.back() == job) {
        taken = std::move(core_->queue.back());
        core_->queue.pop_back();
      }
    }
    throw;
  }
  return job;
}

void WaitingPool::shutdown(bool cancel_pending) { core_->stop(cancel_pending); }

void register_waiting_pool_shutdown_hook() {
  static bool registered = false;
  if (registered) return;
  vp::glue::run_before_thread_joins(
      py::cpp_function([]() { on_host_shutdown(); }, py::name("_waiting_pools_at_exit")));
  // Set last, so that a registration that throws can be tried again.
  registered = true;
}

}  // namespace vantor_protocol::base_runner
