// vantor_protocol.utils.video_metadata: what a video input holds, found out
// by one run of ffprobe before a task transcodes it.
//
// ffprobe's report is read in plain C++ (video_metadata_core, json_core), as
// Python's json module would read it; the values it hands on reach the
// record's setters and the logger as the Python objects json.loads makes.
//
// The module has no logger of its own: every line goes to the logger the
// caller hands in (a task hands in its prefixed adapter). The child runs
// through Python's subprocess module, which is portable, drains both pipes
// together and releases the GIL while it waits.
#include <pybind11/pybind11.h>

#include <string>

#include "pyglue/children.h"
#include "pyglue/classes.h"
#include "pyglue/command_line.h"
#include "pyglue/errors.h"
#include "pyglue/functions.h"
#include "pyglue/objects.h"
#include "vantor_protocol/utils/ffmpeg.h"
#include "vantor_protocol/utils/ffmpeg_core.h"
#include "vantor_protocol/utils/json_core.h"
#include "vantor_protocol/utils/video_metadata_core.h"

namespace py = pybind11;

namespace vantor_protocol::utils::video_metadata {

namespace {

constexpr const char* kModule = "vantor_protocol.utils.video_metadata";
constexpr int kFfprobeMetadataTimeoutSeconds = 60;
constexpr Py_ssize_t kLogBufferLimit = 5120;

// Calls `type(value)` (int or float) the way Python code would; any ordinary
// failure (ValueError, TypeError, OverflowError, ...) means "does not
// convert". KeyboardInterrupt and other non-Exception errors still propagate.
py::object convert_or_none(PyTypeObject* type, py::handle value) {
  PyObject* result = PyObject_CallOneArg(reinterpret_cast<PyObject*>(type), value.ptr());
  if (result != nullptr) return py::reinterpret_steal<py::object>(result);
  if (PyErr_ExceptionMatches(PyExc_Exception)) {
    PyErr_Clear();
    return py::none();
  }
  throw py::error_already_set();
}

py::object to_int(py::handle value) { return convert_or_none(&PyLong_Type, value); }
py::object to_float(py::handle value) { return convert_or_none(&PyFloat_Type, value); }

bool compare(py::handle a, py::handle b, int op) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object concat(const char* prefix, py::handle value) { return py::str(prefix) + py::str(value); }

void warn(py::handle self, const char* prefix, py::handle value) {
  self.attr("_logger").attr("warning")(concat(prefix, value));
}

// A setter that converts, checks and stores, or logs one warning and keeps
// the old value.
template <class Convert>
void checked_set(py::handle self, const char* attr, py::handle value, Convert convert, int op,
                 const char* warning) {
  py::object converted = convert(value);
  if (!converted.is_none() && compare(converted, py::int_(0), op)) {
    py::setattr(self, attr, converted);
  } else {
    warn(self, warning, value);
  }
}

py::str format_output_log(py::handle output) {
  if (!vp::glue::truthy(output)) return py::str("");
  // ffprobe's messages quote paths, URLs and server replies byte for byte:
  // a byte that is not UTF-8 must not hide the failure being reported.
  py::object text = output.attr("decode")("utf-8", "replace");
  const Py_ssize_t chars = PyUnicode_GetLength(text.ptr());
  if (chars < 0) throw py::error_already_set();
  if (chars <= kLogBufferLimit) return py::str(text);
  const Py_ssize_t size = PyObject_Length(output.ptr());
  if (size < 0) throw py::error_already_set();
  return py::str(vp::glue::checked(PyUnicode_Substring(text.ptr(), 0, kLogBufferLimit)) +
                 py::str("... (truncated, total " + std::to_string(size) + " bytes)"));
}

void metadata_init(py::handle self, py::object logger) {
  // Attribute order is the order of the text form.
  py::setattr(self, "format_name", py::str(""));
  py::setattr(self, "highest_resolution_stream_index", py::int_(0));
  py::setattr(self, "width", py::int_(0));
  py::setattr(self, "height", py::int_(0));
  py::setattr(self, "duration_seconds", py::float_(0.0));
  py::setattr(self, "_logger", logger);
}

void set_duration_seconds(py::handle self, py::object value) {
  // Only the text "N/A" marks an input without a fixed length; a negative
  // number is a bad value, never a livestream.
  if (compare(value, py::str("N/A"), Py_EQ)) {
    py::setattr(self, "duration_seconds", py::float_(-1.0));
    return;
  }
  checked_set(self, "duration_seconds", value, to_float, Py_GE, "Invalid duration value: ");
}

// "[name: value; ...]" over the public attributes, in their order.
py::str metadata_str(py::handle self) {
  py::list entries;
  py::dict attrs = py::reinterpret_borrow<py::dict>(py::getattr(self, "__dict__"));
  for (auto item : attrs) {
    py::str name(item.first);
    if (name.attr("startswith")("_").cast<bool>()) continue;
    entries.append(name + py::str(": ") + py::str(item.second));
  }
  return py::str("[") + py::str("; ").attr("join")(entries) + py::str("]");
}

namespace json = vantor_protocol::utils::json;

// The Python object that json.loads makes of a value of the report.
py::object python_value(const json::Value& value) {
  using Kind = json::Value::Kind;
  switch (value.kind) {
    case Kind::kNull:
      break;
    case Kind::kBool:
      return py::bool_(value.boolean);
    case Kind::kInt:
      return vp::glue::checked(PyLong_FromString(value.text.c_str(), nullptr, 10));
    case Kind::kFloat:
      return py::float_(value.number);
    case Kind::kString:
      return vp::glue::text_from_bytes(value.text);
    case Kind::kArray: {
      py::list list;
      for (const json::Value& item : value.items) list.append(python_value(item));
      return list;
    }
    case Kind::kObject: {
      py::dict dict;
      for (const json::Member& m : value.members) {
        dict[vp::glue::text_from_bytes(m.key)] = python_value(m.value);
      }
      return dict;
    }
  }
  return py::none();
}

// The report as a str, as json.loads takes it: a str as it is, bytes decoded
// with the encoding that json.loads would choose.
py::object document_text(py::handle output) {
  if (PyUnicode_Check(output.ptr())) return py::reinterpret_borrow<py::object>(output);
  if (PyBytes_Check(output.ptr()) || PyByteArray_Check(output.ptr())) {
    py::bytes bytes = vp::glue::checked(PyBytes_FromObject(output.ptr()));
    const char* encoding = json::bytes_encoding(std::string_view(bytes));
    return bytes.attr("decode")(encoding, "surrogatepass");
  }
  vp::glue::raise(PyExc_TypeError,
                  std::string("the JSON object must be str, bytes or bytearray, not ") +
                      Py_TYPE(output.ptr())->tp_name);
}

// The limits of the host's own reading: its digit limit for integers.
json::Limits host_limits() {
  json::Limits limits;
  py::module_ sys = py::module_::import("sys");
  if (py::hasattr(sys, "get_int_max_str_digits")) {
    limits.max_int_digits = sys.attr("get_int_max_str_digits")().cast<std::size_t>();
  }
  return limits;
}

[[noreturn]] void raise_parse_error(const json::ParseError& e, const py::object& document) {
  switch (e.kind) {
    case json::ParseError::Kind::kTooDeep:
      vp::glue::raise(PyExc_RecursionError, e.message);
    case json::ParseError::Kind::kIntegerTooLong:
      // The host's own refusal, in its words.
      vp::glue::checked(PyLong_FromString(e.literal.c_str(), nullptr, 10));
      vp::glue::raise(PyExc_ValueError, "Exceeds the limit for integer string conversion");
    case json::ParseError::Kind::kSyntax:
      break;
  }
  py::object error = py::module_::import("json").attr("JSONDecodeError")(
      e.message, document, static_cast<Py_ssize_t>(e.position));
  vp::glue::raise_instance(error);
}

// Hands one step of the reading to the record or the logger.
void apply(const py::object& meta, const py::object& logger, const Step& step) {
  using Kind = Step::Kind;
  const auto number = [&] {
    return vp::glue::checked(PyLong_FromString(step.number.decimal().c_str(), nullptr, 10));
  };
  switch (step.kind) {
    case Kind::kWarnDimensions:
      logger.attr("warning")(py::str("Invalid width and/or height values: ") +
                             py::str(python_value(*step.value)) + py::str(", ") +
                             py::str(python_value(*step.second)));
      break;
    case Kind::kSetIndex:
      meta.attr("set_highest_resolution_stream_index")(python_value(*step.value));
      break;
    case Kind::kSetWidth:
      meta.attr("set_width")(number());
      break;
    case Kind::kSetHeight:
      meta.attr("set_height")(number());
      break;
    case Kind::kSetFormatName:
      meta.attr("set_format_name")(python_value(*step.value));
      break;
    case Kind::kSetDuration:
      meta.attr("set_duration_seconds")(python_value(*step.value));
      break;
  }
}

// VideoMetadata.from_ffprobe_output(output, logger), a classmethod: the
// metadata that ffprobe's JSON output describes. The stream with the
// highest resolution (the first of equals) is taken; streams without a
// positive width and height are logged and passed over.
py::object from_ffprobe_output(py::object cls, py::object output, py::object logger) {
  py::object meta = cls(logger);
  py::object document = document_text(output);
  const std::string utf8 = vp::glue::text_bytes(document, "ffprobe's report");
  const Reading reading = read_report(utf8, host_limits());
  if (reading.parse_error) raise_parse_error(*reading.parse_error, document);
  for (const Step& step : reading.steps) apply(meta, logger, step);
  if (reading.error) {
    vp::glue::raise(
        reading.error->kind == ReportError::Kind::kType ? PyExc_TypeError : PyExc_AttributeError,
        reading.error->message);
  }
  return meta;
}

// A setter that converts, checks against 0 with `op` and stores, or logs
// `warning` and keeps the old value.
template <class Convert>
py::object checked_setter(const char* name, const char* attr, Convert convert, int op,
                          const char* warning) {
  return vp::glue::method(
      name,
      [attr, convert, op, warning](py::handle self, py::object value) {
        checked_set(self, attr, value, convert, op, warning);
      },
      py::arg("value"));
}

py::object make_video_metadata_class() {
  using vp::glue::method;
  auto body = [](py::dict& ns) {
    ns["__init__"] = method("__init__", &metadata_init, py::arg("logger"));
    ns["set_format_name"] = method(
        "set_format_name",
        [](py::handle self, py::object value) { py::setattr(self, "format_name", value); },
        py::arg("value"));
    ns["set_highest_resolution_stream_index"] =
        checked_setter("set_highest_resolution_stream_index", "highest_resolution_stream_index",
                       to_int, Py_GE, "Invalid stream index value: ");
    ns["set_width"] = checked_setter("set_width", "width", to_int, Py_GT, "Invalid width value: ");
    ns["set_height"] =
        checked_setter("set_height", "height", to_int, Py_GT, "Invalid height value: ");
    ns["set_duration_seconds"] =
        method("set_duration_seconds", &set_duration_seconds, py::arg("value"));
    ns["__str__"] = method("__str__", &metadata_str);
    ns["from_ffprobe_output"] = vp::glue::class_method(
        vp::glue::function(nullptr, "from_ffprobe_output", &from_ffprobe_output, py::arg("cls"),
                           py::arg("output"), py::arg("logger")));
  };
  return vp::glue::new_class("VideoMetadata", kModule, py::tuple(), body);
}

// Kills and reaps a child whose wait failed for a reason other than the time
// limit, so that no ffprobe outlives the call; the original error goes on.
void reap_after_failure(py::handle proc) {
  try {
    if (proc.attr("poll")().is_none()) proc.attr("kill")();
  } catch (py::error_already_set& e) {
    // Already gone between poll and kill.
    if (!e.matches(PyExc_OSError)) throw;
  }
  proc.attr("wait")();
  for (const char* stream : {"stdout", "stderr"}) {
    py::object pipe = proc.attr(stream);
    if (!pipe.is_none()) pipe.attr("close")();
  }
}

namespace core = vantor_protocol::utils::ffmpeg;

// Checked before anything is built: the key goes into a header line, and a
// line break in it would end that line and start headers of the caller's
// choosing. Returns whether a key is sent.
bool check_inputs(const py::object& video_input, const py::object& api_key,
                  const py::object& protocol_whitelist) {
  const bool with_key = vp::glue::truthy(api_key);
  if (with_key && core::has_line_break(vp::glue::text_bytes(api_key, "api_key"))) {
    vp::glue::raise(PyExc_ValueError, "api_key must not contain line breaks");
  }
  vp::glue::text_bytes(video_input, "video_input");
  vp::glue::text_bytes(protocol_whitelist, "ffmpeg_protocol_whitelist");
  return with_key;
}

// The input is the value of "-i": ffprobe takes the next argument whole as
// the input's name, so an input that begins with "-" is never read as an
// option.
py::list ffprobe_command(const py::object& video_input, const py::object& api_key, bool with_key,
                         const py::object& protocol_whitelist, const py::list& extra_input_args) {
  py::list cmd;
  cmd.append("ffprobe");
  if (with_key) {
    cmd.append("-headers");
    cmd.append(py::str("Authorization: Key ") + api_key);
  }
  cmd.append("-protocol_whitelist");
  cmd.append(protocol_whitelist);
  for (py::handle arg : extra_input_args) cmd.append(arg);
  cmd.append("-i");
  cmd.append(video_input);
  for (const char* fixed :
       {"-hide_banner", "-v", "warning", "-select_streams", "v", "-show_entries",
        "stream=index,width,height:format=format_name,duration", "-of", "json"}) {
    cmd.append(fixed);
  }
  return cmd;
}

// (stdout, stderr) of ffprobe, killed once the module's timeout has passed.
py::object communicate(py::handle module, const py::object& subprocess, const py::object& proc,
                       const py::object& logger) {
  // Read at call time, like a module global, so a host can shorten it.
  py::object timeout = module.attr("FFPROBE_METADATA_TIMEOUT_SECONDS");
  try {
    return proc.attr("communicate")(py::arg("timeout") = timeout);
  } catch (py::error_already_set& e) {
    if (!e.matches(subprocess.attr("TimeoutExpired"))) {
      reap_after_failure(proc);
      throw;
    }
  }
  logger.attr("error")("Killing ffprobe process after %s sec timeout", timeout);
  try {
    proc.attr("kill")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
  }
  try {
    return proc.attr("communicate")();
  } catch (py::error_already_set&) {
    reap_after_failure(proc);
    throw;
  }
}

// Logs what ffprobe said; a non-zero exit raises RuntimeError.
void check_outcome(const py::object& proc, const py::object& outputs, const py::object& logger) {
  py::object stdout_bytes = outputs[py::int_(0)];
  py::object stderr_bytes = outputs[py::int_(1)];
  py::object returncode = proc.attr("returncode");
  logger.attr("debug")(py::str("ffprobe finished with return code ") + py::str(returncode));
  logger.attr("debug")(py::str("ffprobe stdout: ") + format_output_log(stdout_bytes));
  py::str stderr_log = format_output_log(stderr_bytes);
  if (PyUnicode_GetLength(stderr_log.ptr()) > 0) {
    logger.attr("warning")(py::str("ffprobe stderr: ") + stderr_log);
  }
  if (!compare(returncode, py::int_(0), Py_EQ)) {
    // What ffprobe said travels with the error (as its `stderr`), so that a
    // caller can explain the failure.
    py::object error = py::handle(PyExc_RuntimeError)("ffprobe failed with non-zero exit code: " +
                                                      std::string(py::str(returncode)));
    error.attr("stderr") = stderr_bytes.attr("decode")("utf-8", "replace");
    vp::glue::raise_instance(error);
  }
}

py::object get_video_metadata(py::handle module, py::handle metadata_class, py::object video_input,
                              py::object logger, py::object api_key, py::object protocol_whitelist,
                              py::object input_args) {
  const bool with_key = check_inputs(video_input, api_key, protocol_whitelist);
  py::list extra_input_args(input_args);
  vp::glue::argv_bytes(extra_input_args);
  py::list cmd =
      ffprobe_command(video_input, api_key, with_key, protocol_whitelist, extra_input_args);
  logger.attr("debug")(py::str("Starting subprocess: ") + ffmpeg::command_line_log_form(cmd));

  py::module_ subprocess = py::module_::import("subprocess");
  py::object pipe = subprocess.attr("PIPE");
  // No standard input: a stray key press on the host's terminal must not
  // reach ffprobe.
  py::object proc = subprocess.attr("Popen")(cmd, py::arg("stdin") = subprocess.attr("DEVNULL"),
                                             py::arg("stdout") = pipe, py::arg("stderr") = pipe);
  // A caller that may have to end the probe from another thread (a task's
  // start, which the runner's stop cannot wait for) watches the child; its
  // end ends the wait below like any other exit.
  vp::glue::ChildWatch::Started watched(proc);
  py::object outputs = communicate(module, subprocess, proc, logger);
  check_outcome(proc, outputs, logger);
  return metadata_class.attr("from_ffprobe_output")(
      py::object(outputs[py::int_(0)]).attr("decode")("utf-8"), py::arg("logger") = logger);
}

}  // namespace

void init(py::module_& m) {
  // As the module's own imports: the redaction and the whitelist come from
  // the ffmpeg helpers.
  py::module_ ffmpeg = py::module_::import("vantor_protocol.utils.ffmpeg");
  py::object redact_args = ffmpeg.attr("redact_args");
  py::object whitelist = ffmpeg.attr("DEFAULT_PROTOCOL_WHITELIST");
  py::object metadata_class = make_video_metadata_class();

  m.attr("redact_args") = redact_args;
  m.attr("DEFAULT_PROTOCOL_WHITELIST") = whitelist;
  m.attr("FFPROBE_METADATA_TIMEOUT_SECONDS") = kFfprobeMetadataTimeoutSeconds;
  m.attr("LOG_BUFFER_LIMIT") = static_cast<int>(kLogBufferLimit);
  m.attr("VideoMetadata") = metadata_class;

  m.attr("get_video_metadata") = vp::glue::function(
      kModule, "get_video_metadata",
      [](py::object video_input, py::object logger, py::object api_key,
         py::object protocol_whitelist, py::object input_args) {
        py::module_ module = py::module_::import(kModule);
        return get_video_metadata(module, module.attr("VideoMetadata"), std::move(video_input),
                                  std::move(logger), std::move(api_key),
                                  std::move(protocol_whitelist), std::move(input_args));
      },
      py::arg("video_input"), py::arg("logger"), py::arg("api_key") = py::str(""),
      py::arg("ffmpeg_protocol_whitelist") = whitelist, py::kw_only(),
      py::arg("input_args") = py::tuple(), "Extracts video info using ffprobe");
  m.attr("_format_ffprobe_output_log") = vp::glue::function(
      kModule, "_format_ffprobe_output_log",
      [](py::object output) { return format_output_log(output); }, py::arg("output"));
  m.attr("_to_int") = vp::glue::function(
      kModule, "_to_int", [](py::object value) { return to_int(value); }, py::arg("value"));
  m.attr("_to_float") = vp::glue::function(
      kModule, "_to_float", [](py::object value) { return to_float(value); }, py::arg("value"));
}

}  // namespace vantor_protocol::utils::video_metadata
