// vantor_protocol.utils.batcher: collects items into batches that are due by
// size or by time, whichever comes first. The owner adds items and asks for
// the next batch whenever it suits it; nothing here runs on its own.
//
// The state is the instance's public attributes, read anew on every call, so
// an owner may inspect or adjust them between calls. The batcher takes no
// lock: one owner serialises its calls.
#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>

#include "pyglue/classes.h"
#include "pyglue/durations.h"
#include "pyglue/errors.h"
#include "pyglue/objects.h"
#include "vantor_protocol/utils/batcher_core.h"

namespace py = pybind11;

namespace vantor_protocol::utils::batcher {

namespace {

constexpr const char* kModule = "vantor_protocol.utils.batcher";
constexpr const char* kBatchSizeTooSmall = "batch_size must be greater than 0";

// batch_size as a 64-bit count: an integer (anything with __index__), huge
// values clamped, below one refused.
std::int64_t batch_size_of(const py::handle& value) {
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "batch_size must be an integer, not %s",
                 Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object owned = py::reinterpret_steal<py::object>(index);
  int overflow = 0;
  long long size = PyLong_AsLongLongAndOverflow(owned.ptr(), &overflow);
  if (overflow > 0) size = LLONG_MAX;
  if (overflow < 0) size = LLONG_MIN;
  if (!valid_batch_size(size)) vp::glue::raise(PyExc_ValueError, kBatchSizeTooSmall);
  return size;
}

void check_interval(const py::handle& value) {
  if (!vp::glue::is_timedelta(value)) {
    PyErr_Format(PyExc_TypeError, "max_interval must be a datetime.timedelta, not %s",
                 Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
  }
}

void init_batcher(py::object self, py::object batch_size, py::object max_interval) {
  batch_size_of(batch_size);
  check_interval(max_interval);
  self.attr("batch_size") = batch_size;
  self.attr("max_interval") = max_interval;
  self.attr("current_batch") = py::list();
  self.attr("last_flush_time") = py::none();
}

py::list current_batch_of(const py::object& self) {
  py::object batch = self.attr("current_batch");
  if (!PyList_Check(batch.ptr())) {
    PyErr_Format(PyExc_TypeError, "current_batch must be a list, not %s",
                 Py_TYPE(batch.ptr())->tp_name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::list>(batch);
}

void add(py::object self, py::object items) { current_batch_of(self).attr("extend")(items); }

py::object get(py::object self, py::object force_arg) {
  const bool force = vp::glue::truthy(force_arg);
  const double now = vp::glue::monotonic_time();
  py::object now_obj = py::float_(now);

  // Settings the owner may have changed are checked before anything changes.
  const std::int64_t size = batch_size_of(self.attr("batch_size"));
  py::object interval = self.attr("max_interval");
  check_interval(interval);
  const double interval_seconds = interval.attr("total_seconds")().cast<double>();

  // The interval is counted from the first look, not from construction.
  py::object last = self.attr("last_flush_time");
  if (last.is_none()) {
    self.attr("last_flush_time") = now_obj;
    last = now_obj;
  }

  py::list pending = current_batch_of(self);
  const auto n = static_cast<std::size_t>(PyList_GET_SIZE(pending.ptr()));
  const Release release = next_release(n, size, now, last.cast<double>(), interval_seconds, force);
  if (!release.due) return py::none();

  const auto count = static_cast<Py_ssize_t>(release.count);
  py::object batch = vp::glue::checked(PyList_GetSlice(pending.ptr(), 0, count));
  self.attr("current_batch") =
      vp::glue::checked(PyList_GetSlice(pending.ptr(), count, PyList_GET_SIZE(pending.ptr())));
  self.attr("last_flush_time") = now_obj;
  return batch;
}

py::object peek_last(py::object self) {
  py::list pending = current_batch_of(self);
  const Py_ssize_t n = PyList_GET_SIZE(pending.ptr());
  if (n == 0) return py::none();
  return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(pending.ptr(), n - 1));
}

}  // namespace

void init(py::module_& m) {
  py::object cls = vp::glue::new_class("Batcher", kModule, py::tuple(), [](py::dict& ns) {
    ns["__init__"] =
        vp::glue::method("__init__", &init_batcher, py::arg("batch_size"), py::arg("max_interval"));
    ns["add"] = vp::glue::method("add", &add, py::arg("items"), "Adds items to the current batch.");
    ns["get"] =
        vp::glue::method("get", &get, py::arg("force") = false,
                         "Returns the current batch if it is ready to be flushed, otherwise None.");
    ns["peek_last"] = vp::glue::method(
        "peek_last", &peek_last, "Returns the last item in the current batch without removing it.");
  });
  m.attr("Batcher") = cls;
}

}  // namespace vantor_protocol::utils::batcher
