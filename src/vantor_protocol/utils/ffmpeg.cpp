// vantor_protocol.utils.ffmpeg: what every place that starts ffprobe or
// ffmpeg shares — the default protocol whitelist, and the redaction that keeps
// the API key out of logged command lines.
#include <pybind11/pybind11.h>

#include <string>

#include "vantor_protocol/utils/ffmpeg.h"

#include "pyglue/command_line.h"
#include "pyglue/functions.h"
#include "vantor_protocol/utils/ffmpeg_core.h"

namespace py = pybind11;

namespace vantor_protocol::utils::ffmpeg {

py::str command_line_log_form(py::handle args) {
  return vp::glue::text_from_bytes(command_line_log_form(vp::glue::argv_bytes(args)));
}

namespace {

py::list redact(py::handle args) {
  // Copy first: the caller's list is never touched, and an iterator is read
  // once only.
  py::list redacted;
  for (py::handle item : args) redacted.append(item);
  const std::vector<std::size_t> positions = redacted_positions(vp::glue::argv_bytes(redacted));
  for (std::size_t i : positions) {
    redacted[i] = py::str(std::string(kRedactedAuthorization));
  }
  return redacted;
}

}  // namespace

void init(py::module_& m) {
  m.attr("DEFAULT_PROTOCOL_WHITELIST") = py::str(std::string(kDefaultProtocolWhitelist));
  m.attr("redact_args") = vp::glue::function(
      "vantor_protocol.utils.ffmpeg", "redact_args", &redact, py::arg("args"),
      "Return a copy of args with any Authorization header value replaced by ***REDACTED***.");
}

}  // namespace vantor_protocol::utils::ffmpeg
