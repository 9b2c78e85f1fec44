// The Linux process clean-up mode: when the runner's process is terminated,
// its whole tree of child processes goes down with it instead of surviving.
//
// The process becomes a child subreaper (orphaned descendants are reparented
// to it, so they can be found and reaped), leads a process group of its own
// where it can, and wraps the SIGTERM handler so that the children are
// terminated, then killed, then reaped before the runner's own stop runs.
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "pyglue/errors.h"
#include "pyglue/gil.h"
#include "vantor_protocol/base_runner/internal.h"

#if defined(__linux__)
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace py = pybind11;

namespace vantor_protocol::base_runner {

namespace {

// Seconds a child has to exit after SIGTERM before it is killed.
constexpr double kChildGraceSeconds = 3.0;

void reap_children(const py::object& psutil, const py::list& children) {
  if (children.empty()) return;
  py::object gone_alive =
      psutil.attr("wait_procs")(children, py::arg("timeout") = kChildGraceSeconds);
  py::list alive = gone_alive[py::int_(1)];
  for (py::handle child : alive) {
    try {
      child.attr("kill")();
    } catch (py::error_already_set& e) {
      if (!e.matches(psutil.attr("Error"))) throw;
    }
  }
  psutil.attr("wait_procs")(alive, py::arg("timeout") = kChildGraceSeconds);
}

void clean_up_children(const py::object& log) {
  py::object psutil = global(VP_NAME("psutil"));
  py::object parent_proc = psutil.attr("Process")();
  py::list children = parent_proc.attr("children")(py::arg("recursive") = true);
  if (children.empty()) return;
  log.attr("info")("Terminating %d child processes", py::len(children));
  for (py::handle child : children) {
    try {
      child.attr("terminate")();
    } catch (py::error_already_set& e) {
      if (!e.matches(psutil.attr("Error"))) throw;  // already gone
    }
  }
  reap_children(psutil, children);
}

}  // namespace

void run_linux_process_cleanup(py::object self) {
  py::object log = self.attr("logger");
#if defined(__linux__)
  const int res = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  if (res != 0) {
    const int err = errno;
    py::object err_name = py::module_::import("errno").attr("errorcode").attr("get")(err, err);
    log.attr("warning")("prctl(PR_SET_CHILD_SUBREAPER) failed: %s", err_name);
  }
#endif
  py::module_ os = py::module_::import("os");
  const long pid = os.attr("getpid")().cast<long>();
  const long current_pgid = os.attr("getpgid")(0).cast<long>();
  if (current_pgid != pid) {
    try {
      os.attr("setpgid")(0, 0);
    } catch (py::error_already_set& e) {
      // A session leader (PID 1 of a container, say) cannot change groups.
      if (!e.matches(PyExc_OSError)) throw;
      log.attr("warning")("Could not move the runner into its own process group: %s",
                          vp::glue::error_text(e.value()));
    }
  }

  py::module_ signal = py::module_::import("signal");
  if (!vp::glue::on_main_thread()) {
    log.attr("warning")(
        "Process cleanup: SIGTERM handler not installed (start() is not on the main thread)");
    return;
  }
  py::object prev_sigterm = signal.attr("getsignal")(signal.attr("SIGTERM"));
  py::object handler = py::cpp_function(
      [prev_sigterm, log, signal](py::object signum, py::object frame) {
        try {
          clean_up_children(log);
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_Exception)) throw;
          log.attr("exception")("Cleaning up child processes failed",
                                py::arg("exc_info") = e.value());
        }
        // The runner's own stop still runs, as it was arranged.
        if (PyCallable_Check(prev_sigterm.ptr())) {
          prev_sigterm(signum, frame);
        } else if (prev_sigterm.equal(signal.attr("SIG_DFL"))) {
          // No handler of Python's was installed (the runner was built off
          // the main thread): end the process as the signal would have.
          // Re-installing the default drops the signal module's reference to
          // this handler, its last one, which would free the function running
          // now and everything it captured: keep it alive for good (the
          // process ends right below).
          signal.attr("getsignal")(signum).inc_ref();
          signal.attr("signal")(signum, prev_sigterm);
          signal.attr("raise_signal")(signum);
        }
      },
      py::name("clean_up_children"), py::arg("signum"), py::arg("frame"));
  signal.attr("signal")(signal.attr("SIGTERM"), handler);
  py::module_::import("atexit").attr("register")(
      py::cpp_function([log]() { clean_up_children(log); }, py::name("reap_children")));
  log.attr("info")("process cleanup enabled");
}

}  // namespace vantor_protocol::base_runner
