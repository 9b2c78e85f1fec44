/*
 * Tests how a command line is prepared for logging: authorization values that follow a headers
 * option are replaced, each argument is quoted for a POSIX shell, and the results are joined with
 * spaces. Redaction works on whole arguments and comes before quoting, so it sees the text in its
 * raw form. Two smaller tests cover the detection of line breaks and the default protocol list.
 */
#include "vantor_protocol/utils/ffmpeg_core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantor_protocol::utils::ffmpeg {
namespace {

using Args = std::vector<std::string>;

// Held as a std::string so that it can stand among the other arguments in the tables.
const std::string kRedacted(kRedactedAuthorization);

struct RedactCase {
  const char* name;
  Args args;
  Args expected;
};

class Redaction : public ::testing::TestWithParam<RedactCase> {};

TEST_P(Redaction, ReplacesOnlyAuthorizationValuesAfterHeaders) {
  const RedactCase& c = GetParam();
  // The caller's vector is the one used to start the process, so redaction has to return a changed
  // copy and leave its input alone.
  const Args original = c.args;
  EXPECT_EQ(redact_args(c.args), c.expected);
  EXPECT_EQ(c.args, original);
}

// The whole argument is replaced, not just the matching line, so in several_lines the X-Trace
// header disappears too. In headers_then_headers the first option is followed by another option
// without the marker, and the second one must still be examined. An option at the very end has no
// value and must not cause a read past the list.
INSTANTIATE_TEST_SUITE_P(
    Table, Redaction,
    ::testing::Values(
        RedactCase{"key",
                   {"ffprobe", "-headers", "Authorization: Key abc123", "-i", "u"},
                   {"ffprobe", "-headers", kRedacted, "-i", "u"}},
        RedactCase{"empty", {}, {}},
        RedactCase{"trailing_headers", {"ffmpeg", "-headers"}, {"ffmpeg", "-headers"}},
        RedactCase{"lower_case_header",
                   {"-headers", "authorization: Key k"},
                   {"-headers", "authorization: Key k"}},
        RedactCase{"capitalised_option",
                   {"-Headers", "Authorization: Key k"},
                   {"-Headers", "Authorization: Key k"}},
        RedactCase{"other_header", {"-headers", "Cookie: a=b"}, {"-headers", "Cookie: a=b"}},
        RedactCase{"several_lines",
                   {"-headers", "X-Trace: 1\r\nAuthorization: Bearer t\r\n"},
                   {"-headers", kRedacted}},
        RedactCase{
            "two_pairs",
            {"-headers", "Authorization: Key a", "-i", "x", "-headers", "Authorization: Key b"},
            {"-headers", kRedacted, "-i", "x", "-headers", kRedacted}},
        RedactCase{"marker_elsewhere",
                   {"-i", "https://h/Authorization?x", "-metadata", "Authorization: Key k"},
                   {"-i", "https://h/Authorization?x", "-metadata", "Authorization: Key k"}},
        RedactCase{"headers_then_headers",
                   {"-headers", "-headers", "Authorization: Key k"},
                   {"-headers", "-headers", kRedacted}}),
    [](const ::testing::TestParamInfo<RedactCase>& info) { return std::string(info.param.name); });

// Positions are indices of the values, not of the options: options at 0 and 2 give 1 and 3. The
// second list is empty because its marker comes before the option.
TEST(Redaction, PositionsFollowEachHeadersOption) {
  EXPECT_EQ(redacted_positions({"-headers", "Authorization: Key a", "-headers", "Authorization"}),
            (std::vector<std::size_t>{1, 3}));
  EXPECT_TRUE(redacted_positions({"Authorization", "-headers"}).empty());
}

struct QuoteCase {
  std::string arg;
  std::string quoted;
};

class Quoting : public ::testing::TestWithParam<QuoteCase> {};

// The quoted form has to be read back by a shell as exactly one argument with the same bytes.
TEST_P(Quoting, MatchesPosixShellQuoting) {
  EXPECT_EQ(shell_quote(GetParam().arg), GetParam().quoted);
}

// Arguments made only of letters, digits and _@%+=:,./- stay bare; others, the empty one included,
// get single quotes. A single quote cannot appear inside single quotes, so it closes them, adds
// itself in double quotes and reopens: it's becomes 'it'"'"'s'. Bytes outside ASCII count as
// special. The NUL row passes explicit lengths, 8 and 8 + 2 quotes, because a plain literal would
// end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, Quoting,
    ::testing::Values(QuoteCase{"", "''"}, QuoteCase{"ffprobe", "ffprobe"},
                      QuoteCase{"https,tcp,tls,crypto", "https,tcp,tls,crypto"},
                      QuoteCase{"stream=index,width,height:format=format_name,duration",
                                "stream=index,width,height:format=format_name,duration"},
                      QuoteCase{"_@%+=:,./-AZaz09", "_@%+=:,./-AZaz09"},
                      QuoteCase{"Authorization: Key ***REDACTED***",
                                "'Authorization: Key ***REDACTED***'"},
                      QuoteCase{"it's", "'it'\"'\"'s'"}, QuoteCase{"'", "''\"'\"''"},
                      QuoteCase{"a\"b", "'a\"b'"}, QuoteCase{"$HOME", "'$HOME'"},
                      QuoteCase{"a b", "'a b'"}, QuoteCase{"tab\there", "'tab\there'"},
                      QuoteCase{"line\nbreak", "'line\nbreak'"},
                      QuoteCase{"https://h/v.mp4?a=1&b=2", "'https://h/v.mp4?a=1&b=2'"},
                      QuoteCase{"*?[]{}~#!;|<>()\\`", "'*?[]{}~#!;|<>()\\`'"},
                      QuoteCase{"caf\xc3\xa9", "'caf\xc3\xa9'"},
                      QuoteCase{std::string("nul\0byte", 8), std::string("'nul\0byte'", 10)}),
    [](const ::testing::TestParamInfo<QuoteCase>& info) {
      // Test names may hold only letters, digits and underscores, which the arguments do not
      // respect, so the index is used.
      return "case" + std::to_string(info.index);
    });

