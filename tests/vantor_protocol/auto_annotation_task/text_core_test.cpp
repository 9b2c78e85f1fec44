/*
 * Tests text helpers for times of day, URLs, control characters and ffmpeg messages. Redaction is
 * checked on a lone URL and inside free text, where each occurrence of the given URL must be
 * replaced by its redacted form. LineTail is fed in pieces and keeps a bounded number of shortened
 * lines; its unfinished last line is counted only after finish. The summary helper then tidies
 * such lines and joins the last ones.
 */
#include "vantor_protocol/auto_annotation_task/text_core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantor_protocol::auto_annotation_task {
namespace {

struct TodCase {
  std::uint32_t h, m, s, nanos;
  const char* text;
};

class TimeOfDayText : public ::testing::TestWithParam<TodCase> {};

TEST_P(TimeOfDayText, Table) {
  const TodCase& c = GetParam();
  EXPECT_EQ(format_time_of_day(c.h, c.m, c.s, c.nanos), c.text);
}

// Seconds are left out only when both they and the nanoseconds are zero, so half a second past
// 8:30 is "8:30:00.5". The fraction loses its trailing zeros but keeps its leading ones: 1
// nanosecond gives ".000000001". Values out of range are written as given, as in "25:61:99".
INSTANTIATE_TEST_SUITE_P(
    Table, TimeOfDayText,
    ::testing::Values(TodCase{8, 0, 0, 0, "8:00"}, TodCase{8, 30, 15, 0, "8:30:15"},
                      TodCase{8, 30, 0, 500000000, "8:30:00.5"},
                      TodCase{0, 5, 0, 1, "0:05:00.000000001"}, TodCase{7, 5, 0, 0, "7:05"},
                      TodCase{7, 5, 9, 0, "7:05:09"}, TodCase{7, 5, 0, 120000000, "7:05:00.12"},
                      TodCase{13, 0, 0, 250000000, "13:00:00.25"},
                      TodCase{25, 61, 99, 0, "25:61:99"},
                      TodCase{0, 0, 0, 999999999, "0:00:00.999999999"}));

struct UrlCase {
  const char* url;
  const char* shown;
};

class UrlRedaction : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlRedaction, HidesUserInfoQueryAndFragment) {
  EXPECT_EQ(redact_url(GetParam().url), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlRedaction,
    ::testing::Values(UrlCase{"https://h/v.mp4", "https://h/v.mp4"},
                      UrlCase{"https://h:8443/a/b.mp4?sig=abc&exp=1", "https://h:8443/a/b.mp4?***"},
                      UrlCase{"https://user:pw@h/v.mp4", "https://***@h/v.mp4"},
                      UrlCase{"https://u:p@w@h?q#f", "https://***@h?***"},
                      UrlCase{"https://h/v#token=x", "https://h/v#***"},
                      UrlCase{"https://h/path@x/v.mp4", "https://h/path@x/v.mp4"},
                      UrlCase{"tcp://127.0.0.1:9000", "tcp://127.0.0.1:9000"},
                      UrlCase{"rtmp://key@h/live?x", "rtmp://***@h/live?***"}, UrlCase{"", ""},
                      UrlCase{"no-scheme?x=1", "no-scheme?***"}, UrlCase{"https://", "https://"},
                      UrlCase{"v.mp4?next=https://u:p@h/x", "v.mp4?***"},
                      UrlCase{"a#b://c@d", "a#***"}, UrlCase{"1x://u@h/p", "1x://u@h/p"},
                      UrlCase{"HTTPS://u@H/p?q", "HTTPS://***@H/p?***"}));

TEST(UrlRedaction, InFreeText) {
  const std::string url = "https://u:p@h/v.mp4?sig=1";
  EXPECT_EQ(redact_url_in_text("[https] " + url + ": Input/output error; again " + url, url),
            "[https] https://***@h/v.mp4?***: Input/output error; again https://***@h/v.mp4?***");
  EXPECT_EQ(redact_url_in_text("nothing here", url), "nothing here");
  EXPECT_EQ(redact_url_in_text("plain https://h/v", "https://h/v"), "plain https://h/v");
  // An empty URL would match at every position, so the text must come back unchanged.
  EXPECT_EQ(redact_url_in_text("x", ""), "x");
}

TEST(ControlCharacters, Table) {
  EXPECT_FALSE(has_control_characters("abc-DEF_123 +/=\xc3\xa9"));
  EXPECT_FALSE(has_control_characters(""));
  for (const std::string& bad :
       std::vector<std::string>{"a\rb", "a\nb", std::string("a\0b", 3), "tab\there", "del\x7f"}) {
    EXPECT_TRUE(has_control_characters(bad)) << bad;
  }
}

TEST(LineTail, KeepsTheLastLinesWithoutNoiseOrRepeats) {
  // Keeps at most 3 lines of at most 10 characters. The swscaler line, the repeat notice, the
  // blank line and the second "two" are dropped, "thr" and "ee" join across two feeds, and "one"
  // is pushed out by the fourth kept line.
  LineTail tail(3, 10);
  tail.feed("one\n[swscaler @ 0x1] deprecated pixel format used, make sure\r\ntwo\ntwo\n");
  tail.feed("thr");
  tail.feed("ee\n    Last message repeated 4 times\n\nfour-is-a-long-line\nfive");
  EXPECT_EQ(tail.lines(), (std::vector<std::string>{"two", "three", "four-is-a-"}));
  // Finishing turns the pending "five" into a line, which pushes out "two". A second call has
  // nothing pending and changes nothing.
  tail.finish();
  EXPECT_EQ(tail.lines(), (std::vector<std::string>{"three", "four-is-a-", "five"}));
  tail.finish();
  EXPECT_EQ(tail.lines().size(), 3u);
}

TEST(FfmpegLines, TidiedAndSummarized) {
  EXPECT_EQ(tidy_ffmpeg_line("[tls @ 0x55c89efa9e40] Peer certificate failed verification"),
            "[tls] Peer certificate failed verification");
  // The address goes only when hex digits follow "0x", so " @ 0xq" stays.
  EXPECT_EQ(tidy_ffmpeg_line("[a @ 0x1] [b @ 0xff] x @ 0xq"), "[a] [b] x @ 0xq");
  EXPECT_EQ(summarize_lines({"a", "[b @ 0x1] c", "d"}, 2), "[b] c; d");
  EXPECT_EQ(summarize_lines({}, 2), "");
  // A line that is empty once its address is removed is left out, so no empty piece appears
  // between the separators.
  EXPECT_EQ(summarize_lines({"a", " @ 0x53c", "b"}, 3), "a; b");
}

}  // namespace
}  // namespace vantor_protocol::auto_annotation_task
