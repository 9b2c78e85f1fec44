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

// The model's generate on one chunk as a lazy sequence, with the item's
// permits held from its first pull until the model's sequence ends, raises,
// or this one is closed.
class ChunkSequence {
 public:
  ChunkSequence(std::shared_ptr<LoopState> loop, py::object req, py::object func,
                std::shared_ptr<ItemPermits> permits)
      : loop_(std::move(loop)),
        req_(std::move(req)),
        func_(std::move(func)),
        permits_(std::move(permits)) {}

  py::object next() {
    try {
      return steps_.next();
    } catch (py::stop_iteration&) {
      throw;
    } catch (...) {
      release();
      throw;
    }
  }

  void close() {
    if (sequence_ && py::hasattr(sequence_, VP_NAME("close"))) {
      try {
        sequence_.attr(VP_NAME("close"))();
      } catch (py::error_already_set& e) {
        e.discard_as_unraisable("closing a model output sequence");
      }
    }
    try {
      release();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("releasing input permits");
    }
  }

 private:
  // The first pull: the permits, then the model's sequence.
  py::object begin() {
    const long long n = input_count(req_);
    ItemPermits& p = *permits_;
    py::object log = loop_->self.attr(VP_NAME("logger"));
    if (!p.semaphore.is_none()) {
      if (!p.held) {
        p.n = n;
        log.attr(VP_NAME("debug"))("Acquiring %d permits from semaphore for streaming", n);
        p.semaphore.attr(VP_NAME("acquire"))(n);
        p.held = true;
      }
      ++p.live;
      holding_ = true;
    }
    log.attr(VP_NAME("debug"))("Running streaming model on chunk of %d inputs", n);
    py::object made = in_model(*loop_, [&] { return func_(req_); });
    sequence_ = model_sequence(*loop_, made, "runner_item_generate");
    return pull();
  }

  py::object pull() {
    py::object value = next_output(*loop_, sequence_, "runner_item_generate");
    if (!value) {
      release();
      return py::object();
    }
    return steps_.yield_then(value, [this] { return pull(); });
  }

  void release() {
    if (!holding_) return;
    holding_ = false;
    ItemPermits& p = *permits_;
    if (--p.live == 0 && p.held) {
      p.held = false;
      loop_->self.attr(VP_NAME("logger"))
          .attr(VP_NAME("debug"))("Releasing %d permits to semaphore after streaming", p.n);
      p.semaphore.attr(VP_NAME("release"))(p.n);
    }
  }

  std::shared_ptr<LoopState> loop_;
  py::object req_, func_, sequence_;
  std::shared_ptr<ItemPermits> permits_;
  bool holding_ = false;
  vp::glue::Resumable steps_{[this] { return begin(); }};
};

// A sequence object over one of the sequences of this file (next() and
// close()); `what` names the release that close() makes, for an error it
// reports as unraisable.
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