TEST(CommandLine, LogFormRedactsThenQuotesAndJoins) {
  const Args cmd = {"ffprobe",
                    "-headers",
                    "Authorization: Key s3cr3t",
                    "-protocol_whitelist",
                    "https,tcp,tls,crypto",
                    "-i",
                    "https://h/a b.mp4"};
  // The replacement text contains spaces and asterisks, so it is quoted in turn, as is the address
  // with a space.
  const std::string form = command_line_log_form(cmd);
  EXPECT_EQ(form,
            "ffprobe -headers 'Authorization: Key ***REDACTED***' -protocol_whitelist "
            "https,tcp,tls,crypto -i 'https://h/a b.mp4'");
  EXPECT_EQ(form.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(shell_join({}), "");
  // Empty arguments stay visible as '', so their number can still be read from the log, while an
  // empty list gives an empty string.
  EXPECT_EQ(shell_join({"", ""}), "'' ''");
}

// A carriage return or a line feed alone is enough, at any position, since either could end a
// header line and begin another.
TEST(CommandLine, LineBreaksInHeaderValues) {
  EXPECT_FALSE(has_line_break("abc-123_XYZ"));
  EXPECT_TRUE(has_line_break("abc\r\nX-Injected: 1"));
  EXPECT_TRUE(has_line_break("abc\n"));
  EXPECT_TRUE(has_line_break("\rabc"));
}

// FFmpeg opens only protocols named in its whitelist, so adding http or file here would widen what
// an input can reach.
TEST(Whitelist, NamesNeitherPlainHttpNorFiles) {
  EXPECT_EQ(kDefaultProtocolWhitelist, "https,tcp,tls,crypto");
}

}  // namespace
}  // namespace vantor_protocol::utils::ffmpeg
