// The module's settings: read once, while the module loads, in a fixed
// order; the first value that does not parse ends the load with an error
// that names the variable. Values are not range-checked here (where a value
// makes no sense, the task that uses it fails with its own error), except
// the few that would make a task misbehave without failing: an upload batch
// size below 1 and a zero period of the loops that wait between rounds.
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "pyglue/classes.h"
#include "pyglue/command_line.h"
#include "pyglue/errors.h"
#include "pyglue/names.h"
#include "pyglue/settings.h"
#include "vantor_protocol/auto_annotation_task/internal.h"
#include "vantor_protocol/auto_annotation_task/settings_core.h"
#include "vantor_protocol/utils/ffmpeg_core.h"

namespace vantor_protocol::auto_annotation_task {

namespace {

// Re-raises a conversion error of `variable` under its own type, with the
// variable named in front of the host's message.
[[noreturn]] void raise_named(const py::error_already_set& e, const char* variable) {
  vp::glue::raise(e.type(), std::string("Invalid value of ") + variable + ": " +
                                std::string(vp::glue::error_text(e.value())));
}

template <class Convert>
py::object converted(const char* variable, const std::optional<py::str>& text, Convert convert) {
  if (!text) return py::object();
  try {
    return convert(*text);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError)) raise_named(e, variable);
    throw;
  }
}

// An integer setting; `minimum`, when given, is refused below.
py::object read_int(const char* variable, long long fallback,
                    std::optional<long long> minimum = std::nullopt) {
  py::object value = converted(variable, vp::glue::getenv(variable),
                               [](const py::str& t) { return vp::glue::to_int(t); });
  if (!value) value = py::int_(fallback);
  if (!minimum) return value;
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow < 0 || (overflow == 0 && n < *minimum)) {
    // Beyond 64 bits the value is shown as Python writes it.
    const std::string got = overflow < 0 ? std::string(py::str(value)) : std::to_string(n);
    vp::glue::raise(PyExc_ValueError, at_least_message(variable, *minimum, got));
  }
  return value;
}

py::object timedelta_of_seconds(const py::handle& seconds) {
  return py::module_::import("datetime").attr("timedelta")(py::arg("seconds") = seconds);
}

// Periods of loops that wait between rounds must be positive; other
// durations are taken as they are.
enum class Range { kAny, kPositivePeriod };

py::object read_duration(const char* variable, double fallback, bool whole_seconds,
                         Range range = Range::kAny) {
  const std::optional<py::str> text = vp::glue::getenv(variable);
  py::object value = converted(variable, text, [whole_seconds](const py::str& t) {
    py::object number =
        whole_seconds ? py::object(vp::glue::to_int(t)) : py::object(vp::glue::to_float(t));
    return timedelta_of_seconds(number);
  });
  if (!value) {
    value = whole_seconds ? timedelta_of_seconds(py::int_(static_cast<long long>(fallback)))
                          : timedelta_of_seconds(py::float_(fallback));
  }
  // Compared as timedeltas: a value of any size, and one that rounds to
  // zero microseconds, is judged as the loop would see it.
  if (range == Range::kPositivePeriod && text && !(value > timedelta_of_seconds(py::int_(0)))) {
    vp::glue::raise(PyExc_ValueError, non_positive_period_message(variable, std::string(*text)));
  }
  return value;
}

// A set variable is taken as it stands; any check on the text is up to the caller.
py::object read_text(const char* variable, const char* fallback) {
  auto text = vp::glue::getenv(variable);
  return text ? py::object(*text) : py::object(py::str(fallback));
}

py::list list_of(std::initializer_list<const char*> words) {
  py::list list;
  for (const char* w : words) list.append(w);
  return list;
}

// The default lists live as long as the process: an unset variable yields the
// very list object, which no user changes.
py::list global_args_default() {
  // Borrowing adds a reference for the caller, so the one that keeps the shared list alive is
  // never given up.
  return py::reinterpret_borrow<py::list>(VP_ONCE(list_of({"-loglevel", "warning"})));
}
py::list input_args_default() { return py::reinterpret_borrow<py::list>(VP_ONCE(list_of({}))); }
py::list output_args_default() {
  return py::reinterpret_borrow<py::list>(VP_ONCE(list_of({"-write_index", "0"})));
}

// A variable that is set replaces the fallback whole, with no merging: "-loglevel error" leaves
// nothing of a default "-loglevel warning". An empty string counts as set too, since only None
// selects the fallback. The fallback is returned as the same object, whereas parsed words make a
// new list on each call.
py::object args_from_env(py::object name, py::object fallback) {
  py::object value = py::module_::import("os").attr("environ").attr("get")(name);
  if (value.is_none()) return fallback;
  SplitResult split = split_args(vp::glue::text_bytes(value, "value"));
  if (split.error != SplitError::kNone) {
    vp::glue::raise(PyExc_ValueError, "Invalid value of " + std::string(py::str(name)) + ": " +
                                          split_error_text(split.error));
  }
  return texts_of(split.words);
}

