// Command-line redaction and quoting: every quoted argument, and every
// joined command line, reads back through a POSIX shell's word rules as
// exactly what was quoted; redaction replaces exactly the header values
// after "-headers" that name Authorization, and nothing else.
//
// Input: arguments separated by NUL bytes (an argument vector cannot hold
// one).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "vantor_protocol/utils/ffmpeg_core.h"

namespace ff = vantor_protocol::utils::ffmpeg;

namespace {

// Characters a POSIX shell would expand or read as syntax when they stand
// unquoted, and bytes outside printable ASCII, whose meaning depends on the
// shell and its locale.
bool special_unquoted(unsigned char c) {
  if (c < 0x21 || c > 0x7E) return true;
  return std::string_view("$`\\\"'*?[]{}()|&;<>!#~^").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// The words of a simple command, as a POSIX shell reads them: blanks split
// words; '...' keeps everything up to the next quote; "..." keeps everything
// but reads \ before $ ` " \ as an escape. Nothing is expanded: text that
// would make the shell expand or treat something as syntax is refused
// (nullopt), as is an unterminated quote.
std::optional<std::vector<std::string>> shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string word;
    while (i < line.size() && line[i] != ' ') {
      const char c = line[i];
      if (c == '\'') {
        const std::size_t end = line.find('\'', i + 1);
        if (end == std::string_view::npos) return std::nullopt;
        word.append(line.substr(i + 1, end - i - 1));
        i = end + 1;
      } else if (c == '"') {
        ++i;
        for (;;) {
          if (i >= line.size()) return std::nullopt;
          const char d = line[i];
          if (d == '"') break;
          if (d == '$' || d == '`') return std::nullopt;
          if (d == '\\' && i + 1 < line.size() &&
              std::string_view("$`\"\\").find(line[i + 1]) != std::string_view::npos) {
            word.push_back(line[i + 1]);
            i += 2;
            continue;
          }
          word.push_back(d);
          ++i;
        }
        ++i;
      } else if (special_unquoted(static_cast<unsigned char>(c))) {
        return std::nullopt;
      } else {
        word.push_back(c);
        ++i;
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

std::vector<std::string> split_args(std::string_view input) {
  std::vector<std::string> args;
  if (input.empty()) return args;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = input.find('\0', start);
    args.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return args;
    start = end + 1;
  }
}

// The words of `line` as /bin/sh itself reads them (printf writes each one
// NUL-terminated). Slow: only used when FUZZ_REAL_SHELL is set, to confirm
// the parser above on a corpus.
std::vector<std::string> real_shell_words(const std::string& line) {
  const std::string command = "printf '%s\\0' " + line;
  FILE* pipe = popen(command.c_str(), "r");
  FUZZ_CHECK(pipe != nullptr);
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  FUZZ_CHECK(pclose(pipe) == 0);
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\0', start)) != std::string::npos; start = end + 1) {
    words.push_back(out.substr(start, end - start));
  }
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> args =
      split_args(std::string_view(reinterpret_cast<const char*>(data), size));

  for (const std::string& arg : args) {
    const std::string quoted = ff::shell_quote(arg);
    const auto words = shell_words(quoted);
    FUZZ_CHECK(words.has_value() && words->size() == 1 && words->front() == arg);
    FUZZ_CHECK(ff::has_line_break(arg) ==
               (arg.find('\n') != std::string::npos || arg.find('\r') != std::string::npos));
  }
  FUZZ_CHECK(shell_words(ff::shell_join(args)) == args);
  static const bool real_shell = std::getenv("FUZZ_REAL_SHELL") != nullptr;
  if (real_shell && !args.empty()) FUZZ_CHECK(real_shell_words(ff::shell_join(args)) == args);

  // Redaction, against its definition.
  std::vector<std::string> expected = args;
  std::vector<std::size_t> positions;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i - 1] == "-headers" && args[i].find("Authorization") != std::string::npos) {
      expected[i] = "Authorization: Key ***REDACTED***";
      positions.push_back(i);
    }
  }
  FUZZ_CHECK(ff::redacted_positions(args) == positions);
  FUZZ_CHECK(ff::redact_args(args) == expected);
  const std::string log_form = ff::command_line_log_form(args);
  FUZZ_CHECK(shell_words(log_form) == expected);
  return 0;
}
