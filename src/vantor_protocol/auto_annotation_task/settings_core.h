// Plain parts of the task settings: the word splitting of the ffmpeg
// argument-list settings and the few values refused when they are read.
#pragma once

#include <cstdint>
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

// The settings refused when read: only those whose value would make a task
// misbehave rather than fail where the value is used. Each message names the
// variable and its value.
//
// An integer below its minimum (an upload batch size below 1 hands out empty
// batches for ever); `value_text` is the value as Python writes it.
std::string at_least_message(std::string_view variable, std::int64_t minimum,
                             std::string_view value_text);
// A period that is not positive: a loop waiting that long between rounds
// would repeat without a pause. `text` is the variable's value as given.
std::string non_positive_period_message(std::string_view variable, std::string_view text);

}  // namespace vantor_protocol::auto_annotation_task
