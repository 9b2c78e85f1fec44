// vantor_protocol.utils.thread_pool_executor_limited_deque: a bounded FIFO of
// pending tasks in front of the host's ThreadPoolExecutor, with a block or
// drop policy when the queue is full.
//
// One consumer thread moves tasks into the inner pool, never more than
// max_workers at once, so the tasks wait here (where they can be counted,
// evicted and cancelled) and not in the pool's own unbounded queue.
//
// Every task that is accepted ends in exactly one of two ways: it runs, or it
// reaches the drop callback. That holds when the queue evicts it, when a
// cancelling shutdown removes it, when the inner pool cancels it, and when the
// inner pool refuses it (the executor then shuts itself down and reports
// everything still pending, so nobody waits for room that never comes).
//
// Locking: the executor's lock is the logical re-entrant lock of the core; it
// is only ever waited for with the GIL released, and its owner may take the
// GIL back (the block callback runs with the lock held). Drop callbacks run
// with the lock released.
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "pyglue/calls.h"
#include "pyglue/capsules.h"
#include "pyglue/classes.h"
#include "pyglue/errors.h"
#include "pyglue/functions.h"
#include "pyglue/gil.h"
#include "pyglue/objects.h"
#include "pyglue/safe_ref.h"
#include "pyglue/threads.h"
#include "vantor_protocol/utils/thread_pool_executor_limited_deque_core.h"

namespace py = pybind11;

