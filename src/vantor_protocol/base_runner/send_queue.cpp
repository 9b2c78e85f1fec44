#include "vantor_protocol/base_runner/send_queue.h"

#include "pyglue/gil.h"
#include "pyglue/iterators.h"
#include "vantor_protocol/base_runner/internal.h"

namespace vantor_protocol::base_runner {

SendQueue::~SendQueue() {
  if (elements_.empty()) return;
  PyGILState_STATE state = PyGILState_Ensure();
  for (PyObject* element : elements_) Py_DECREF(element);
  PyGILState_Release(state);
}

void SendQueue::put(const py::handle& element) {
  Py_INCREF(element.ptr());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    elements_.push_back(element.ptr());
  }
  ready_.notify_one();
}

py::object SendQueue::get() {
  PyObject* element = nullptr;
  {
    vp::glue::GilRelease nogil;
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !elements_.empty(); });
    element = elements_.front();
    elements_.pop_front();
  }
  return py::reinterpret_steal<py::object>(element);
}

py::object send_iterator(const std::shared_ptr<SendQueue>& queue) {
  vp::glue::IteratorSteps steps;
  steps.next = [queue]() -> py::object {
    py::object element = queue->get();
    const bool extra_logs = global_flag("EXTRA_LOGS");
    if (extra_logs) {
      logger().attr("debug")("send_iterator got item: %s",
                             element.is(api().end_of_queue) ? element : redacted(element));
    }
    if (element.is(api().end_of_queue)) {
      if (extra_logs) logger().attr("debug")("send_iterator got END_OF_QUEUE, breaking...");
      throw py::stop_iteration();
    }
    return element;
  };
  return vp::glue::make_iterator(std::move(steps));
}

}  // namespace vantor_protocol::base_runner
