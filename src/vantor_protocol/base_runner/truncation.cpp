// BaseRunner._truncate_runner_item_output: shrinks a unary result larger than
// MAX_RUNNER_RESPONSE_SIZE in place, so that one oversized model response does
// not make its post fail. Long texts are shortened, then binary media of the
// outputs reached are cleared; the statuses say what was changed.
//
// The running size estimate is kept by subtraction (the result can be well
// over 128 MiB); the arithmetic is truncation_core's.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "vantor_protocol/base_runner/internal.h"
#include "vantor_protocol/base_runner/truncation_core.h"

namespace vantor_protocol::base_runner {

namespace {

namespace tc = truncation;

bool has_field(const py::handle& msg, const char* name) {
  return msg.attr(VP_NAME("HasField"))(py::handle(vp::glue::cached_name(name))).cast<bool>();
}

std::int64_t byte_size(const py::handle& msg) {
  return msg.attr(VP_NAME("ByteSize"))().cast<std::int64_t>();
}

// Shortens `text` (a str) if it measures over the threshold. Returns the new
// text, or a null object when it stays; `drop` receives how much the size
// estimate falls.
py::object shortened(const py::object& text, std::int64_t target, std::int64_t current,
                     std::int64_t& drop) {
  PyObject* str = text.ptr();
  if (!PyUnicode_Check(str)) throw py::type_error("text field is not a str");
  const bool ascii = PyUnicode_IS_ASCII(str) != 0;
  Py_ssize_t size = 0;
  // For an ASCII string this is its own buffer: nothing is encoded.
  const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);
  if (utf8 == nullptr) throw py::error_already_set();
  const tc::TextCut cut = tc::plan_text_cut(std::string_view(utf8, static_cast<std::size_t>(size)),
                                            ascii, target, current);
  if (!cut.applies) return py::object();
  const Py_ssize_t length = PyUnicode_GET_LENGTH(str);
  const Py_ssize_t kept = cut.kept < length ? static_cast<Py_ssize_t>(cut.kept) : length;
  PyObject* head = PyUnicode_Substring(str, 0, kept);
  if (head == nullptr) throw py::error_already_set();
  const py::object head_obj = py::reinterpret_steal<py::object>(head);
  const py::str suffix(tc::kTruncationSuffix.data(), tc::kTruncationSuffix.size());
  PyObject* joined = PyUnicode_Concat(head, suffix.ptr());
  if (joined == nullptr) throw py::error_already_set();
  drop = cut.size_drop();
  return py::reinterpret_steal<py::object>(joined);
}

std::string size_details(std::int64_t original_size, std::int64_t final_size) {
  return "Original size: " + std::to_string(original_size) +
         " bytes, truncated to approx: " + std::to_string(final_size) + " bytes";
}

}  // namespace

