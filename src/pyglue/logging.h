// Logging through the platform client library's shared logger
// (vantor.utils.logging.logger), with %-style arguments as the logging module
// expects them, so that formatting happens only for lines that are emitted.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace vp::glue {

namespace py = pybind11;

// The shared logger, looked up on each call so that a host that replaces it
// is honoured.
py::object client_logger();

// logger.<level>(fmt, *args). Needs the GIL.
template <class... Args>
void log(const char* level, const char* fmt, Args&&... args) {
  client_logger().attr(level)(fmt, std::forward<Args>(args)...);
}

// logger.exception(fmt, *args, exc_info=exc): an error line with the
// traceback of `exc`, which C++ caught (sys.exc_info() is empty by then).
template <class... Args>
void log_exception(const py::handle& exc, const char* fmt, Args&&... args) {
  client_logger().attr("exception")(fmt, std::forward<Args>(args)..., py::arg("exc_info") = exc);
}

}  // namespace vp::glue
