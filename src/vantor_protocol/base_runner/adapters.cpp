// Work-item adapters: how a work item reaches the model. Each is a lazy
// sequence that the output loop pulls on the polling thread: the item's
// outputs, then END_OF_QUEUE.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "pyglue/errors.h"
#include "pyglue/iterators.h"
#include "pyglue/locks.h"
#include "pyglue/names.h"
#include "vantor_protocol/base_runner/internal.h"

namespace py = pybind11;

namespace vantor_protocol::base_runner {

namespace {

long long input_count(const py::object& req) {
  return static_cast<long long>(
      py::len(req.attr(VP_NAME("post_model_outputs_request")).attr(VP_NAME("inputs"))));
}

// The merge rule: the first non-null result becomes the merged output
// itself; later results have their outputs appended to it.
void merge(py::object& merged, const py::object& result) {
  if (result.is_none()) return;
  if (!merged || merged.is_none()) {
    merged = result;
    return;
  }
  merged.attr(VP_NAME("multi_output_response"))
      .attr(VP_NAME("outputs"))
      .attr(VP_NAME("extend"))(
          result.attr(VP_NAME("multi_output_response")).attr(VP_NAME("outputs")));
}

// runner_item_predict(req), as model code, checked to give an output.
py::object predict_chunk(LoopState& loop, const py::object& func, const py::object& req) {
  return in_model(loop, [&] {
    py::object result = func(req);
    if (!is_output(result)) raise_not_an_output("runner_item_predict", "returned", result, false);
    return result;
  });
}

// Runs the model's predict on req holding as many permits as req has inputs.
py::object process_with_semaphore(LoopState& loop, const py::object& req, const py::object& func) {
  const py::object& self = loop.self;
  const long long n = input_count(req);
  py::object log = self.attr(VP_NAME("logger"));
  py::object semaphore = self.attr(VP_NAME("input_semaphore"));
  if (semaphore.is_none()) return predict_chunk(loop, func, req);
  log.attr(VP_NAME("debug"))("Acquiring %d permits from semaphore", n);
  semaphore.attr(VP_NAME("acquire"))(n);
  py::object result;
  try {
    log.attr(VP_NAME("debug"))("Running model on chunk of %d inputs", n);
    result = predict_chunk(loop, func, req);
  } catch (...) {
    log.attr(VP_NAME("debug"))("Releasing %d permits to semaphore", n);
    semaphore.attr(VP_NAME("release"))(n);
    throw;
  }
  log.attr(VP_NAME("debug"))("Releasing %d permits to semaphore", n);
  semaphore.attr(VP_NAME("release"))(n);
  return result;
}

// Permits of one generate work item. Its chunk sequences are pulled in
// passes on one thread, so if each chunk held permits of its own the second
// chunk would wait for permits that only its own thread can return, with
// every later waiter of every thread queued behind it. The chunks of one item
// therefore share one grant: the first chunk to start takes as many permits
// as that chunk has inputs (the first chunk is the largest, at most the batch
// limit), and they go back when the last live chunk ends. An item never
// waits for itself, and never holds more than the batch limit.
struct ItemPermits {
  py::object semaphore;
  long long n = 0;
  bool held = false;
  int live = 0;
};

// The model's generate on req as a lazy sequence, with the item's permits
// held while it runs.
py::object process_with_semaphore_streaming(const std::shared_ptr<LoopState>& loop,
                                            const py::object& req, const py::object& func,
                                            const std::shared_ptr<ItemPermits>& permits) {
  struct State {
    std::shared_ptr<LoopState> loop;
    py::object self, req, func, sequence;
    std::shared_ptr<ItemPermits> permits;
    bool started = false;
    bool holding = false;
  };
  auto state = std::make_shared<State>();
  state->loop = loop;
  state->self = loop->self;
  state->req = req;
  state->func = func;
  state->permits = permits;

  auto release = [](State& s) {
    if (!s.holding) return;
    s.holding = false;
    ItemPermits& p = *s.permits;
    if (--p.live == 0 && p.held) {
      p.held = false;
      s.self.attr(VP_NAME("logger"))
          .attr(VP_NAME("debug"))("Releasing %d permits to semaphore after streaming", p.n);
      p.semaphore.attr(VP_NAME("release"))(p.n);
    }
  };

  vp::glue::IteratorSteps steps;
  steps.next = [state, release]() -> py::object {
    State& s = *state;
    try {
      if (!s.started) {
        s.started = true;
        const long long n = input_count(s.req);
        ItemPermits& p = *s.permits;
        py::object log = s.self.attr(VP_NAME("logger"));
        if (!p.semaphore.is_none()) {
          if (!p.held) {
            p.n = n;
            log.attr(VP_NAME("debug"))("Acquiring %d permits from semaphore for streaming", n);
            p.semaphore.attr(VP_NAME("acquire"))(n);
            p.held = true;
          }
          ++p.live;
          s.holding = true;
        }
        log.attr(VP_NAME("debug"))("Running streaming model on chunk of %d inputs", n);
        py::object made = in_model(*s.loop, [&] { return s.func(s.req); });
        s.sequence = model_sequence(*s.loop, made, "runner_item_generate");
      }
      py::object value = next_output(*s.loop, s.sequence, "runner_item_generate");
      if (!value) {
        release(s);
        return py::object();
      }
      return value;
    } catch (py::stop_iteration&) {
      throw;
    } catch (...) {
      release(s);
      throw;
    }
  };
  steps.close = [state, release]() {
    State& s = *state;
    if (s.sequence && py::hasattr(s.sequence, VP_NAME("close"))) {
      try {
        s.sequence.attr(VP_NAME("close"))();
      } catch (py::error_already_set& e) {
        e.discard_as_unraisable("closing a model output sequence");
      }
    }
    try {
      release(s);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("releasing input permits");
    }
  };
  return vp::glue::make_iterator(std::move(steps));
}

}  // namespace

namespace {

// The only item of the next message, or an empty object at the end.
py::object next_single_item(const py::object& messages) {
  py::object message = vp::glue::next_value(messages);
  if (!message || message.is(api().end_of_queue)) return py::object();
  py::object items = vp::glue::get(message, VP_NAME("runner_items"));
  if (py::len(items) != 1) {
    py::print(redacted(message));
    vp::glue::raise(PyExc_Exception,
                    std::string("Expected one item. Please contact ") + kSupportContact);
  }
  return vp::glue::checked(PySequence_GetItem(items.ptr(), 0));
}

}  // namespace

py::object single_item_iterator(py::object messages) {
  auto it = std::make_shared<py::object>(py::iter(messages));
  vp::glue::IteratorSteps steps;
  steps.next = [it]() -> py::object { return next_single_item(*it); };
  return vp::glue::make_iterator(std::move(steps));
}

py::object single_item_iterator(const std::shared_ptr<LoopState>& loop, py::object messages) {
  auto it = std::make_shared<py::object>(py::iter(messages));
  vp::glue::IteratorSteps steps;
  steps.next = [it, loop]() -> py::object {
    try {
      return next_single_item(*it);
    } catch (py::error_already_set& e) {
      // Raised into the model: when it comes back out through the model's
      // sequence, it is still the runner's own (a request stream that timed
      // out, the call's gRPC error).
      loop->raised_into_model = e.value();
      throw;
    }
  };
  return vp::glue::make_iterator(std::move(steps));
}

bool is_output(const py::handle& value) {
  const py::object& type = api().runner_item_output;
  return Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(type.ptr()) ||
         is_instance(value, type);
}

void raise_not_an_output(const char* operation, const char* verb, const py::handle& value,
                         bool sequence) {
  constexpr Py_ssize_t kLongest = 200;  // characters
  py::str repr = vp::glue::repr_text(value);
  if (PyUnicode_GET_LENGTH(repr.ptr()) > kLongest) {
    repr = vp::glue::checked(PyUnicode_Substring(repr.ptr(), 0, kLongest)) + py::str("...");
  }
  const std::string shown =
      std::string(repr) + " (" +
      std::string(py::str(py::type::handle_of(value).attr(VP_NAME("__name__")))) + ")";
  const char* expected = sequence ? "an iterator of RunnerItemOutput messages"
                         : std::string(verb) == "yielded" ? "RunnerItemOutput messages"
                                                          : "a RunnerItemOutput";
  vp::glue::raise(PyExc_TypeError,
                  std::string(operation) + "() " + verb + " " + shown + "; expected " + expected);
}

py::object next_output(LoopState& loop, const py::handle& sequence, const char* operation) {
  return in_model(loop, [&] {
    py::object value = vp::glue::next_value(sequence);
    if (value && !is_output(value)) raise_not_an_output(operation, "yielded", value, false);
    return value;
  });
}

py::object model_sequence(LoopState& loop, const py::object& result, const char* operation) {
  return in_model(loop, [&] {
    PyObject* it = PyObject_GetIter(result.ptr());
    if (it == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();
      raise_not_an_output(operation, "returned", result, true);
    }
    return py::reinterpret_steal<py::object>(it);
  });
}

py::object stream_outputs(const std::shared_ptr<LoopState>& loop, py::object model_sequence) {
  struct State {
    std::shared_ptr<LoopState> loop;
    py::object sequence;
    bool ended = false;
  };
  auto state = std::make_shared<State>(State{loop, std::move(model_sequence)});
  vp::glue::IteratorSteps steps;
  steps.next = [state]() -> py::object {
    if (state->ended) return py::object();
    py::object value = next_output(*state->loop, state->sequence, "runner_item_stream");
    if (value) return value;
    state->ended = true;
    return api().end_of_queue;
  };
  return vp::glue::make_iterator(std::move(steps));
}

namespace {

// The predict adapter: for the item of the first message, the merged result
// of its chunks, or for an auto-annotation item the output of its task's
// start, then END_OF_QUEUE; the items of later messages are taken and
// passed over.
class PredictSequence {
 public:
  PredictSequence(std::shared_ptr<LoopState> loop, py::object messages)
      : loop_(std::move(loop)), items_(single_item_iterator(std::move(messages))) {}

