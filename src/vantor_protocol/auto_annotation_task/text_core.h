// Texts of a task: the time of day in notices, URLs and child output as
// they may appear in a log, and checks of values that end up in headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantor_protocol::auto_annotation_task {

// H:MM, then :SS when seconds or nanos are set, then .fraction (nine digits,
// trailing zeros removed) when nanos are set. Numbers are written as they
// are, without range checks.
std::string format_time_of_day(std::uint32_t hours, std::uint32_t minutes, std::uint32_t seconds,
                               std::uint32_t nanos);

// A URL as it may be logged: user info (before an "@" of the authority)
// becomes "***", and a query or fragment becomes "?***" or "#***" (signed
// URLs carry their credentials there). Other URLs come back unchanged.
std::string redact_url(std::string_view url);

// `text` with every occurrence of `url` replaced by redact_url(url).
std::string redact_url_in_text(std::string_view text, std::string_view url);

// True when `text` holds an ASCII control character (below 0x20, or DEL):
// in a header value such a character ends the line or corrupts it.
bool has_control_characters(std::string_view text);

// The last lines of a child's diagnostic output. Feed it bytes as they come;
// it keeps the last `max_lines` lines (each cut to `max_line_bytes`), skips
// empty lines, repeated lines and lines that name no fault (this ffmpeg
// writes a range warning for every JPEG frame it encodes).
class LineTail {
 public:
  explicit LineTail(std::size_t max_lines = 8, std::size_t max_line_bytes = 400);
  void feed(std::string_view bytes);
  // Ends the current partial line, if any.
  void finish();
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  void push(std::string line);
  std::size_t max_lines_;
  std::size_t max_line_bytes_;
  std::string partial_;
  std::vector<std::string> lines_;
};

// One ffmpeg diagnostic line made readable: "[tls @ 0x55d0c2]" -> "[tls]".
std::string tidy_ffmpeg_line(std::string_view line);

// The last `max_lines` lines, tidied and joined with "; " (lines that tidy
// to nothing are left out).
std::string summarize_lines(const std::vector<std::string>& lines, std::size_t max_lines);

}  // namespace vantor_protocol::auto_annotation_task