namespace vantor_protocol::utils::thread_pool_executor_limited_deque {

namespace {

constexpr const char* kModule = "vantor_protocol.utils.thread_pool_executor_limited_deque";
constexpr const char* kCoreCapsule =
    "vantor_protocol.utils.thread_pool_executor_limited_deque._core";

// A pending task: an owned reference to the tuple (fn, args, kwargs).
using TaskRef = PyObject*;

struct Core {
  Core(std::size_t max_workers, std::size_t max_queue_size) : tasks(max_workers, max_queue_size) {}
  // Destroyed with the GIL held: the last owners are the instance's capsule
  // and the pool callbacks, all Python objects.
  ~Core() {
    for (PyObject* task : tasks.take_all()) Py_XDECREF(task);
  }
  ReentrantLock lock;
  Condition condition{lock};
  PendingTasks<TaskRef> tasks;
};
using CorePtr = std::shared_ptr<Core>;

// What every method needs of the module.
struct Env {
  py::object module;  // for _condition_wait_timeout_seconds, read at each wait
  py::object block;   // QueueFullBehavior.BLOCK
};
using EnvPtr = std::shared_ptr<const Env>;

// The consumer and the threads that submit or wait may be daemon threads:
// every call into Python goes through exit_safe (vp::glue::call) and every
// wait gives the GIL up through GilRelease, which park such a thread at
// interpreter exit instead of unwinding it (pyglue/safe_ref.h). Clean-up that
// may call into Python or take the GIL back runs outside a C++ handler
// (vp::glue::capture).
using vp::glue::call;
using vp::glue::call_method;
using vp::glue::capture;
using vp::glue::exit_safe;

// A Python integer as a count; integers beyond size_t mean "no bound".
std::size_t to_count(const py::handle& value) {
  py::object index = vp::glue::checked(PyNumber_Index(value.ptr()));
  const std::size_t n = PyLong_AsSize_t(index.ptr());
  if (n == static_cast<std::size_t>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();  // negative values were refused before; this is only "huge"
    return std::numeric_limits<std::size_t>::max();
  }
  return n;
}

CorePtr core_of(const py::handle& self) {
  return vp::glue::capsule_value<CorePtr>(self.attr("_core"), kCoreCapsule);
}

// Takes the executor's lock; on the main thread the wait runs signal handlers
// every slice, and a handler's error leaves without the lock.
void acquire(Core& c) {
  if (c.lock.try_acquire_for(Clock::duration::zero())) return;
  vp::glue::interruptible_wait([&](Clock::duration slice) { return c.lock.try_acquire_for(slice); },
                               Clock::duration::zero(),
                               /*forever=*/true);
}

// Takes the lock back where giving up half-way would break the bookkeeping.
void acquire_uninterruptibly(Core& c) {
  if (c.lock.try_acquire_for(Clock::duration::zero())) return;
  vp::glue::GilRelease nogil;
  c.lock.acquire();
}

// Releases one level of the lock at the end of a scope. Needs no GIL, so it
// is also safe while a dying daemon thread unwinds.
class Held {
 public:
  explicit Held(Core& c) : c_(c) {}
  ~Held() { c_.lock.release(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  Core& c_;
};

struct WaitTime {
  bool forever;
  Clock::duration span;
};

// The module's wait time-out, read afresh, with threading.Condition's rules:
// None waits without limit, zero or less only polls.
WaitTime wait_time(const Env& env) {
  py::object value = env.module.attr("_condition_wait_timeout_seconds");
  if (value.is_none()) return {true, Clock::duration::zero()};
  const double seconds = vp::glue::to_double(value);
  if (!(seconds > 0.0)) return {false, Clock::duration::zero()};
  if (seconds > 1e9) return {true, Clock::duration::zero()};
  return {false,
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))};
}

// One wait on the executor's condition, entered and left with the GIL and the
// lock held. Ends on a notification or at the time-out; on the main thread it
// wakes every slice to run signal handlers, and a handler's error leaves with
// the lock taken back.
void wait_on_condition(Core& c, const Env& env) {
  const WaitTime t = wait_time(env);
  Condition::Ticket ticket = c.condition.begin_wait();
  std::exception_ptr error = capture([&] {
    vp::glue::interruptible_wait(
        [&](Clock::duration slice) {
          return slice > Clock::duration::zero() && c.condition.wait_for(ticket, slice);
        },
        t.span, t.forever);
  });
  {
    // The lock is taken back with the GIL released.
    vp::glue::GilRelease nogil;
    c.condition.end_wait(ticket);
  }
  if (error) std::rethrow_exception(error);
}

// callback(fn, args, kwargs): the task tuple is the argument tuple.
void call_with_task(const py::object& callback, const py::tuple& task) { call(callback, task); }

// Reports a task that will not run to the drop callback, if one is set.
// Called without the lock.
void report_drop(const py::handle& self, const py::tuple& task) {
  py::object callback = self.attr("_drop_callback");
  if (vp::glue::truthy(callback)) call_with_task(callback, task);
}

// Evicts the oldest pending task; called with the lock held, which is given
// up (one level) while the drop callback runs and taken back afterwards, also
// when the callback raises.
void drop_one(const py::handle& self, Core& c) {
  py::object callback = self.attr("_drop_callback");
  const bool report = vp::glue::truthy(callback);
  py::tuple task = py::reinterpret_steal<py::tuple>(c.tasks.pop_oldest());
  if (!report) return;
  c.lock.release();
  std::exception_ptr error = capture([&] { call_with_task(callback, task); });
  acquire_uninterruptibly(c);
  if (error) std::rethrow_exception(error);
}

// Reports each task to the drop callback, oldest first, whatever the callback
// raises for one of them. Returns the first error; later ones go to
// sys.unraisablehook.
std::exception_ptr report_all(const py::handle& self, std::vector<py::tuple>& tasks) {
  std::exception_ptr first;
  for (auto& task : tasks) {
    std::exception_ptr error = capture([&] { report_drop(self, task); });
    if (!error) continue;
    if (!first) {
      first = error;
    } else {
      vp::glue::write_unraisable(error, self);
    }
  }
  return first;
}

std::vector<py::tuple> own_all(std::deque<TaskRef>&& raw) {
  std::vector<py::tuple> tasks;
  tasks.reserve(raw.size());
  for (PyObject* t : raw) tasks.push_back(py::reinterpret_steal<py::tuple>(t));
  return tasks;
}

void record_completion(Core& c, HandOver& token) {
  if (!token.claim_record()) return;
  acquire_uninterruptibly(c);
  Held held(c);
  c.tasks.record_completion();
  c.condition.notify_all();
}

// The pool's done callback of one handed-over task. A task that the pool
// cancelled never ran: it goes to the drop callback.
void future_done(const py::handle& self, Core& c, HandOver& token, const py::tuple& task,
                 const py::object& future) {
  std::exception_ptr error = capture([&] {
    if (vp::glue::truthy(call_method(future, "cancelled")) && token.claim_drop()) {
      report_drop(self, task);
    }
  });
  record_completion(c, token);
  if (error) std::rethrow_exception(error);
}

// Shuts the inner pool down.
void close_pool(const py::handle& self, bool wait, bool cancel) {
  call_method(self.attr("_executor"), "shutdown", py::tuple(),
              vp::glue::kwargs({{"wait", py::bool_(wait)}, {"cancel_futures", py::bool_(cancel)}}));
}

void hand_over(const py::handle& self, const CorePtr& core, const py::tuple& task,
               const std::shared_ptr<HandOver>& token) {
  py::cpp_function run([token, task]() {
    if (!token->claim_run()) return;  // already reported as dropped
    PyObject* result =
        PyObject_Call(PyTuple_GET_ITEM(task.ptr(), 0), PyTuple_GET_ITEM(task.ptr(), 1),
                      PyTuple_GET_ITEM(task.ptr(), 2));
    if (result == nullptr) throw py::error_already_set();
    Py_DECREF(result);  // results are not reported
  });
  py::object owner = py::reinterpret_borrow<py::object>(self);
  py::cpp_function done([owner, core, token, task](py::object future) {
    future_done(owner, *core, *token, task, future);
  });
  py::object future = call_method(self.attr("_executor"), "submit", py::make_tuple(run));
  call_method(future, "add_done_callback", py::make_tuple(done));
}

// The consumer cannot go on (the inner pool refused a task, or the consumer
// itself failed). The executor shuts itself down, gives the task's place back,
// reports the task and every pending one to the drop callback, and wakes all
// waiters. Returns whether the consumer should end with the error: not when a
// shutdown had already closed the pool, where a refusal is expected.
bool give_up(const py::handle& self, Core& c, const py::object& task, HandOver* token) {
  std::deque<TaskRef> raw;
  bool expected;
  {
    acquire_uninterruptibly(c);
    Held held(c);
    if (task && (token == nullptr || token->claim_record())) c.tasks.record_completion();
    expected = c.tasks.pool_closed;
    c.tasks.shutdown = true;
    c.tasks.consumer_ended = true;
    c.tasks.pool_closed = true;
    raw = c.tasks.take_all();
    c.condition.notify_all();
  }
  std::vector<py::tuple> dropped;
  if (task && (token == nullptr || token->claim_drop())) dropped.push_back(task);
  for (auto& t : own_all(std::move(raw))) dropped.push_back(std::move(t));
  std::exception_ptr drop_error = report_all(self, dropped);
  if (expected) {
    if (drop_error) std::rethrow_exception(drop_error);
    return false;
  }
  if (std::exception_ptr error = capture([&] { close_pool(self, false, true); })) {
    vp::glue::write_unraisable(error, self);
  }
  if (drop_error) vp::glue::write_unraisable(drop_error, self);
  return true;
}

void consume(const py::handle& self, const Env& env) {
  CorePtr core = core_of(self);
  Core& c = *core;
  py::object task;
  std::shared_ptr<HandOver> token;
  std::exception_ptr error = capture([&] {
    for (;;) {
      task = py::object();
      token.reset();
      bool close_after = false;
      {
        acquire(c);
        Held held(c);
        while (!c.tasks.can_consume()) {
          if (c.tasks.shutdown && c.tasks.empty()) {
            c.tasks.consumer_ended = true;
            close_after = c.tasks.close_pool_on_exit;
            break;
          }
          wait_on_condition(c, env);
        }
        if (!c.tasks.consumer_ended)
          task = py::reinterpret_steal<py::object>(c.tasks.take_for_run());
      }
      if (!task) {
        // Drained. A shutdown that neither waited nor cancelled left the
        // closing of the pool to this point, so that every task got to run.
        if (close_after) close_pool(self, false, false);
        return;
      }
      token = std::make_shared<HandOver>();
      hand_over(self, core, task, token);
    }
  });
  if (error && give_up(self, c, task, token.get())) std::rethrow_exception(error);
}

void init_instance(const py::handle& self, const Env& env, const py::object& max_workers,
                   const py::object& max_queue_size, const py::object& queue_full_behavior,
                   const py::object& block_callback, const py::object& drop_callback) {
  const int too_small = PyObject_RichCompareBool(max_queue_size.ptr(), py::int_(1).ptr(), Py_LT);
  if (too_small < 0) throw py::error_already_set();
  if (too_small) vp::glue::raise(PyExc_ValueError, "max_queue_size must be greater than 0");
  const std::size_t queue_size = to_count(max_queue_size);

  py::object pool = py::module_::import("concurrent.futures")
                        .attr("ThreadPoolExecutor")(py::arg("max_workers") = max_workers);
  const std::size_t workers = to_count(max_workers);
  py::setattr(self, "_executor", pool);
  py::setattr(self, "_core",
              vp::glue::capsule_of(std::make_shared<Core>(workers, queue_size), kCoreCapsule));
  py::object consumer = vp::glue::make_thread(self.attr("_consumer"), nullptr, /*daemon=*/true);
  py::setattr(self, "_consumer_thread", consumer);
  py::setattr(self, "_max_workers", vp::glue::checked(PyNumber_Index(max_workers.ptr())));
  py::setattr(self, "_max_queue_size", vp::glue::checked(PyNumber_Index(max_queue_size.ptr())));
  py::setattr(self, "_queue_full_behavior", queue_full_behavior);
  py::setattr(self, "_block_callback", block_callback);
  py::setattr(self, "_drop_callback", drop_callback);
  consumer.attr("start")();
}

void submit(const py::handle& self, const Env& env, const py::object& fn, const py::args& args,
            const py::kwargs& kwargs) {
  CorePtr core = core_of(self);
  Core& c = *core;
  py::tuple task = py::make_tuple(fn, args, kwargs);
  acquire(c);
  Held held(c);
  while (c.tasks.full() && !c.tasks.shutdown) {
    // Read on every turn: another thread may switch the policy at any time.
    py::object behavior = self.attr("_queue_full_behavior");
    const int block =
        exit_safe([&] { return PyObject_RichCompareBool(behavior.ptr(), env.block.ptr(), Py_EQ); });
    if (block < 0) throw py::error_already_set();
    if (block) {
      py::object callback = self.attr("_block_callback");
      if (vp::glue::truthy(callback)) call_with_task(callback, task);
      wait_on_condition(c, env);
    } else {
      drop_one(self, c);
    }
  }
  if (c.tasks.shutdown) {
    vp::glue::raise(PyExc_RuntimeError, "Cannot submit new work after shutdown");
  }
  c.tasks.push(task.ptr());
  task.release();
  c.condition.notify(1);
}

void shutdown(const py::handle& self, bool wait, bool cancel) {
  CorePtr core = core_of(self);
  Core& c = *core;
  std::deque<TaskRef> raw;
  bool close_after;
  {
    acquire(c);
    Held held(c);
    c.tasks.shutdown = true;
    // All at once, so that the consumer cannot take one of them meanwhile.
    if (cancel) raw = c.tasks.take_all();
    c.condition.notify_all();
    close_after = wait || cancel || c.tasks.consumer_ended;
    if (!close_after) c.tasks.close_pool_on_exit = true;
  }
  std::vector<py::tuple> removed = own_all(std::move(raw));
  // Every removed task is reported, and the shutdown completes, before the
  // first error of the drop callback is raised.
  std::exception_ptr drop_error = report_all(self, removed);
  if (wait) call_method(self.attr("_consumer_thread"), "join");
  if (close_after) {
    {
      acquire_uninterruptibly(c);
      Held held(c);
      c.tasks.pool_closed = true;
    }
    close_pool(self, wait, cancel);
  }
  if (drop_error) std::rethrow_exception(drop_error);
}

void wait_until_idle(const py::handle& self, const Env& env, const py::object& stop_event) {
  CorePtr core = core_of(self);
  Core& c = *core;
  acquire(c);
  Held held(c);
  while (!c.tasks.idle()) {
    if (!stop_event.is_none() && vp::glue::truthy(call_method(stop_event, "is_set"))) return;
    wait_on_condition(c, env);
  }
}

template <class Read>
auto read_locked(const py::handle& self, Read&& read) {
  CorePtr core = core_of(self);
  Core& c = *core;
  acquire(c);
  Held held(c);
  return read(c.tasks);
}

}  // namespace

void init(py::module_& m) {
  py::object enum_type = py::module_::import("enum").attr("Enum");
  py::list members;
  members.append(py::make_tuple("DROP", "drop"));
  members.append(py::make_tuple("BLOCK", "block"));
  py::object behavior_enum = enum_type("QueueFullBehavior", members, py::arg("module") = kModule,
                                       py::arg("qualname") = "QueueFullBehavior");

  auto env = std::make_shared<Env>();
  env->module = m;
  env->block = behavior_enum.attr("BLOCK");
  EnvPtr cenv = env;

  py::object executor = vp::glue::new_class(
      "ThreadPoolExecutorLimitedDeque", kModule, py::tuple(), [&](py::dict& ns) {
        ns["__init__"] = vp::glue::method(
            "__init__",
            [cenv](py::object self, py::object max_workers, py::object max_queue_size,
                   py::object queue_full_behavior, py::object block_callback,
                   py::object drop_callback) {
              init_instance(self, *cenv, max_workers, max_queue_size, queue_full_behavior,
                            block_callback, drop_callback);
            },
            py::kw_only(), py::arg("max_workers"), py::arg("max_queue_size"),
            py::arg("queue_full_behavior") = cenv->block, py::arg("block_callback") = py::none(),
            py::arg("drop_callback") = py::none());
        ns["submit"] =
            vp::glue::method("submit", [cenv](py::object self, py::args args, py::kwargs kwargs) {
              // `fn` is positional-only, so that a keyword argument named
              // "fn" goes to the task.
              if (args.empty()) {
                vp::glue::raise(PyExc_TypeError,
                                "submit() missing 1 required positional argument: 'fn'");
              }
              py::object fn = args[0];
              py::args rest = py::reinterpret_borrow<py::args>(
                  vp::glue::checked(PyTuple_GetSlice(args.ptr(), 1, PY_SSIZE_T_MAX)));
              submit(self, *cenv, fn, rest, kwargs);
            });
        ns["shutdown"] = vp::glue::method(
            "shutdown",
            [](py::object self, py::object wait, py::object cancel_futures) {
              shutdown(self, vp::glue::truthy(wait), vp::glue::truthy(cancel_futures));
            },
            py::arg("wait") = true, py::arg("cancel_futures") = false);
        ns["get_in_progress_size"] = vp::glue::method("get_in_progress_size", [](py::object self) {
          return read_locked(self, [](const PendingTasks<TaskRef>& t) { return t.in_flight(); });
        });
        ns["get_pending_queue_size"] =
            vp::glue::method("get_pending_queue_size", [](py::object self) {
              return read_locked(self, [](const PendingTasks<TaskRef>& t) { return t.pending(); });
            });
        ns["is_shutdown"] = vp::glue::method("is_shutdown", [](py::object self) {
          return read_locked(self, [](const PendingTasks<TaskRef>& t) { return t.shutdown; });
        });
        ns["wait_until_idle"] = vp::glue::method(
            "wait_until_idle",
            [cenv](py::object self, py::object additional_stop_event) {
              wait_until_idle(self, *cenv, additional_stop_event);
            },
            py::arg("additional_stop_event") = py::none());
        ns["_consumer"] =
            vp::glue::method("_consumer", [cenv](py::object self) { consume(self, *cenv); });
      });

  m.attr("QueueFullBehavior") = behavior_enum;
  m.attr("ThreadPoolExecutorLimitedDeque") = executor;
  m.attr("_condition_wait_timeout_seconds") = 3.0;
}

}  // namespace vantor_protocol::utils::thread_pool_executor_limited_deque
