// Module-level state of the runner module shared by its parts: the module
// object, the API modules, the clock, and pauses that end when a runner stops.
#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "pyglue/errors.h"
#include "pyglue/gil.h"
#include "pyglue/names.h"
#include "pyglue/safe_ref.h"
#include "vantor_protocol/base_runner/internal.h"

namespace py = pybind11;

namespace vantor_protocol::base_runner {

namespace {

// Leaked: these outlive the interpreter's teardown of the module.
py::module_* g_module = new py::module_();
Api* g_api = new Api();

std::mutex g_stop_mutex;
std::condition_variable g_stop_cv;
std::uint64_t g_stop_epoch = 0;

// The control connection pauses here too, on its daemon thread: the flag is
// read through the C API (pyglue/safe_ref.h).
bool stop_flag(const py::handle& runner) {
  vp::glue::SafeRef flag =
      vp::glue::SafeRef::steal(PyObject_GetAttr(runner.ptr(), VP_NAME("is_stop").ptr()));
  const int set = flag ? PyObject_IsTrue(flag.get()) : -1;
  if (set < 0) throw py::error_already_set();
  return set == 1;
}

}  // namespace

py::module_& module() { return *g_module; }
const Api& api() { return *g_api; }

py::object status_code(const char* name) {
  return api().status_code_pb2.attr(py::handle(vp::glue::cached_name(name)));
}

py::object logger() { return global(VP_NAME("logger")); }

namespace {
std::mutex g_start_mutex;
std::condition_variable g_start_cv;
int g_running_starts = 0;
}  // namespace

StartScope::StartScope() {
  std::lock_guard<std::mutex> lock(g_start_mutex);
  ++g_running_starts;
}

StartScope::~StartScope() {
  {
    std::lock_guard<std::mutex> lock(g_start_mutex);
    --g_running_starts;
  }
  g_start_cv.notify_all();
}

void wait_for_starts_to_end(double seconds) {
  vp::glue::GilRelease nogil;
  std::unique_lock<std::mutex> lock(g_start_mutex);
  g_start_cv.wait_for(lock, std::chrono::duration<double>(seconds),
                      [] { return g_running_starts == 0; });
}

void drain(const py::object& log, const py::object& iterable, const char* error_line) {
  try {
    py::object it = py::iter(iterable);
    for (;;) {
      PyObject* value = PyIter_Next(it.ptr());
      if (value == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
      }
      Py_DECREF(value);
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log.attr("debug")(error_line, py::arg("exc_info") = vp::glue::value_with_traceback(e));
  }
}

void notify_stop() {
  {
    std::lock_guard<std::mutex> lock(g_stop_mutex);
    ++g_stop_epoch;
  }
  g_stop_cv.notify_all();
}

bool pause(const py::handle& runner, double seconds) {
  using clock = std::chrono::steady_clock;
  if (!(seconds > 0)) return true;
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(seconds));
  for (;;) {
    // The epoch first, then the flag: stop() sets the flag before it bumps
    // the epoch, so a stop between the two reads is still seen by the wait.
    // (The mutex is never held by a thread that waits for the GIL.)
    std::uint64_t epoch;
    {
      std::lock_guard<std::mutex> lock(g_stop_mutex);
      epoch = g_stop_epoch;
    }
    if (runner && stop_flag(runner)) return false;
    const auto remaining = deadline - clock::now();
    if (remaining <= clock::duration::zero()) return true;
    const bool woken = vp::glue::interruptible_wait(
        [&](clock::duration slice) {
          std::unique_lock<std::mutex> lock(g_stop_mutex);
          return g_stop_cv.wait_for(lock, slice, [&] { return g_stop_epoch != epoch; });
        },
        remaining);
    if (!woken) return true;
  }
}

void set_module(py::module_& m, const Api& loaded) {
  *g_module = m;
  *g_api = loaded;
}

}  // namespace vantor_protocol::base_runner