namespace {

// Shortens the text of `holder.<field>` if it measures over the target,
// lowering the running size estimate `current`.
void shorten_field(const py::object& holder, const char* field, std::int64_t target,
                   std::int64_t& current) {
  const py::object value = holder.attr(field);
  if (py::len(value) == 0) return;
  std::int64_t drop = 0;
  py::object new_value = shortened(value, target, current, drop);
  if (!new_value) return;
  holder.attr(field) = new_value;
  current -= drop;
}

// Clears the binary media of one output, whatever the estimate says by
// now, and marks the output as failed when any was cleared.
void clear_media(const py::object& output, const py::object& data, std::int64_t& current,
                 const py::object& log) {
  bool binary_cleared = false;
  for (const char* field : {"image", "audio", "video"}) {
    if (!has_field(data, field)) continue;
    const py::object media = data.attr(field);
    const std::int64_t length = static_cast<std::int64_t>(py::len(media.attr("base64")));
    if (length == 0) continue;
    current -= length;
    media.attr("ClearField")("base64");
    binary_cleared = true;
    log.attr("warning")(std::string("Cleared ") + field + ".base64 due to size limit");
  }
  if (!binary_cleared) return;
  const py::object status = output.attr("status");
  status.attr("code") = status_code("FAILURE");
  status.attr("description") = "Binary data cleared due to size limit";
  status.attr("details") =
      "Image/audio/video data was removed because response exceeded size limit";
}

// Goes through the outputs in order until the estimate is within the
// target: long texts are shortened, then the media of every output reached
// are cleared. Returns the final estimate.
std::int64_t shrink_outputs(const py::object& mor, std::int64_t target, std::int64_t current,
                            const py::object& log) {
  for (py::handle output_handle : mor.attr("outputs")) {
    if (current <= target) break;
    const py::object output = py::reinterpret_borrow<py::object>(output_handle);
    if (!has_field(output, "data")) continue;
    const py::object data = output.attr("data");
    if (has_field(data, "text")) shorten_field(data.attr("text"), "raw", target, current);
    for (py::handle part : data.attr("parts")) {
      if (current <= target) break;
      shorten_field(part.attr("data"), "string_value", target, current);
    }
    clear_media(output, data, current, log);
  }
  return current;
}

// Notes the truncation in the response's status. A failure the model
// reported stays one and only gets the note; unset (0) and SUCCESS become
// the truncation's success.
void note_truncation(const py::object& status, const std::string& details) {
  const py::object code = status.attr("code");
  const py::object success = status_code("SUCCESS");
  if (code.equal(success) || code.cast<std::int64_t>() == 0) {
    status.attr("code") = success;
    status.attr("description") = "Success (output truncated to fit size limit)";
    status.attr("details") = details;
    return;
  }
  const std::string description = status.attr("description").cast<std::string>();
  status.attr("description") = description.empty()
                                   ? std::string("Output truncated to fit size limit")
                                   : description + " (output truncated to fit size limit)";
  const std::string old_details = status.attr("details").cast<std::string>();
  status.attr("details") = old_details.empty() ? details : old_details + "; " + details;
}

// What could not be cut enough cannot be posted: rather than a success the
// platform would never receive, the outputs go and a failure is posted.
void fail_oversized(const py::object& mor, std::int64_t original_size, std::int64_t final_size,
                    std::int64_t max_size, const py::object& log) {
  mor.attr("ClearField")("outputs");
  const py::object status = mor.attr("status");
  status.attr("code") = status_code("FAILURE");
  status.attr("description") = "Output exceeds size limit after truncation";
  status.attr("details") = "Original size: " + std::to_string(original_size) +
                           " bytes, size after truncation: " + std::to_string(final_size) +
                           " bytes, maximum allowed size: " + std::to_string(max_size) +
                           " bytes; outputs were removed";
  log.attr("error")(
      "Runner response still exceeds maximum allowed size after truncation (%d bytes > %d "
      "bytes). Its outputs were removed and a failure is reported instead.",
      final_size, max_size);
}

}  // namespace

py::object truncate_runner_item_output(py::object self, py::object result) {
  if (!has_field(result, "multi_output_response")) return py::make_tuple(result, false);
  const std::int64_t original_size = byte_size(result);
  const std::int64_t max_size = global(VP_NAME("MAX_RUNNER_RESPONSE_SIZE")).cast<std::int64_t>();
  if (original_size <= max_size) return py::make_tuple(result, false);

  const py::object log = self.attr("logger");
  log.attr("warning")(
      "Runner response size (%d bytes) exceeds maximum allowed size (%d bytes). Truncating "
      "data to fit.",
      original_size, max_size);
  const py::object mor = result.attr("multi_output_response");
  const std::int64_t final_size_approx =
      shrink_outputs(mor, tc::target_size(max_size), original_size, log);
  note_truncation(mor.attr("status"), size_details(original_size, final_size_approx));

  const std::int64_t final_size = byte_size(result);
  if (final_size > max_size) {
    fail_oversized(mor, original_size, final_size, max_size, log);
  } else {
    log.attr("info")("Successfully truncated response from " + std::to_string(original_size) +
                     " to approx " + std::to_string(final_size_approx) + " bytes");
  }
  return py::make_tuple(result, true);
}

}  // namespace vantor_protocol::base_runner
