// Helpers shared by the parts of the task module.
#include <pybind11/pybind11.h>

#include "pyglue/capsules.h"
#include "pyglue/classes.h"
#include "pyglue/command_line.h"
#include "pyglue/errors.h"
#include "pyglue/gil.h"
#include "vantor_protocol/auto_annotation_task/internal.h"

namespace vantor_protocol::auto_annotation_task {

namespace {

// Name under which make_state stores the state and shared_state_of asks for it again; both must
// use this one constant.
constexpr const char* kStateCapsule = "vantor_protocol.auto_annotation_task._native";
// A plain handle has no destructor, so nothing drops a Python reference at process exit, when the
// interpreter may already be gone.
py::handle g_module;

}  // namespace

// Must run before the first global() call, which reads attributes through this handle.
void set_module(py::module_& m) {
  g_module = vp::glue::leak(py::reinterpret_borrow<py::object>(m));
}

py::handle module() { return g_module; }

py::object global(const char* name) { return g_module.attr(name); }

double seconds_setting(const char* name) { return global(name).cast<double>(); }

py::object make_state() {
  return vp::glue::capsule_of(std::make_shared<TaskState>(), kStateCapsule);
}

std::shared_ptr<TaskState> shared_state_of(py::handle self) {
  return vp::glue::capsule_value<std::shared_ptr<TaskState>>(self.attr("_native"), kStateCapsule);
}

// The reference outlives the temporary pointer only because the task's _native capsule keeps the
// state alive.
TaskState& state_of(py::handle self) { return *shared_state_of(self); }

// The first try keeps the GIL, which is cheap when the lock is free. When it is taken, the GIL is
// released for the wait, because the holder may need it to finish its step and the two would
// otherwise deadlock. keep_ is declared before lock_, so the mutex is unlocked before the state
// can go away.
BatcherStep::BatcherStep(py::handle self) : keep_(shared_state_of(self)) {
  std::unique_lock<std::mutex> lock(keep_->batcher_mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    vp::glue::GilRelease nogil;
    lock.lock();
  }
  lock_ = std::move(lock);
}

std::string text_of(py::handle value) { return vp::glue::text_bytes(value, "value"); }

py::list texts_of(const std::vector<std::string>& words) {
  py::list out;
  for (const std::string& w : words) out.append(vp::glue::text_from_bytes(w));
  return out;
}

bool is_set(py::handle self, const char* event) {
  return truthy(vp::glue::call_method(self.attr(event), "is_set"));
}

void log(py::handle self, const char* level, const py::object& message, py::handle frame_time) {
  py::object logger = self.attr("logger");
  vp::glue::call_method(
      logger, level, py::make_tuple(message),
      vp::glue::kwargs({{"frame_time", py::reinterpret_borrow<py::object>(frame_time)}}));
}

// The error is passed explicitly: once caught in C++, it is no longer the exception Python is
// handling, so the logger could not find it by itself.
void log_exception(py::handle self, const py::object& message, const py::error_already_set& error,
                   py::handle frame_time) {
  py::object logger = self.attr("logger");
  vp::glue::call_method(
      logger, "exception", py::make_tuple(message),
      vp::glue::kwargs({{"exc_info", vp::glue::value_with_traceback(error)},
                        {"frame_time", py::reinterpret_borrow<py::object>(frame_time)}}));
}

// Only the key's presence counts, so a notice with an empty value is still a notice.
bool is_notice(py::handle annotation) {
  py::object metadata = annotation.attr("data").attr("metadata");
  return truthy(metadata.attr("__contains__")(kNoticeKey));
}

// SystemExit and KeyboardInterrupt derive from BaseException directly and therefore give false.
bool is_ordinary(const py::error_already_set& error) { return error.matches(PyExc_Exception); }

py::str error_text(const py::error_already_set& error) {
  return vp::glue::sent_error_text(error.value());
}

}  // namespace vantor_protocol::auto_annotation_task