  py::object next() {
    py::object log = loop_->self.attr(VP_NAME("logger"));
    for (;;) {
      switch (phase_) {
        case Phase::kStart:
          if (extra_logs()) log.attr(VP_NAME("debug"))("run_iterator");
          phase_ = Phase::kItems;
          break;
        case Phase::kYieldEnd:
          phase_ = Phase::kAfterEnd;
          return api().end_of_queue;
        case Phase::kReleaseThenEnd:
          release_task_lock();
          phase_ = Phase::kAfterEnd;
          return api().end_of_queue;
        case Phase::kAfterEnd:
          if (extra_logs()) log.attr(VP_NAME("debug"))("run_iterator just yielded %d", 0);
          phase_ = Phase::kItems;
          break;
        case Phase::kItems: {
          py::object item = vp::glue::next_value(items_);
          if (!item) return py::object();
          const long long index = index_++;
          if (index == 0) return is_task(item) ? start_task(item, log) : predict(item);
          if (extra_logs()) log.attr(VP_NAME("debug"))("run_iterator just yielded %d", index);
          break;
        }
      }
    }
  }

  // What close() does for a sequence stopped early: give the lock back.
  void close() { release_task_lock(); }

 private:
  enum class Phase { kStart, kItems, kYieldEnd, kAfterEnd, kReleaseThenEnd };

