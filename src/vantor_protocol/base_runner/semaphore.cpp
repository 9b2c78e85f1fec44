// MultiAcquireSemaphore: the runner's input semaphore, a Python class whose
// state is the C++ semaphore of multi_acquire_semaphore_core.
//
// The class is a plain class (no base) so that it looks like any class of
// the module; its instances keep the C++ semaphore in a small pybind11 object
// under `_impl`. Waiting gives up the GIL; on the main thread it wakes every
// few milliseconds to run signal handlers, and a wait that ends by an
// exception (KeyboardInterrupt, SystemExit from a handler) withdraws its
// request, so that the permits a later release would grant it are not lost.
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

#include "pyglue/classes.h"
#include "pyglue/gil.h"
#include "pyglue/hidden.h"
#include "vantor_protocol/base_runner/internal.h"
#include "vantor_protocol/base_runner/multi_acquire_semaphore_core.h"

namespace vantor_protocol::base_runner {

namespace {

constexpr const char* kModule = "vantor_protocol.base_runner";
constexpr const char* kDoc =
    "Semaphore that allows acquiring multiple permits at once and releasing multiple permits "
    "at once.";

// What an instance holds. Every operation on the C++ semaphore is short; when
// another thread holds its mutex, the caller gives up the GIL while it waits
// for it, so that no Python thread stalls behind a semaphore operation.
struct SemaphoreState {
  explicit SemaphoreState(std::int64_t value)
      : sem(std::make_shared<MultiAcquireSemaphore>(value, [](const std::function<void()>& lock) {
          vp::glue::GilRelease nogil;
          lock();
        })) {}
  std::shared_ptr<MultiAcquireSemaphore> sem;
};

std::shared_ptr<MultiAcquireSemaphore> state_of(const py::handle& self) {
  return self.attr(VP_NAME("_impl")).cast<SemaphoreState&>().sem;
}

void acquire(const py::object& self, std::int64_t n) {
  const auto sem = state_of(self);
  const auto ticket = sem->request(n);
  if (!ticket) return;
  try {
    vp::glue::interruptible_wait(
        [&](std::chrono::steady_clock::duration slice) {
          return sem->wait_for(ticket, std::chrono::duration_cast<std::chrono::nanoseconds>(slice));
        },
        std::chrono::steady_clock::duration::zero(), /*forever=*/true);
  } catch (py::error_already_set&) {
    sem->cancel(ticket);
    throw;
  } catch (std::exception&) {
    sem->cancel(ticket);
    throw;
  }
}

void release(const py::object& self, std::int64_t n) { state_of(self)->release(n); }

void register_state_type() {
  vp::glue::register_once([](py::module_& scope) {
    // `waiting` lets diagnostics and tests see that a request has queued.
    py::class_<SemaphoreState>(scope, "MultiAcquireSemaphoreState")
        .def_property_readonly("value", [](const SemaphoreState& s) { return s.sem->value(); })
        .def_property_readonly("waiting", [](const SemaphoreState& s) { return s.sem->waiting(); });
  });
}

}  // namespace

py::object make_semaphore_class() {
  register_state_type();
  return vp::glue::new_class(
      "MultiAcquireSemaphore", kModule, py::tuple(),
      [](py::dict& ns) {
        ns["__init__"] = vp::glue::method(
            "__init__",
            [](py::object self, std::int64_t value) {
              self.attr(VP_NAME("_impl")) = py::cast(SemaphoreState(value));
            },
            py::arg("value"));
        ns["acquire"] = vp::glue::method("acquire", &acquire, py::arg("n") = 1);
        ns["release"] = vp::glue::method("release", &release, py::arg("n") = 1);
        // Free permits now, read under the semaphore's lock; read-only.
        ns["_value"] = vp::glue::property(
            vp::glue::method("_value", [](py::object self) { return state_of(self)->value(); }));
      },
      kDoc);
}

}  // namespace vantor_protocol::base_runner
