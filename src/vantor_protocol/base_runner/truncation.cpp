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
  return msg.attr("HasField")(name).cast<bool>();
}

std::int64_t byte_size(const py::handle& msg) {
  return msg.attr("ByteSize")().cast<std::int64_t>();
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

py::object truncate_runner_item_output(py::object self, py::object result) {
  if (!has_field(result, "multi_output_response")) return py::make_tuple(result, false);
  const std::int64_t original_size = byte_size(result);
  const py::object max_obj = global("MAX_RUNNER_RESPONSE_SIZE");
  const std::int64_t max_size = max_obj.cast<std::int64_t>();
  if (original_size <= max_size) return py::make_tuple(result, false);

  const py::object log = self.attr("logger");
  log.attr("warning")(
      "Runner response size (%d bytes) exceeds maximum allowed size (%d bytes). Truncating "
      "data to fit.",
      original_size, max_obj);

  const std::int64_t target_size = tc::target_size(max_size);
  std::int64_t current_size = original_size;
  const py::object mor = result.attr("multi_output_response");

  for (py::handle output : mor.attr("outputs")) {
    if (current_size <= target_size) break;
    if (!has_field(output, "data")) continue;
    const py::object data = output.attr("data");

    if (has_field(data, "text")) {
      const py::object text = data.attr("text");
      const py::object raw = text.attr("raw");
      if (py::len(raw) > 0) {
        std::int64_t drop = 0;
        py::object new_text = shortened(raw, target_size, current_size, drop);
        if (new_text) {
          text.attr("raw") = new_text;
          current_size -= drop;
        }
      }
    }

    for (py::handle part : data.attr("parts")) {
      if (current_size <= target_size) break;
      const py::object part_data = part.attr("data");
      const py::object value = part_data.attr("string_value");
      if (py::len(value) == 0) continue;
      std::int64_t drop = 0;
      py::object new_value = shortened(value, target_size, current_size, drop);
      if (new_value) {
        part_data.attr("string_value") = new_value;
        current_size -= drop;
      }
    }

    // Media of every output reached go, whatever the estimate says by now.
    bool binary_cleared = false;
    for (const char* field : {"image", "audio", "video"}) {
      if (!has_field(data, field)) continue;
      const py::object media = data.attr(field);
      const std::int64_t length = static_cast<std::int64_t>(py::len(media.attr("base64")));
      if (length == 0) continue;
      current_size -= length;
      media.attr("ClearField")("base64");
      binary_cleared = true;
      log.attr("warning")(std::string("Cleared ") + field + ".base64 due to size limit");
    }
    if (binary_cleared) {
      const py::object status = output.attr("status");
      status.attr("code") = status_code("FAILURE");
      status.attr("description") = "Binary data cleared due to size limit";
      status.attr("details") =
          "Image/audio/video data was removed because response exceeded size limit";
    }
  }

  const std::int64_t final_size_approx = current_size;
  const std::string details = size_details(original_size, final_size_approx);
  const py::object status = mor.attr("status");
  const py::object code = status.attr("code");
  const py::object success = status_code("SUCCESS");
  // A failure the model reported stays one: truncation only adds its note.
  // Unset (0) and SUCCESS become the truncation's success.
  if (code.equal(success) || code.cast<std::int64_t>() == 0) {
    status.attr("code") = success;
    status.attr("description") = "Success (output truncated to fit size limit)";
    status.attr("details") = details;
  } else {
    const std::string description = status.attr("description").cast<std::string>();
    status.attr("description") = description.empty()
                                     ? std::string("Output truncated to fit size limit")
                                     : description + " (output truncated to fit size limit)";
    const std::string old_details = status.attr("details").cast<std::string>();
    status.attr("details") = old_details.empty() ? details : old_details + "; " + details;
  }

  // What could not be cut enough cannot be posted: rather than a success the
  // platform would never receive, post a failure it can.
  const std::int64_t final_size = byte_size(result);
  if (final_size > max_size) {
    mor.attr("ClearField")("outputs");
    status.attr("code") = status_code("FAILURE");
    status.attr("description") = "Output exceeds size limit after truncation";
    status.attr("details") = "Original size: " + std::to_string(original_size) +
                             " bytes, size after truncation: " + std::to_string(final_size) +
                             " bytes, maximum allowed size: " + std::to_string(max_size) +
                             " bytes; outputs were removed";
    log.attr("error")(
        "Runner response still exceeds maximum allowed size after truncation (%d bytes > %d "
        "bytes). Its outputs were removed and a failure is reported instead.",
        final_size, max_obj);
    return py::make_tuple(result, true);
  }

  log.attr("info")("Successfully truncated response from " + std::to_string(original_size) +
                   " to approx " + std::to_string(final_size_approx) + " bytes");
  return py::make_tuple(result, true);
}

}  // namespace vantor_protocol::base_runner
