// The logger that ffprobe's lines go through: the task's logger, with the
// video URL's user info and query hidden (ffprobe's command line and its own
// messages carry the URL whole).
#include <pybind11/pybind11.h>

#include <string>

#include "pyglue/classes.h"
#include "pyglue/command_line.h"
#include "pyglue/functions.h"
#include "pyglue/logging.h"
#include "vantor_protocol/auto_annotation_task/internal.h"
#include "vantor_protocol/auto_annotation_task/text_core.h"

namespace vantor_protocol::auto_annotation_task {

namespace {

// The arguments are merged into the message before redaction, so a URL passed as an argument is
// hidden as well as one in the message itself. The result goes on without arguments, so a percent
// sign left in it is not taken for a format. Keyword arguments pass through unredacted in form and
// number.
py::object forward(const char* level, py::object self, py::object message, py::args args,
                   py::kwargs kw) {
  const std::string url = vp::glue::text_bytes(self.attr("_url"), "url");
  const std::string text = redact_url_in_text(
      vp::glue::text_bytes(vp::glue::logging_text(message, args), "message"), url);
  return vp::glue::call(self.attr("_logger").attr(level),
                        py::make_tuple(vp::glue::text_from_bytes(text)), kw);
}

py::object make_class() {
  return vp::glue::new_class("_ProbeLogger", kModule, py::tuple(), [](py::dict& ns) {
    for (const char* level : {"debug", "info", "warning", "error", "exception", "critical"}) {
      // The lambda copies the pointer, not the text; that holds because the level names are string
      // literals, which live as long as the process.
      ns[level] = vp::glue::method(
          level,
          [level](py::object self, py::object message, py::args args, py::kwargs kw) {
            return forward(level, self, message, args, kw);
          },
          py::arg("msg"));
    }
    ns["isEnabledFor"] = vp::glue::method(
        "isEnabledFor",
        [](py::object self, py::object level) {
          return self.attr("_logger").attr("isEnabledFor")(level);
        },
        py::arg("level"));
  });
}

}  // namespace

// Must run before make_probe_logger, which looks the class up on the module.
void register_probe_logger_type() { module().attr("_ProbeLogger") = make_class(); }

py::object make_probe_logger(py::handle task_logger, const std::string& video_url) {
  py::object logger = vp::glue::call(global("_ProbeLogger"));
  // Both attributes are set after construction because the class defines no initialiser; forward
  // reads them on every call.
  logger.attr("_logger") = task_logger;
  logger.attr("_url") = vp::glue::text_from_bytes(video_url);
  return logger;
}

}  // namespace vantor_protocol::auto_annotation_task
