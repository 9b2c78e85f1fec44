/*
 * Splits argument text into words with a four-state scanner, and words the complaints about
 * settings that lie outside their range. The splitter either returns the complete word list or, on
 * unfinished quoting, an error with no words at all, so a caller must look at the error before it
 * takes an empty list as "no arguments". The range checks return nothing for a good value and
 * otherwise a message naming the variable. The duration checks pass microseconds through the
 * seconds formatter, so their messages read in seconds. No state is kept between calls.
 */
#include "vantor_protocol/auto_annotation_task/settings_core.h"

#include <cstdlib>

namespace vantor_protocol::auto_annotation_task {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

SplitResult split_args(std::string_view text) {
  // A closing quote leads back to kWord, not kBetween, so touching pieces keep adding to one word:
  // a"b c"d gives the single word ab cd.
  enum class State { kBetween, kWord, kSingle, kDouble };
  SplitResult result;
  std::string word;
  bool in_word = false;  // a word has begun (it may still be empty: "")
  State state = State::kBetween;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (state) {
      case State::kBetween:
      case State::kWord:
        if (is_blank(c)) {
          // The flag decides, not the word's length: a "" b gives three words, the middle one
          // empty, while a run of blanks adds none.
          if (in_word) result.words.push_back(word);
          word.clear();
          in_word = false;
          state = State::kBetween;
        } else if (c == '\\') {
          if (i + 1 == text.size()) return {{}, SplitError::kNoEscapedCharacter};
          // Advancing i here keeps the escaped character from the switch, so an escaped blank or
          // quote is plain text.
          word += text[++i];
          in_word = true;
          state = State::kWord;
        } else if (c == '\'') {
          in_word = true;
          state = State::kSingle;
        } else if (c == '"') {
          in_word = true;
          state = State::kDouble;
        } else {
          word += c;
          in_word = true;
          state = State::kWord;
        }
        break;
      case State::kSingle:
        if (c == '\'') {
          state = State::kWord;
        } else {
          word += c;
        }
        break;
      case State::kDouble:
        if (c == '"') {
          state = State::kWord;
        } else if (c == '\\') {
          if (i + 1 == text.size()) return {{}, SplitError::kNoEscapedCharacter};
          const char next = text[++i];
          // The backslash stays before other characters: "\d" in double quotes gives both
          // characters, "\\" gives one backslash.
          if (next != '"' && next != '\\') word += '\\';
          word += next;
        } else {
          word += c;
        }
        break;
    }
  }
  // Text that ends inside quotes drops the words already collected.
  if (state == State::kSingle || state == State::kDouble) {
    return {{}, SplitError::kNoClosingQuotation};
  }
  if (in_word) result.words.push_back(word);
  return result;
}

const char* split_error_text(SplitError error) {
  switch (error) {
    case SplitError::kNoClosingQuotation:
      return "No closing quotation";
    case SplitError::kNoEscapedCharacter:
      return "No escaped character";
    case SplitError::kNone:
      break;
  }
  return "";
}

std::string seconds_text(std::int64_t micros) {
  const bool negative = micros < 0;
  // Magnitude as unsigned: the most negative value has no positive twin.
  const std::uint64_t magnitude =
      negative ? std::uint64_t(0) - static_cast<std::uint64_t>(micros) : std::uint64_t(micros);
  std::string text = (negative ? "-" : "") + std::to_string(magnitude / 1000000);
  std::uint64_t fraction = magnitude % 1000000;
  if (fraction != 0) {
    std::string digits = std::to_string(fraction);
    // The leading zeros carry the place value: 1050000 leaves 50000, padded to 050000 and trimmed
    // to 05, which gives 1.05.
    digits.insert(0, 6 - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text;
}

std::optional<std::string> check_at_least(std::string_view variable, std::int64_t value,
                                          std::int64_t minimum) {
  if (value >= minimum) return std::nullopt;
  return std::string(variable) + " must be at least " + std::to_string(minimum) + ", got " +
         std::to_string(value);
}

std::optional<std::string> check_positive_duration(std::string_view variable, std::int64_t micros) {
  if (micros > 0) return std::nullopt;
  return std::string(variable) + " must be greater than 0 seconds, got " + seconds_text(micros);
}

std::optional<std::string> check_non_negative_duration(std::string_view variable,
                                                       std::int64_t micros) {
  if (micros >= 0) return std::nullopt;
  return std::string(variable) + " must not be negative, got " + seconds_text(micros);
}

std::optional<std::string> check_skip_below_stop(std::string_view skip_variable,
                                                 std::int64_t skip_micros,
                                                 std::string_view stop_variable,
                                                 std::int64_t stop_micros) {
  // Equal delays are refused too.
  if (skip_micros < stop_micros) return std::nullopt;
  return std::string(skip_variable) + " (" + seconds_text(skip_micros) + ") must be below " +
         std::string(stop_variable) + " (" + seconds_text(stop_micros) + ")";
}

}  // namespace vantor_protocol::auto_annotation_task
