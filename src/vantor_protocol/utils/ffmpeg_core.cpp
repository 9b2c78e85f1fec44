/*
 * Turns an argument list into one log line: positions to mask are found on the untouched input, a
 * copy is rewritten there, then each element is quoted and joined. The functions share no state.
 */
#include "vantor_protocol/utils/ffmpeg_core.h"

namespace vantor_protocol::utils::ffmpeg {

namespace {

bool stays_unquoted(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_':
    case '@':
    case '%':
    case '+':
    case '=':
    case ':':
    case ',':
    case '.':
    case '/':
    case '-':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::size_t> redacted_positions(const std::vector<std::string>& args) {
  std::vector<std::size_t> positions;
  // Comparing i + 1 avoids the wrap-around of size() - 1 on an empty list and skips a trailing
  // "-headers".
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    // The replacement never equals "-headers", so scanning the original gives
    // the same positions as scanning a copy that is being rewritten.
    if (args[i] == kHeadersOption && args[i + 1].find(kAuthorizationMarker) != std::string::npos) {
      positions.push_back(i + 1);
    }
  }
  return positions;
}

std::vector<std::string> redact_args(const std::vector<std::string>& args) {
  std::vector<std::string> redacted(args);
  for (std::size_t i : redacted_positions(args)) redacted[i] = std::string(kRedactedAuthorization);
  return redacted;
}

std::string shell_quote(std::string_view arg) {
  // Left bare, an empty argument would vanish from the joined line.
  if (arg.empty()) return "''";
  bool safe = true;
  for (unsigned char c : arg) {
    if (!stays_unquoted(c)) {
      safe = false;
      break;
    }
  }
  if (safe) return std::string(arg);
  std::string out;
  out.reserve(arg.size() + 2);
  out.push_back('\'');
  for (char c : arg) {
    if (c == '\'') {
      // Closes the quoting, adds the quote inside double quotes and reopens: it's becomes
      // 'it'"'"'s'.
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string shell_join(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += shell_quote(args[i]);
  }
  return out;
}

std::string command_line_log_form(const std::vector<std::string>& args) {
  // Redaction must come first, since it matches whole, unquoted elements and their neighbours,
  // which joining would merge.
  return shell_join(redact_args(args));
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace vantor_protocol::utils::ffmpeg
