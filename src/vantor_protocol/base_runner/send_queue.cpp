#include "vantor_protocol/base_runner/send_queue.h"

#include "pyglue/gil.h"
#include "pyglue/iterators.h"
#include "pyglue/names.h"
#include "pyglue/safe_ref.h"
#include "vantor_protocol/base_runner/internal.h"

namespace vantor_protocol::base_runner {

SendQueue::~SendQueue() {
  // The last owner lets go with the GIL held, except on a daemon thread that
  // the interpreter unwinds at exit: then the elements are leaked, since
  // taking the GIL there would end the thread inside this destructor.
  if (elements_.empty() || !PyGILState_Check()) return;
  for (PyObject* element : elements_) Py_DECREF(element);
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
  // An element already queued is taken without giving up the GIL: giving it
  // up would hand it to a waiting thread, and this one would then wait for
  // it back before it could pass the element on. The lock is safe to take
  // with the GIL held, since put() never waits for the GIL while holding it.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!elements_.empty()) {
      element = elements_.front();
      elements_.pop_front();
    }
  }
  if (element != nullptr) return py::reinterpret_steal<py::object>(element);
  {
    vp::glue::GilRelease nogil;
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !elements_.empty(); });
    element = elements_.front();
    elements_.pop_front();
  }
  return py::reinterpret_steal<py::object>(element);
}

namespace {

// logger.debug(text[, arg]) through the C API; a failure is raised.
void log_line(const char* text, PyObject* arg) {
  using vp::glue::SafeRef;
  SafeRef log = SafeRef::steal(PyObject_GetAttrString(module().ptr(), "logger"));
  SafeRef debug = log ? SafeRef::steal(PyObject_GetAttrString(log.get(), "debug")) : SafeRef();
  if (!debug) throw py::error_already_set();
  SafeRef done = SafeRef::steal(arg != nullptr ? PyObject_CallFunction(debug.get(), "sO", text, arg)
                                               : PyObject_CallFunction(debug.get(), "s", text));
  if (!done) throw py::error_already_set();
}

void log_element(PyObject* element, bool is_end) {
  vp::glue::SafeRef shown;
  if (is_end) {
    shown = vp::glue::SafeRef::borrow(element);
  } else {
    shown = vp::glue::SafeRef::steal(redacted(py::handle(element)).release().ptr());
  }
  log_line("send_iterator got item: %s", shown.get());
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
    const bool extra_logs = module().attr(VP_NAME("EXTRA_LOGS")).cast<bool>();
    if (extra_logs) log_element(element.get(), is_end);
    if (is_end) {
      if (extra_logs) log_line("send_iterator got END_OF_QUEUE, breaking...", nullptr);
      return py::object();
    }
    return py::reinterpret_steal<py::object>(element.release());
  };
  return vp::glue::make_iterator(std::move(steps));
}

}  // namespace vantor_protocol::base_runner