py::object read_args(const char* variable, py::list fallback) {
  return args_from_env(py::str(variable), fallback);
}

py::object read_ca_file() {
  py::object path = read_text("VANTOR_FFMPEG_CA_FILE", "");
  // An empty path means no file was named and skips the test. A directory fails it, and a relative
  // path is resolved against the working directory at load time.
  if (truthy(path) && !truthy(py::module_::import("os.path").attr("isfile")(path))) {
    vp::glue::raise(PyExc_ValueError,
                    "VANTOR_FFMPEG_CA_FILE names no readable file: " + std::string(py::str(path)));
  }
  return path;
}

}  // namespace

void read_settings(py::module_& m) {
  constexpr bool kWhole = true;
  constexpr bool kReal = false;
  m.attr("ANNOTATIONS_UPLOAD_BATCH_SIZE") =
      read_int("VANTOR_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE", 128, 1);
  m.attr("ANNOTATIONS_UPLOAD_BATCH_INTERVAL") =
      read_duration("VANTOR_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS", 1.0, kReal);
  m.attr("ANNOTATIONS_UPLOAD_QUEUE_SIZE") =
      read_int("VANTOR_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE", 500);
  m.attr("ANNOTATIONS_UPLOAD_RETRY") =
      read_duration("VANTOR_TASK_ANNOTATIONS_UPLOAD_RETRY_SECONDS", 60.0, kReal);
  m.attr("FFMPEG_PROTOCOL_WHITELIST") =
      read_text("VANTOR_FFMPEG_PROTOCOL_WHITELIST",
                std::string(vantor_protocol::utils::ffmpeg::kDefaultProtocolWhitelist).c_str());
  m.attr("FFMPEG_CA_FILE") = read_ca_file();
  m.attr("FRAME_DELAY_SYNC_INTERVAL") =
      read_duration("VANTOR_TASK_FRAME_DELAY_SYNC_INTERVAL_SECONDS", 60.0, kReal);
  m.attr("FRAME_DELAY_SKIP") = read_duration("VANTOR_TASK_FRAME_DELAY_SKIP_SECONDS", 30, kWhole);
  m.attr("FRAME_DELAY_STOP") = read_duration("VANTOR_TASK_FRAME_DELAY_STOP_SECONDS", 300, kWhole);
  m.attr("FRAME_DROP_CHANCE_UPDATE_INTERVAL") =
      read_duration("VANTOR_TASK_FRAME_DROP_CHANCE_UPDATE_INTERVAL_SECONDS", 5.0, kReal);
  m.attr("METRICS_UPLOAD_INTERVAL") = read_duration("VANTOR_TASK_METRICS_UPLOAD_INTERVAL_SECONDS",
                                                    5.0, kReal, Range::kPositivePeriod);
  m.attr("TIME_OF_DAY_REFRESH_INTERVAL") = read_duration(
      "VANTOR_TASK_TIME_OF_DAY_REFRESH_INTERVAL_SECONDS", 5.0, kReal, Range::kPositivePeriod);
  m.attr("TIME_OF_DAY_INACTIVE_WAIT_INTERVAL") = read_duration(
      "VANTOR_TASK_TIME_OF_DAY_INACTIVE_WAIT_INTERVAL_SECONDS", 5.0, kReal, Range::kPositivePeriod);
  m.attr("TIME_OF_DAY_INACTIVE_MAX_WAIT") =
      read_duration("VANTOR_TASK_TIME_OF_DAY_INACTIVE_MAX_WAIT_SECONDS", 600.0, kReal);
  m.attr("FFMPEG_GLOBAL_ARGS") = read_args("VANTOR_FFMPEG_GLOBAL_ARGS", global_args_default());
  m.attr("FFMPEG_INPUT_ARGS") = read_args("VANTOR_FFMPEG_INPUT_ARGS", input_args_default());
  m.attr("FFMPEG_OUTPUT_ARGS") = read_args("VANTOR_FFMPEG_OUTPUT_ARGS", output_args_default());
}

// Exposes the parser to Python, where the fallback parameter is called "default".
void add_settings_functions(py::module_& m) {
  m.attr("_args_from_env") = vp::glue::function(
      kModule, "_args_from_env", &args_from_env, py::arg("name"), py::arg("default"),
      "Parses a list of command arguments from an environment variable.");
}

}  // namespace vantor_protocol::auto_annotation_task
