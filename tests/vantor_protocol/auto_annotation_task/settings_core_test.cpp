/*
 * Checks the splitting of an argument string into words and the wording of messages that refuse a
 * setting. Each table row goes through split_args, and both the words and the error must match.
 * The error texts and the refusal messages are compared in full, so a change of wording has to be
 * made here too.
 */
#include "vantor_protocol/auto_annotation_task/settings_core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantor_protocol::auto_annotation_task {
namespace {

using Words = std::vector<std::string>;

// The name becomes part of the test's name, so it must be unique in the table and use only
// letters, digits and underscores.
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
  // A failed split returns no words at all, not even those completed before the error: the
  // unclosed quote in a "b c also discards a.
  EXPECT_EQ(r.words, c.words);
}

// The literals are escaped once for C++. Inside double quotes a backslash escapes a quote or
// another backslash but stays in front of n, so the text "q\"x\\y\n" becomes q"x\y\n. Inside
// single quotes it is an ordinary character. Outside quotes it keeps the next character, even a
// newline, which a shell would drop. Quoted and bare pieces that touch form one word, and empty
// quotes alone still make an empty word.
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

// These are the texts of the ValueErrors that Python's shlex raises for the same mistakes.
TEST(SplitErrorText, MatchesTheHostSplitter) {
  EXPECT_STREQ(split_error_text(SplitError::kNoClosingQuotation), "No closing quotation");
  EXPECT_STREQ(split_error_text(SplitError::kNoEscapedCharacter), "No escaped character");
}

TEST(Refusals, MessagesNameTheVariableAndItsValue) {
  EXPECT_EQ(at_least_message("VANTOR_X", 1, "0"), "VANTOR_X must be at least 1, got 0");
  // The value is passed as text, so a number too large for 64 bits is still shown digit for digit.
  EXPECT_EQ(at_least_message("VANTOR_X", 1, "-99999999999999999999"),
            "VANTOR_X must be at least 1, got -99999999999999999999");
  // The value is quoted and shown as it was written, with its leading blank and exponent, not as
  // -0.5.
  EXPECT_EQ(non_positive_period_message("VANTOR_Y", " -5e-1"),
            "VANTOR_Y must be at least 0.000001 seconds (a period of 0 repeats without a pause), "
            "got ' -5e-1'");
}

}  // namespace
}  // namespace vantor_protocol::auto_annotation_task