py::object process_with_semaphore_streaming(const std::shared_ptr<LoopState>& loop,
                                            const py::object& req, const py::object& func,
                                            const std::shared_ptr<ItemPermits>& permits) {
  return sequence_iterator(std::make_shared<ChunkSequence>(loop, req, func, permits),
                           "releasing input permits");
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

namespace {

// The stream adapter's outputs: the model's, checked, then END_OF_QUEUE.
class StreamSequence {
 public:
  StreamSequence(std::shared_ptr<LoopState> loop, py::object sequence)
      : loop_(std::move(loop)), sequence_(std::move(sequence)) {}

  py::object next() { return steps_.next(); }
  void close() {}  // the cycle closes the model's own sequence

 private:
  py::object pull() {
    py::object value = next_output(*loop_, sequence_, "runner_item_stream");
    if (value) return steps_.yield_then(value, [this] { return pull(); });
    return steps_.yield_then(api().end_of_queue, [] { return py::object(); });
  }

  std::shared_ptr<LoopState> loop_;
  py::object sequence_;
  vp::glue::Resumable steps_{[this] { return pull(); }};
};

}  // namespace

py::object stream_outputs(const std::shared_ptr<LoopState>& loop, py::object model_sequence) {
  return sequence_iterator(std::make_shared<StreamSequence>(loop, std::move(model_sequence)),
                           "closing stream outputs");
}

namespace {

// What the predict and generate adapters share: the item of the first
// message is served, the items of later messages are taken and passed over.
class ItemSequence {
 public:
  ItemSequence(std::shared_ptr<LoopState> loop, py::object messages, const char* name)
      : loop_(std::move(loop)), items_(single_item_iterator(std::move(messages))), name_(name) {}
  virtual ~ItemSequence() = default;

 protected:
  py::object log() const { return loop_->self.attr(VP_NAME("logger")); }

  // The first value of the item's, or of the sequence's end.
  virtual py::object serve(const py::object& item) = 0;
  // A later item, taken and passed over.
  virtual void passed_over(long long index) {}

  // The items after the last one served or passed over.
  py::object items() {
    for (;;) {
      py::object item = vp::glue::next_value(items_);
      if (!item) return py::object();
      const long long index = index_++;
      if (index == 0) return serve(item);
      passed_over(index);
    }
  }

  std::shared_ptr<LoopState> loop_;
  vp::glue::Resumable steps_{[this] {
    if (extra_logs()) log().attr(VP_NAME("debug"))(name_);
    return items();
  }};

 private:
  py::object items_;
  const char* name_;  // the first extra log line
  long long index_ = 0;
};

// The predict adapter: for the item of the first message, the merged result
// of its chunks, or for an auto-annotation item the output of its task's
// start, then END_OF_QUEUE; the items of later messages are taken and
// passed over.
class PredictSequence : public ItemSequence {
 public:
  PredictSequence(std::shared_ptr<LoopState> loop, py::object messages)
      : ItemSequence(std::move(loop), std::move(messages), "run_iterator") {}

  py::object next() { return steps_.next(); }

  // What close() does for a sequence stopped early: give the lock back.
  void close() { release_task_lock(); }

 private:
  py::object serve(const py::object& item) override {
    return is_task(item) ? start_task(item) : predict(item);
  }

  void passed_over(long long index) override {
    if (extra_logs()) log().attr(VP_NAME("debug"))("run_iterator just yielded %d", index);
  }

  // END_OF_QUEUE after the first item, then the later items.
  py::object end() {
    return steps_.yield_then(api().end_of_queue, [this] {
      if (extra_logs()) log().attr(VP_NAME("debug"))("run_iterator just yielded %d", 0);
      return items();
    });
  }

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
    return steps_.yield_then(merged ? merged : py::none(), [this] { return end(); });
  }

  // An auto-annotation item, on the primary thread only: refreshes the
  // running task of its task id, or creates and starts a new one. The task
  // table's lock is held until the start's output has been handed over.
  py::object start_task(const py::object& item) {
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
      log().attr(VP_NAME("info"))("Handling auto-annotation task with ID: %s", task_id);
      py::dict tasks = self.attr(VP_NAME("auto_annotation_tasks"));
      if (running_task(tasks, task_id)) {
        tasks[task_id].attr(VP_NAME("refresh"))(item.attr(VP_NAME("id")), request);
        release_task_lock();
        return end();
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
      // Handed over with the lock still held.
      return steps_.yield_then(output, [this] {
        release_task_lock();
        return end();
      });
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

  std::unique_ptr<vp::glue::HeldLock> task_lock_;  // held across one hand-over
};

// The generate adapter: for the item of the first message, every output of
// its chunks' sequences, pulled in passes (one value of each live chunk per
// pass, merged), then END_OF_QUEUE; later messages' items are passed over.
class GenerateSequence : public ItemSequence {
 public:
  GenerateSequence(std::shared_ptr<LoopState> loop, py::object messages)
      : ItemSequence(std::move(loop), std::move(messages), "generate_iterator") {}

  py::object next() {
    try {
      return steps_.next();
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
  py::object serve(const py::object& item) override {
    start_chunks(item);
    if (extra_logs()) log().attr(VP_NAME("debug"))("generate_iterator before yield");
    return passes();
  }

  // One merged output per pass while a chunk is live, then END_OF_QUEUE.
  py::object passes() {
    for (;;) {
      if (!any_active()) {
        chunks_.clear();
        active_.clear();
        if (extra_logs())
          log().attr(VP_NAME("debug"))("generate_iterator before yield END_OF_QUEUE");
        return steps_.yield_then(api().end_of_queue, [this] {
          if (extra_logs())
            log().attr(VP_NAME("debug"))("generate_iterator after yield END_OF_QUEUE");
          return items();
        });
      }
      py::object merged = pass();
      if (merged && !merged.is_none()) {
        return steps_.yield_then(merged, [this] {
          if (extra_logs()) log().attr(VP_NAME("debug"))("generate_iterator AFTER yield");
          return passes();
        });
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

  std::vector<py::object> chunks_;
  std::vector<bool> active_;
};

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
