// Command lines of ffprobe and ffmpeg as they may appear in a log: the API key
// that travels in an Authorization header is hidden, and every argument is
// quoted the way a POSIX shell reads it, so a logged line can be pasted into a
// shell and reproduces the argument vector exactly (with the key masked).
//
// Texts are UTF-8 byte strings; quoting works on bytes, which gives the same
// result as quoting the decoded text because every byte of a multi-byte
// character is outside the set of characters that may stay unquoted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantor_protocol::utils::ffmpeg {

// Protocols ffprobe and ffmpeg may open unless configured otherwise: no plain
// http and no local files.
inline constexpr std::string_view kDefaultProtocolWhitelist = "https,tcp,tls,crypto";

inline constexpr std::string_view kHeadersOption = "-headers";
inline constexpr std::string_view kAuthorizationMarker = "Authorization";
inline constexpr std::string_view kRedactedAuthorization = "Authorization: Key ***REDACTED***";

// Positions whose element follows a "-headers" element and mentions
// "Authorization" (both tests case-sensitive), in increasing order.
std::vector<std::size_t> redacted_positions(const std::vector<std::string>& args);

// A copy of `args` with each of those elements replaced, whole, by
// kRedactedAuthorization.
std::vector<std::string> redact_args(const std::vector<std::string>& args);

// One argument quoted for a POSIX shell: unchanged when it consists only of
// ASCII letters, digits and _@%+=:,./- ; '' when empty; otherwise enclosed in
// single quotes with each inner single quote written as '"'"'.
std::string shell_quote(std::string_view arg);

// The quoted arguments joined by single blanks.
std::string shell_join(const std::vector<std::string>& args);

// The only form in which a child's command line is logged: the redacted copy,
// quoted and joined.
std::string command_line_log_form(const std::vector<std::string>& args);

// True when `text` holds a carriage return or a line feed: such a value would
// end the header line it is put in and start another one.
bool has_line_break(std::string_view text);

}  // namespace vantor_protocol::utils::ffmpeg
