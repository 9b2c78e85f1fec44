/*
 * Tests the handling of settings: splitting an argument string into words, writing durations as
 * text and checking ranges. Durations are held in microseconds but shown in seconds, so the range
 * messages depend on the same short number form that the duration table checks. A range check
 * returns an empty optional when the value is accepted and the message otherwise.
 */
#include "vantor_protocol/auto_annotation_task/settings_core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantor_protocol::auto_annotation_task {
namespace {

using Words = std::vector<std::string>;

// A row with an error expects no words, even where complete words came before the fault, as in `a
// "b c`.
struct SplitCase {
  const char* name;
  std::string text;
  Words words;
  SplitError error;
};

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, FollowsShellRules) {
  const SplitCase& c = GetParam();
  SplitResult r = split_args(c.text);
  EXPECT_EQ(r.error, c.error);
  EXPECT_EQ(r.words, c.words);
}

// Inside double quotes a backslash escapes a quote or another backslash but stays in the text
// before `n`; inside single quotes it is always literal. Quoted and bare pieces that touch form
// one word, so `a'b'"c"d` gives `abcd`. A pair of quotes with nothing in it still makes an empty
// word, while blanks alone make none.
INSTANTIATE_TEST_SUITE_P(
    Table, Split,
    ::testing::Values(
        SplitCase{"empty", "", {}, SplitError::kNone},
        SplitCase{"blanks_only", " \t\r\n ", {}, SplitError::kNone},
        SplitCase{"two_words", "-loglevel warning", {"-loglevel", "warning"}, SplitError::kNone},
        SplitCase{"runs_of_blanks", "\t a \n\r  b  ", {"a", "b"}, SplitError::kNone},
        SplitCase{"double_quoted_blank", "-a b \"c d\"", {"-a", "b", "c d"}, SplitError::kNone},
        SplitCase{"single_quotes_literal", "'a\\\"b $x'", {"a\\\"b $x"}, SplitError::kNone},
        SplitCase{
            "escapes_in_double_quotes", "\"q\\\"x\\\\y\\n\"", {"q\"x\\y\\n"}, SplitError::kNone},
        SplitCase{"escape_outside", "a\\ b\\'c", {"a b'c"}, SplitError::kNone},
        SplitCase{"escaped_newline_outside", "a\\\nb", {"a\nb"}, SplitError::kNone},
        SplitCase{"touching_pieces", "a'b'\"c\"d", {"abcd"}, SplitError::kNone},
        SplitCase{"empty_quotes", "'' \"\" x\"\"", {"", "", "x"}, SplitError::kNone},
        SplitCase{"hash_is_ordinary", "a#b #c", {"a#b", "#c"}, SplitError::kNone},
        SplitCase{"utf8",
                  "\xc3\xa9t\xc3\xa9 'caf\xc3\xa9 x'",
                  {"\xc3\xa9t\xc3\xa9", "caf\xc3\xa9 x"},
                  SplitError::kNone},
        SplitCase{"unclosed_double", "a \"b c", {}, SplitError::kNoClosingQuotation},
        SplitCase{"unclosed_single", "'", {}, SplitError::kNoClosingQuotation},
        SplitCase{"trailing_backslash", "a b\\", {}, SplitError::kNoEscapedCharacter},
        SplitCase{"trailing_backslash_in_quotes", "\"a\\", {}, SplitError::kNoEscapedCharacter}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SplitErrorText, MatchesTheHostSplitter) {
  EXPECT_STREQ(split_error_text(SplitError::kNoClosingQuotation), "No closing quotation");
  EXPECT_STREQ(split_error_text(SplitError::kNoEscapedCharacter), "No escaped character");
}

struct SecondsCase {
  std::int64_t micros;
  const char* text;
};

class Seconds : public ::testing::TestWithParam<SecondsCase> {};

TEST_P(Seconds, ShortestForm) { EXPECT_EQ(seconds_text(GetParam().micros), GetParam().text); }

// Trailing zeros of the fraction are dropped, and the point too when nothing follows it: 250000
// gives "0.25" and 30000000 gives "30". The smallest 64-bit value is included because its
// magnitude has no positive 64-bit counterpart, so simply negating it would overflow.
INSTANTIATE_TEST_SUITE_P(Table, Seconds,
                         ::testing::Values(SecondsCase{0, "0"}, SecondsCase{30000000, "30"},
                                           SecondsCase{250000, "0.25"},
                                           SecondsCase{-1500000, "-1.5"},
                                           SecondsCase{1000001, "1.000001"},
                                           SecondsCase{INT64_MIN, "-9223372036854.775808"}));

// The limits differ in whether the bound itself passes: "at least 1" accepts 1 and "not negative"
// accepts 0, but a positive duration refuses 0. The skip delay must be strictly lower, so 29999999
// passes against 30000000 and an equal value does not. One microsecond below zero is shown as
// -0.000001, without an exponent.
TEST(Ranges, MessagesNameTheVariable) {
  EXPECT_FALSE(check_at_least("V", 1, 1));
  EXPECT_EQ(*check_at_least("VANTOR_X", 0, 1), "VANTOR_X must be at least 1, got 0");
  EXPECT_FALSE(check_positive_duration("V", 1));
  EXPECT_EQ(*check_positive_duration("VANTOR_Y", 0),
            "VANTOR_Y must be greater than 0 seconds, got 0");
  EXPECT_EQ(*check_positive_duration("VANTOR_Y", -500000),
            "VANTOR_Y must be greater than 0 seconds, got -0.5");
  EXPECT_FALSE(check_non_negative_duration("V", 0));
  EXPECT_EQ(*check_non_negative_duration("VANTOR_Z", -1),
            "VANTOR_Z must not be negative, got -0.000001");
  EXPECT_FALSE(check_skip_below_stop("S", 29999999, "T", 30000000));
  EXPECT_EQ(*check_skip_below_stop("SKIP", 30000000, "STOP", 30000000),
            "SKIP (30) must be below STOP (30)");
}

}  // namespace
}  // namespace vantor_protocol::auto_annotation_task
