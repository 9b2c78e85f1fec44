/*
 * Splits text into argument words by shell-like quoting rules, and builds the messages for refused
 * setting values. The splitter makes one pass over the bytes and expands nothing, so $ and * are
 * ordinary characters. It returns failures as a SplitError instead of throwing; split_error_text
 * turns that into words for the caller's own exception.
 */
#include "vantor_protocol/auto_annotation_task/settings_core.h"

#include <cstdlib>

namespace vantor_protocol::auto_annotation_task {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

SplitResult split_args(std::string_view text) {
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
          // Tests in_word, not word.empty(): '' between blanks yields an empty word, while a run
          // of blanks yields none.
          if (in_word) result.words.push_back(word);
          word.clear();
          in_word = false;
          state = State::kBetween;
        } else if (c == '\\') {
          // An error discards the words already split, so no partial list gets out.
          if (i + 1 == text.size()) return {{}, SplitError::kNoEscapedCharacter};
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
          // The word continues after the closing quote: a'b c'd is the single word ab cd.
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
          // Within double quotes a backslash escapes only " and itself; before anything else it is
          // kept, so "\d" stays \d.
          if (next != '"' && next != '\\') word += '\\';
          word += next;
        } else {
          word += c;
        }
        break;
    }
  }
  if (state == State::kSingle || state == State::kDouble) {
    return {{}, SplitError::kNoClosingQuotation};
  }
  // The last word has no blank after it to push it.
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

std::string at_least_message(std::string_view variable, std::int64_t minimum,
                             std::string_view value_text) {
  return std::string(variable) + " must be at least " + std::to_string(minimum) + ", got " +
         std::string(value_text);
}

// The bound is timedelta's resolution: 0.0000001 rounds to zero and is refused, hence the text is
// quoted as given.
std::string non_positive_period_message(std::string_view variable, std::string_view text) {
  return std::string(variable) +
         " must be at least 0.000001 seconds (a period of 0 repeats without a pause), got '" +
         std::string(text) + "'";
}

}  // namespace vantor_protocol::auto_annotation_task
