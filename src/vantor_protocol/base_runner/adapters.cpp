// Work-item adapters: how a work item reaches the model. Each is a lazy
// sequence that the output loop pulls on the polling thread: the item's
// outputs, then END_OF_QUEUE.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "pyglue/errors.h"
#include "pyglue/iterators.h"
#include "pyglue/names.h"
#include "vantor_protocol/base_runner/internal.h"

namespace py = pybind11;

namespace vantor_protocol::base_runner {

namespace {

bool extra_logs() { return module().attr(VP_NAME("EXTRA_LOGS")).cast<bool>(); }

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

// Runs func(req) holding as many permits as req has inputs.
py::object process_with_semaphore(const py::object& self, const py::object& req,
                                  const py::object& func) {
  const long long n = input_count(req);
  py::object log = self.attr(VP_NAME("logger"));
  py::object semaphore = self.attr(VP_NAME("input_semaphore"));
  if (semaphore.is_none()) return func(req);
  log.attr(VP_NAME("debug"))("Acquiring %d permits from semaphore", n);
  semaphore.attr(VP_NAME("acquire"))(n);
  py::object result;
  try {
    log.attr(VP_NAME("debug"))("Running model on chunk of %d inputs", n);
    result = func(req);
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

// func(req) as a lazy sequence, with the item's permits held while it runs.
py::object process_with_semaphore_streaming(const py::object& self, const py::object& req,
                                            const py::object& func,
                                            const std::shared_ptr<ItemPermits>& permits) {
  struct State {
    py::object self, req, func, sequence;
    std::shared_ptr<ItemPermits> permits;
    bool started = false;
    bool holding = false;
  };
  auto state = std::make_shared<State>();
  state->self = self;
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
        s.sequence = py::iter(s.func(s.req));
      }
      py::object value = vp::glue::next_value(s.sequence);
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
    if (s.sequence && py::hasattr(s.sequence, "close")) {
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

py::object single_item_iterator(py::object messages) {
  auto it = std::make_shared<py::object>(py::iter(messages));
  vp::glue::IteratorSteps steps;
  steps.next = [it]() -> py::object {
    py::object message = vp::glue::next_value(*it);
    if (!message || message.is(api().end_of_queue)) return py::object();
    py::object items = message.attr(VP_NAME("runner_items"));
    if (py::len(items) != 1) {
      py::print(redacted(message));
      vp::glue::raise(PyExc_Exception,
                      std::string("Expected one item. Please contact ") + kSupportContact);
    }
    return items[py::int_(0)];
  };
  return vp::glue::make_iterator(std::move(steps));
}

py::object predict_iterator(const std::shared_ptr<LoopState>& loop, py::object messages) {
  enum class Phase { kStart, kItems, kYieldEnd, kAfterEnd, kReleaseThenEnd };
  struct State {
    std::shared_ptr<LoopState> loop;
    py::object items;
    Phase phase = Phase::kStart;
    long long index = 0;
    py::object held_lock;  // the task-table lock, held across one hand-over
  };
  auto state = std::make_shared<State>();
  state->loop = loop;
  state->items = single_item_iterator(std::move(messages));

  auto release_lock = [](State& s) {
    if (!s.held_lock) return;
    py::object lock = std::move(s.held_lock);
    s.held_lock = py::object();
    lock.attr(VP_NAME("release"))();
  };

  vp::glue::IteratorSteps steps;
  steps.next = [state, release_lock]() -> py::object {
    State& s = *state;
    py::object self = s.loop->self;
    py::object log = self.attr(VP_NAME("logger"));
    for (;;) {
      switch (s.phase) {
        case Phase::kStart:
          if (extra_logs()) log.attr(VP_NAME("debug"))("run_iterator");
          s.phase = Phase::kItems;
          break;
        case Phase::kYieldEnd:
          s.phase = Phase::kAfterEnd;
          return api().end_of_queue;
        case Phase::kReleaseThenEnd:
          release_lock(s);
          s.phase = Phase::kAfterEnd;
          return api().end_of_queue;
        case Phase::kAfterEnd:
          if (extra_logs()) log.attr(VP_NAME("debug"))("run_iterator just yielded %d", 0);
          s.phase = Phase::kItems;
          break;
        case Phase::kItems: {
          py::object item = vp::glue::next_value(s.items);
          if (!item) return py::object();
          const long long index = s.index++;
          if (index > 0) {  // later items are not processed
            if (extra_logs()) log.attr(VP_NAME("debug"))("run_iterator just yielded %d", index);
            break;
          }
          py::object which = item.attr(VP_NAME("WhichOneof"))("request");
          if (!which.is_none() && which.equal(py::str("auto_annotation_request"))) {
            if (!s.loop->is_primary) {
              vp::glue::raise(PyExc_Exception,
                              "Auto-annotation tasks can only be handled by the primary runner "
                              "thread.");
            }
            py::object lock = self.attr(VP_NAME("auto_annotation_tasks_lock"));
            lock.attr(VP_NAME("acquire"))();
            s.held_lock = lock;
            try {
              py::object request = item.attr(VP_NAME("auto_annotation_request"));
              py::object task_id = request.attr(VP_NAME("task")).attr(VP_NAME("id"));
              log.attr(VP_NAME("info"))("Handling auto-annotation task with ID: %s", task_id);
              py::dict tasks = self.attr(VP_NAME("auto_annotation_tasks"));
              bool present = tasks.contains(task_id);
              if (present) {
                py::object task = tasks[task_id];
                if (truthy(task.attr(VP_NAME("is_done"))())) {
                  task.attr(VP_NAME("stop"))(py::arg("wait") = false);
                  present = false;
                }
              }
              if (present) {
                tasks[task_id].attr(VP_NAME("refresh"))(item.attr(VP_NAME("id")), request);
                release_lock(s);
                s.phase = Phase::kAfterEnd;
                return api().end_of_queue;
              }
              py::object task = module().attr(VP_NAME("AutoAnnotationTask"))(
                  item.attr(VP_NAME("id")), request, py::arg("runner") = self,
                  py::arg("base_url") = self.attr(VP_NAME("base")));
              py::object output = task.attr(VP_NAME("start"))();
              tasks[task_id] = task;
              s.phase = Phase::kReleaseThenEnd;
              return output;  // handed over with the lock still held
            } catch (...) {
              release_lock(s);
              throw;
            }
          }
          py::object merged;
          py::object chunks = chunked_request(
              item, self.attr(VP_NAME("max_batch_inputs")), [self](const py::object& chunk) {
                return process_with_semaphore(self, chunk,
                                              self.attr(VP_NAME("runner_item_predict")));
              });
          for (py::object result = vp::glue::next_value(chunks); result;
               result = vp::glue::next_value(chunks)) {
            merge(merged, result);
          }
          s.phase = Phase::kYieldEnd;
          return merged ? merged : py::none();
        }
      }
    }
  };
  steps.close = [state, release_lock]() {
    try {
      release_lock(*state);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("releasing the task-table lock");
    }
  };
  return vp::glue::make_iterator(std::move(steps));
}

py::object generate_iterator(const std::shared_ptr<LoopState>& loop, py::object messages) {
  enum class Phase { kStart, kItems, kPasses, kAfterPass, kAfterEnd };
  struct State {
    std::shared_ptr<LoopState> loop;
    py::object items;
    Phase phase = Phase::kStart;
    long long index = 0;
    std::vector<py::object> chunk_generators;
    std::vector<bool> generators_active;
  };
  auto state = std::make_shared<State>();
  state->loop = loop;
  state->items = single_item_iterator(std::move(messages));

  auto close_chunks = [](State& s) {
    for (py::object& gen : s.chunk_generators) {
      if (gen && py::hasattr(gen, "close")) gen.attr(VP_NAME("close"))();
    }
    s.chunk_generators.clear();
    s.generators_active.clear();
  };

  vp::glue::IteratorSteps steps;
  steps.next = [state, close_chunks]() -> py::object {
    State& s = *state;
    py::object self = s.loop->self;
    py::object log = self.attr(VP_NAME("logger"));
    try {
      for (;;) {
        switch (s.phase) {
          case Phase::kStart:
            if (extra_logs()) log.attr(VP_NAME("debug"))("generate_iterator");
            s.phase = Phase::kItems;
            break;
          case Phase::kAfterEnd:
            if (extra_logs())
              log.attr(VP_NAME("debug"))("generate_iterator after yield END_OF_QUEUE");
            s.phase = Phase::kItems;
            break;
          case Phase::kAfterPass:
            if (extra_logs()) log.attr(VP_NAME("debug"))("generate_iterator AFTER yield");
            s.phase = Phase::kPasses;
            break;
          case Phase::kItems: {
            py::object item = vp::glue::next_value(s.items);
            if (!item) return py::object();
            if (s.index++ > 0) break;  // later items are not processed
            auto permits = std::make_shared<ItemPermits>();
            permits->semaphore = self.attr(VP_NAME("input_semaphore"));
            py::object chunks = chunked_request(
                item, self.attr(VP_NAME("max_batch_inputs")),
                [self, permits](const py::object& chunk) {
                  return process_with_semaphore_streaming(
                      self, chunk, self.attr(VP_NAME("runner_item_generate")), permits);
                });
            for (py::object gen = vp::glue::next_value(chunks); gen;
                 gen = vp::glue::next_value(chunks)) {
              s.chunk_generators.push_back(py::iter(gen));
            }
            if (extra_logs()) log.attr(VP_NAME("debug"))("generate_iterator before yield");
            s.generators_active.assign(s.chunk_generators.size(), true);
            s.phase = Phase::kPasses;
            break;
          }
          case Phase::kPasses: {
            bool any_active = false;
            for (bool active : s.generators_active) any_active = any_active || active;
            if (!any_active) {
              s.chunk_generators.clear();
              s.generators_active.clear();
              if (extra_logs())
                log.attr(VP_NAME("debug"))("generate_iterator before yield END_OF_QUEUE");
              s.phase = Phase::kAfterEnd;
              return api().end_of_queue;
            }
            py::object merged;
            for (size_t k = 0; k < s.chunk_generators.size(); ++k) {
              if (!s.generators_active[k]) continue;
              py::object value = vp::glue::next_value(s.chunk_generators[k]);
              if (!value) {
                s.generators_active[k] = false;
                continue;
              }
              merge(merged, value);
            }
            if (merged && !merged.is_none()) {
              s.phase = Phase::kAfterPass;
              return merged;
            }
            break;
          }
        }
      }
    } catch (py::stop_iteration&) {
      throw;
    } catch (...) {
      // The other chunks' live sequences give their permits back.
      close_chunks(s);
      throw;
    }
  };
  steps.close = [state, close_chunks]() {
    try {
      close_chunks(*state);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("closing generate chunks");
    }
  };
  return vp::glue::make_iterator(std::move(steps));
}

}  // namespace vantor_protocol::base_runner
