// Shell-style splitting of the ffmpeg argument-list settings: any text is
// either refused with one of the two errors or split into words; words
// quoted the way the command-line log form quotes them (one argument
// vector) split back into exactly those words; and a refused value is
// quoted whole in its message.
//
// Input: the first byte picks the property; the rest is a setting's text,
// or argument words separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "vantor_protocol/auto_annotation_task/settings_core.h"
#include "vantor_protocol/utils/ffmpeg_core.h"

namespace at = vantor_protocol::auto_annotation_task;
namespace ff = vantor_protocol::utils::ffmpeg;

namespace {

void split_any_text(std::string_view text) {
  const at::SplitResult r = at::split_args(text);
  if (r.error != at::SplitError::kNone) {
    FUZZ_CHECK(r.words.empty());
    FUZZ_CHECK(*at::split_error_text(r.error) != '\0');
    return;
  }
  // Without quotes or backslashes, splitting is plain splitting at blanks.
  if (text.find_first_of("'\"\\") == std::string_view::npos) {
    std::vector<std::string> plain;
    std::string word;
    for (char c : text) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        if (!word.empty()) plain.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
    if (!word.empty()) plain.push_back(word);
    FUZZ_CHECK(r.words == plain);
  }
}

void quoted_words_split_back(std::string_view bytes) {
  std::vector<std::string> words;
  std::size_t from = 0;
  for (std::size_t at_nul = bytes.find('\0'); at_nul != std::string_view::npos;
       at_nul = bytes.find('\0', from)) {
    words.emplace_back(bytes.substr(from, at_nul - from));
    from = at_nul + 1;
  }
  words.emplace_back(bytes.substr(from));
  const at::SplitResult r = at::split_args(ff::shell_join(words));
  FUZZ_CHECK(r.error == at::SplitError::kNone);
  FUZZ_CHECK(r.words == words);
}

// A refusal names the variable and quotes the value whole, whatever its
// bytes.
void refusals(std::string_view text) {
  const std::string period = at::non_positive_period_message("V", text);
  FUZZ_CHECK(period.compare(0, 2, "V ") == 0);
  FUZZ_CHECK(period.size() >= text.size() + 1 &&
             period.compare(period.size() - text.size() - 1, text.size(), text) == 0);
  const std::string at_least = at::at_least_message("V", 1, text);
  FUZZ_CHECK(at_least.size() >= text.size() &&
             at_least.compare(at_least.size() - text.size(), text.size(), text) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      split_any_text(rest);
      break;
    case 1:
      quoted_words_split_back(rest);
      break;
    default:
      refusals(rest);
  }
  return 0;
}