  static bool is_task(const py::object& item) {
    py::object which = item.attr(VP_NAME("WhichOneof"))("request");
    return !which.is_none() && which.equal(py::str("auto_annotation_request"));
  }

  void release_task_lock() {
    std::unique_ptr<vp::glue::HeldLock> lock = std::move(task_lock_);
    if (lock && !lock->release()) throw py::error_already_set();
  }

  // Runs the item's chunks through the model, each holding as many permits
  // as it has inputs, and merges their results.
  py::object predict(const py::object& item) {
    const py::object& self = loop_->self;
    py::object merged;
    std::shared_ptr<LoopState> loop = loop_;
    py::object chunks = chunked_request(
        item, self.attr(VP_NAME("max_batch_inputs")), [loop](const py::object& chunk) {
          return process_with_semaphore(*loop, chunk,
                                        loop->self.attr(VP_NAME("runner_item_predict")));
        });
    for (py::object result = vp::glue::next_value(chunks); result;
         result = vp::glue::next_value(chunks)) {
      merge(merged, result);
    }
    phase_ = Phase::kYieldEnd;
    return merged ? merged : py::none();
  }

  // An auto-annotation item, on the primary thread only: refreshes the
  // running task of its task id, or creates and starts a new one. The task
  // table's lock is held until the start's output has been handed over.
  py::object start_task(const py::object& item, const py::object& log) {
    if (!loop_->is_primary) {
      vp::glue::raise(PyExc_Exception,
                      "Auto-annotation tasks can only be handled by the primary runner thread.");
    }
    const py::object& self = loop_->self;
    task_lock_ = std::make_unique<vp::glue::HeldLock>(
        vp::glue::SafeRef::borrow(self.attr(VP_NAME("auto_annotation_tasks_lock")).ptr()));
    if (!task_lock_->acquire()) {
      task_lock_.reset();
      throw py::error_already_set();
    }
    try {
      py::object request = item.attr(VP_NAME("auto_annotation_request"));
      py::object task_id = request.attr(VP_NAME("task")).attr(VP_NAME("id"));
      log.attr(VP_NAME("info"))("Handling auto-annotation task with ID: %s", task_id);
      py::dict tasks = self.attr(VP_NAME("auto_annotation_tasks"));
      if (running_task(tasks, task_id)) {
        tasks[task_id].attr(VP_NAME("refresh"))(item.attr(VP_NAME("id")), request);
        release_task_lock();
        phase_ = Phase::kAfterEnd;
        return api().end_of_queue;
      }
      // A request the task refuses (a ValueError of its constructor) is the
      // item's own failure, as a model's error is.
      py::object task = in_model(*loop_, [&] {
        return module().attr(VP_NAME("AutoAnnotationTask"))(
            item.attr(VP_NAME("id")), request, py::arg("runner") = self,
            py::arg("base_url") = self.attr(VP_NAME("base")));
      });
      py::object output = in_model(*loop_, [&] { return task.attr(VP_NAME("start"))(); });
      tasks[task_id] = task;
      phase_ = Phase::kReleaseThenEnd;
      return output;  // handed over with the lock still held
    } catch (...) {
      task_lock_.reset();
      throw;
    }
  }

