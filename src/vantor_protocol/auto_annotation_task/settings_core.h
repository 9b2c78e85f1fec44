// Plain parts of the task settings: the word splitting of the ffmpeg
// argument-list settings and the ranges every setting must lie in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor_protocol::auto_annotation_task {

enum class SplitError { kNone, kNoClosingQuotation, kNoEscapedCharacter };

struct SplitResult {
  std::vector<std::string> words;
  SplitError error = SplitError::kNone;
};

// Words of `text` by POSIX shell rules, without comments: blanks, tabs,
// carriage returns and line feeds separate words; single quotes keep their
// text literally; inside double quotes a backslash escapes only a double
// quote or a backslash; outside quotes a backslash makes the next character
// ordinary; touching pieces form one word and an empty pair of quotes an
// empty word. Works on UTF-8 bytes: every special character is ASCII.
SplitResult split_args(std::string_view text);

// The text of a splitting error, as the host's shell-style splitter words it.
const char* split_error_text(SplitError error);

// A setting outside its range: the message that names the variable, or
// nothing when the value is fine. Durations are in whole microseconds.
std::optional<std::string> check_at_least(std::string_view variable, std::int64_t value,
                                          std::int64_t minimum);
std::optional<std::string> check_positive_duration(std::string_view variable, std::int64_t micros);
std::optional<std::string> check_non_negative_duration(std::string_view variable,
                                                       std::int64_t micros);
// The skip delay must lie below the stop delay: a livestream must start
// skipping frames before it is stopped for being late.
std::optional<std::string> check_skip_below_stop(std::string_view skip_variable,
                                                 std::int64_t skip_micros,
                                                 std::string_view stop_variable,
                                                 std::int64_t stop_micros);

// Seconds of a duration in the shortest form: whole seconds without a
// fraction ("30"), others with up to six decimals ("0.25").
std::string seconds_text(std::int64_t micros);

}  // namespace vantor_protocol::auto_annotation_task
