#include "vantor_protocol/base_runner/send_queue.h"

#include <initializer_list>

#include "pyglue/gil.h"
#include "pyglue/iterators.h"
#include "pyglue/logging.h"
#include "pyglue/names.h"
#include "pyglue/safe_ref.h"
#include "vantor_protocol/base_runner/internal.h"

namespace vantor_protocol::base_runner {

void SendQueue::put(const py::handle& element) {
  vp::glue::SafeRef owned = vp::glue::SafeRef::borrow(element.ptr());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    elements_.push_back(std::move(owned));
  }
  ready_.notify_one();
}

py::object SendQueue::get() {
  vp::glue::SafeRef element;
  // An element already queued is taken without giving up the GIL: giving it
  // up would hand it to a waiting thread, and this one would then wait for
  // it back before it could pass the element on. The lock is safe to take
  // with the GIL held, since put() never waits for the GIL while holding it.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!elements_.empty()) {
      element = std::move(elements_.front());
      elements_.pop_front();
    }
  }
  if (element) return py::reinterpret_steal<py::object>(element.release());
  {
    vp::glue::GilRelease nogil;
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !elements_.empty(); });
    element = std::move(elements_.front());
    elements_.pop_front();
  }
  return py::reinterpret_steal<py::object>(element.release());
}

bool SendQueue::end_taken() {
  std::lock_guard<std::mutex> lock(mutex_);
  return end_taken_;
}

bool SendQueue::wait_end_taken(std::chrono::steady_clock::duration slice) {
  std::unique_lock<std::mutex> lock(mutex_);
  return end_taken_cv_.wait_for(lock, slice, [this] { return end_taken_; });
}

void SendQueue::note_end_taken() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    end_taken_ = true;
  }
  end_taken_cv_.notify_all();
}

namespace {

// A debug line on the shared logger; a failure is raised.
void log_debug(const char* text, std::initializer_list<PyObject*> args) {
  if (!vp::glue::log_call(nullptr, "debug", text, args)) throw py::error_already_set();
}

void log_element(PyObject* element, bool is_end) {
  vp::glue::SafeRef shown;
  if (is_end) {
    shown = vp::glue::SafeRef::borrow(element);
  } else {
    shown = vp::glue::SafeRef::steal(redacted(py::handle(element)).release().ptr());
  }
  log_debug("send_iterator got item: %s", {shown.get()});
}

}  // namespace

py::object send_iterator(const std::shared_ptr<SendQueue>& queue) {
  vp::glue::IteratorSteps steps;
  // gRPC runs this on a daemon thread of its own, which the interpreter may
  // unwind at exit inside the wait or the debug lines: the element is held
  // in a SafeRef until it is handed over.
  steps.next = [queue]() -> py::object {
    vp::glue::SafeRef element = vp::glue::SafeRef::steal(queue->get().release().ptr());
    const bool is_end = element.get() == api().end_of_queue.ptr();
    if (is_end) queue->note_end_taken();
    const bool extra_logs = base_runner::extra_logs();
    if (extra_logs) log_element(element.get(), is_end);
    if (is_end) {
      if (extra_logs) log_debug("send_iterator got END_OF_QUEUE, breaking...", {});
      return py::object();
    }
    return py::reinterpret_steal<py::object>(element.release());
  };
  return vp::glue::make_iterator(std::move(steps));
}

}  // namespace vantor_protocol::base_runner
