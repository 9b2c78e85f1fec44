/*
 * Formats times of day, hides secrets in URLs, and condenses ffmpeg's diagnostics into a short
 * reason. Diagnostic bytes go into a LineTail in pieces of any size; it joins them into lines,
 * drops noise and direct repeats, and keeps the last few. The unfinished last line counts only
 * after finish(). Summarizing then strips memory addresses and joins the lines with semicolons.
 * Redaction of a URL inside a longer text relies on finding that URL in it byte for byte.
 */
#include "vantor_protocol/auto_annotation_task/text_core.h"

#include <array>
#include <cctype>

namespace vantor_protocol::auto_annotation_task {

namespace {

std::string two_digits(std::uint32_t v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// Lines that this ffmpeg writes during a healthy transcode.
constexpr std::array<std::string_view, 2> kNoise = {
    "deprecated pixel format used",
    "Last message repeated",
};

// How much of one line is looked at for the noise markers.
constexpr std::size_t kMaxScannedLineBytes = 4096;

bool is_noise(std::string_view line) {
  for (std::string_view n : kNoise) {
    if (line.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// Hours are not padded, and zero parts at the end are left out: 9, 5, 0, 0 gives 9:05, and with
// 500000000 nanoseconds 9:05:00.5.
std::string format_time_of_day(std::uint32_t hours, std::uint32_t minutes, std::uint32_t seconds,
                               std::uint32_t nanos) {
  std::string text = std::to_string(hours) + ":" + two_digits(minutes);
  if (seconds != 0 || nanos != 0) text += ":" + two_digits(seconds);
  if (nanos != 0) {
    std::string digits = std::to_string(nanos);
    // The guard keeps the unsigned subtraction from wrapping when nanos has ten digits.
    if (digits.size() < 9) digits.insert(0, 9 - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text;
}

// The length of a leading "scheme://", or 0 when the URL does not start with
// one (a "://" further on belongs to a path or a query).
std::size_t scheme_prefix(std::string_view url) {
  std::size_t i = 0;
  if (i < url.size() && std::isalpha(static_cast<unsigned char>(url[i]))) {
    while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                              url[i] == '-' || url[i] == '.')) {
      ++i;
    }
  }
  return i > 0 && url.substr(i, 3) == "://" ? i + 3 : 0;
}

std::string redact_url(std::string_view url) {
  std::string out;
  std::string_view rest = url;
  const std::size_t prefix = scheme_prefix(url);
  if (prefix > 0) {
    const std::size_t scheme_end = prefix - 3;
    const std::size_t authority_begin = scheme_end + 3;
    std::size_t authority_end = url.find_first_of("/?#", authority_begin);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    std::string_view authority = url.substr(authority_begin, authority_end - authority_begin);
    // The last @ ends the credentials, so a password that itself holds an @ is hidden whole.
    const std::size_t at = authority.rfind('@');
    out.append(url.substr(0, authority_begin));
    if (at != std::string_view::npos) {
      out += "***";
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    rest = url.substr(authority_end);
  }
  const std::size_t secret = rest.find_first_of("?#");
  out.append(rest.substr(0, secret));
  if (secret != std::string_view::npos) {
    out += rest[secret];
    out += "***";
  }
  return out;
}

std::string redact_url_in_text(std::string_view text, std::string_view url) {
  // An empty URL would match at every position without moving forward, and the loop below would
  // not end.
  if (url.empty()) return std::string(text);
  const std::string shown = redact_url(url);
  if (shown == url) return std::string(text);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(url); at != std::string_view::npos; at = text.find(url, from)) {
    out.append(text.substr(from, at - from));
    out += shown;
    from = at + url.size();
  }
  out.append(text.substr(from));
  return out;
}

bool has_control_characters(std::string_view text) {
  for (char c : text) {
    // Where char is signed, bytes of multi-byte UTF-8 characters are negative and would pass for
    // control characters.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

// At least one line is kept: with a limit of zero, push() would erase from an empty vector.
LineTail::LineTail(std::size_t max_lines, std::size_t max_line_bytes)
    : max_lines_(max_lines == 0 ? 1 : max_lines), max_line_bytes_(max_line_bytes) {}

void LineTail::feed(std::string_view bytes) {
  for (char c : bytes) {
    // A carriage return ends a line too, so \r\n pushes a second, empty line, which push() drops.
    if (c == '\n' || c == '\r') {
      push(std::move(partial_));
      partial_.clear();
    } else if (partial_.size() < kMaxScannedLineBytes) {
      partial_ += c;
    }
  }
}

void LineTail::finish() {
  push(std::move(partial_));
  partial_.clear();
}

void LineTail::push(std::string line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  // Noise is looked for before the line is cut, so a marker beyond max_line_bytes_ still counts.
  if (line.empty() || is_noise(line)) return;
  if (line.size() > max_line_bytes_) line.resize(max_line_bytes_);
  // Only a repeat of the newest kept line is dropped; A, B, A stays three lines.
  if (!lines_.empty() && lines_.back() == line) return;
  if (lines_.size() == max_lines_) lines_.erase(lines_.begin());
  lines_.push_back(std::move(line));
}

std::string tidy_ffmpeg_line(std::string_view line) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = line.find(" @ 0x"); at != std::string_view::npos;
       at = line.find(" @ 0x", from)) {
    // Skips the five characters of the marker to reach the hex digits: "[h264 @ 0x55d0] error"
    // becomes "[h264] error".
    std::size_t end = at + 5;
    while (end < line.size() && std::isxdigit(static_cast<unsigned char>(line[end]))) ++end;
    if (end == at + 5) {  // not an address: keep it
      out.append(line.substr(from, end - from));
    } else {
      out.append(line.substr(from, at - from));
    }
    from = end;
  }
  out.append(line.substr(from));
  return out;
}

std::string summarize_lines(const std::vector<std::string>& lines, std::size_t max_lines) {
  // Starts at the newest max_lines entries; comparing first keeps the unsigned difference from
  // wrapping on a short list.
  const std::size_t first = lines.size() > max_lines ? lines.size() - max_lines : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    const std::string line = tidy_ffmpeg_line(lines[i]);
    if (line.empty()) continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

}  // namespace vantor_protocol::auto_annotation_task