  // Whether the table holds a task of this id that still runs; a finished
  // one is stopped (and replaced by the caller).
  static bool running_task(const py::dict& tasks, const py::object& task_id) {
    if (!tasks.contains(task_id)) return false;
    py::object task = tasks[task_id];
    if (!truthy(task.attr(VP_NAME("is_done"))())) return true;
    task.attr(VP_NAME("stop"))(py::arg("wait") = false);
    return false;
  }

  std::shared_ptr<LoopState> loop_;
  py::object items_;
  Phase phase_ = Phase::kStart;
  long long index_ = 0;
  std::unique_ptr<vp::glue::HeldLock> task_lock_;  // held across one hand-over
};

// The generate adapter: for the item of the first message, every output of
// its chunks' sequences, pulled in passes (one value of each live chunk per
// pass, merged), then END_OF_QUEUE; later messages' items are passed over.
class GenerateSequence {
 public:
  GenerateSequence(std::shared_ptr<LoopState> loop, py::object messages)
      : loop_(std::move(loop)), items_(single_item_iterator(std::move(messages))) {}

  py::object next() {
    try {
      return step();
    } catch (py::stop_iteration&) {
      throw;
    } catch (...) {
      // The other chunks' live sequences give their permits back.
      close();
      throw;
    }
  }

  void close() {
    for (py::object& chunk : chunks_) {
      if (chunk && py::hasattr(chunk, VP_NAME("close"))) chunk.attr(VP_NAME("close"))();
    }
    chunks_.clear();
    active_.clear();
  }

 private:
  enum class Phase { kStart, kItems, kPasses, kAfterPass, kAfterEnd };

