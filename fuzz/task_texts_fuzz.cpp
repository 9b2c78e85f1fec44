// Texts of a task: a URL as it may be logged keeps no user info, query or
// fragment and is the same when redacted again; a text with the URL in it
// keeps none of the URL's hidden parts; the last lines of a child's output
// stay within their bounds, skip noise, blanks and repeats; the time of day
// reads back as the numbers it was made from.
//
// Input: the first byte picks the property; the rest is split into a URL and
// a text at the first NUL byte, or read as output bytes or numbers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "vantor_protocol/auto_annotation_task/text_core.h"

namespace at = vantor_protocol::auto_annotation_task;

namespace {

void urls(std::string_view bytes) {
  const std::size_t nul = bytes.find('\0');
  const std::string_view url = bytes.substr(0, nul);
  const std::string shown = at::redact_url(url);
  FUZZ_CHECK(at::redact_url(shown) == shown);
  const std::size_t secret = shown.find_first_of("?#");
  if (secret != std::string::npos) FUZZ_CHECK(shown.substr(secret + 1) == "***");
  if (url.find_first_of("?#") == std::string_view::npos &&
      url.find('@') == std::string_view::npos) {
    FUZZ_CHECK(shown == url);
  }
  if (nul == std::string_view::npos) return;
  const std::string_view text = bytes.substr(nul + 1);
  const std::string redacted = at::redact_url_in_text(text, url);
  // The URL is left nowhere whole, when its shown form does not itself hold
  // it (a URL ending in "?") and no mask can join the text after it into it.
  if (shown.find(url) == std::string::npos && url.find('*') == std::string_view::npos) {
    FUZZ_CHECK(redacted.find(url) == std::string::npos);
  }
}

void tails(FuzzedDataProvider& in) {
  const auto max_lines = in.ConsumeIntegralInRange<std::size_t>(1, 6);
  const auto max_bytes = in.ConsumeIntegralInRange<std::size_t>(1, 64);
  at::LineTail tail(max_lines, max_bytes);
  while (in.remaining_bytes() > 0) tail.feed(in.ConsumeRandomLengthString(200));
  tail.finish();
  const auto& lines = tail.lines();
  FUZZ_CHECK(lines.size() <= max_lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    FUZZ_CHECK(!lines[i].empty() && lines[i].size() <= max_bytes);
    FUZZ_CHECK(lines[i].find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(i == 0 || lines[i] != lines[i - 1]);
  }
  const std::string summary = at::summarize_lines(lines, 3);
  FUZZ_CHECK(summary.empty() || !lines.empty());
}

void time_of_day(FuzzedDataProvider& in) {
  const auto h = in.ConsumeIntegral<std::uint32_t>();
  const auto m = in.ConsumeIntegral<std::uint32_t>();
  const auto s = in.ConsumeIntegral<std::uint32_t>();
  const auto n = in.ConsumeIntegral<std::uint32_t>();
  const std::string text = at::format_time_of_day(h, m, s, n);
  const std::size_t colon = text.find(':');
  FUZZ_CHECK(text.substr(0, colon) == std::to_string(h));
  FUZZ_CHECK((text.find(':', colon + 1) != std::string::npos) == (s != 0 || n != 0));
  FUZZ_CHECK((text.find('.') != std::string::npos) == (n != 0));
  if (n != 0) FUZZ_CHECK(text.back() != '0');
  FUZZ_CHECK(at::has_control_characters(text) == false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  FuzzedDataProvider in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      urls(rest);
      break;
    case 1:
      tails(in);
      break;
    default:
      time_of_day(in);
  }
  return 0;
}