  py::object step() {
    py::object log = loop_->self.attr(VP_NAME("logger"));
    for (;;) {
      switch (phase_) {
        case Phase::kStart:
          if (extra_logs()) log.attr(VP_NAME("debug"))("generate_iterator");
          phase_ = Phase::kItems;
          break;
        case Phase::kAfterEnd:
          if (extra_logs())
            log.attr(VP_NAME("debug"))("generate_iterator after yield END_OF_QUEUE");
          phase_ = Phase::kItems;
          break;
        case Phase::kAfterPass:
          if (extra_logs()) log.attr(VP_NAME("debug"))("generate_iterator AFTER yield");
          phase_ = Phase::kPasses;
          break;
        case Phase::kItems: {
          py::object item = vp::glue::next_value(items_);
          if (!item) return py::object();
          if (index_++ > 0) break;  // later items are not processed
          start_chunks(item);
          if (extra_logs()) log.attr(VP_NAME("debug"))("generate_iterator before yield");
          phase_ = Phase::kPasses;
          break;
        }
        case Phase::kPasses: {
          if (!any_active()) {
            chunks_.clear();
            active_.clear();
            if (extra_logs())
              log.attr(VP_NAME("debug"))("generate_iterator before yield END_OF_QUEUE");
            phase_ = Phase::kAfterEnd;
            return api().end_of_queue;
          }
          py::object merged = pass();
          if (merged && !merged.is_none()) {
            phase_ = Phase::kAfterPass;
            return merged;
          }
          break;
        }
      }
    }
  }

  // One output sequence per chunk of the item, sharing the item's permits.
  void start_chunks(const py::object& item) {
    const py::object& self = loop_->self;
    auto permits = std::make_shared<ItemPermits>();
    permits->semaphore = self.attr(VP_NAME("input_semaphore"));
    std::shared_ptr<LoopState> loop = loop_;
    py::object chunks = chunked_request(
        item, self.attr(VP_NAME("max_batch_inputs")), [loop, permits](const py::object& chunk) {
          return process_with_semaphore_streaming(
              loop, chunk, loop->self.attr(VP_NAME("runner_item_generate")), permits);
        });
    for (py::object gen = vp::glue::next_value(chunks); gen; gen = vp::glue::next_value(chunks)) {
      chunks_.push_back(py::iter(gen));
    }
    active_.assign(chunks_.size(), true);
  }

  bool any_active() const {
    for (bool active : active_) {
      if (active) return true;
    }
    return false;
  }

  // The next value of every live chunk, merged; a chunk that ends drops out.
  py::object pass() {
    py::object merged;
    for (size_t k = 0; k < chunks_.size(); ++k) {
      if (!active_[k]) continue;
      py::object value = vp::glue::next_value(chunks_[k]);
      if (!value) {
        active_[k] = false;
        continue;
      }
      merge(merged, value);
    }
    return merged;
  }

  std::shared_ptr<LoopState> loop_;
  py::object items_;
  Phase phase_ = Phase::kStart;
  long long index_ = 0;
  std::vector<py::object> chunks_;
  std::vector<bool> active_;
};

// A sequence object over one of the adapters above; `what` names the
// release that close() makes, for an error it reports as unraisable.
template <class Sequence>
py::object sequence_iterator(std::shared_ptr<Sequence> sequence, const char* what) {
  vp::glue::IteratorSteps steps;
  steps.next = [sequence]() { return sequence->next(); };
  steps.close = [sequence, what]() {
    try {
      sequence->close();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable(what);
    }
  };
  return vp::glue::make_iterator(std::move(steps));
}

}  // namespace

py::object predict_iterator(const std::shared_ptr<LoopState>& loop, py::object messages) {
  return sequence_iterator(std::make_shared<PredictSequence>(loop, std::move(messages)),
                           "releasing the task-table lock");
}

py::object generate_iterator(const std::shared_ptr<LoopState>& loop, py::object messages) {
  return sequence_iterator(std::make_shared<GenerateSequence>(loop, std::move(messages)),
                           "closing generate chunks");
}

}  // namespace vantor_protocol::base_runner
