/*
 * Checks how numbers and JSON reports of video streams are read so that the results agree with
 * Python's int() and json.loads. The tests build up in layers: exact integers first, then the
 * conversion of single JSON values to them, then read_report, which uses such numbers to pick a
 * stream. A reading is an ordered list of steps plus an optional error, so most report tests
 * shrink the steps to a string of letters through kinds() and compare that. The tests share no
 * state and may run in any order.
 */
#include "vantor_protocol/utils/video_metadata_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vantor_protocol::utils::video_metadata {
namespace {

TEST(BigInt, ExactAtAnySize) {
  EXPECT_EQ(BigInt::from_decimal("000123456789012345678901234567890", false).decimal(),
            "123456789012345678901234567890");
  EXPECT_EQ(BigInt::from_decimal("0", true).decimal(), "0");  // no negative zero
  // The magnitude 9223372036854775808 does not fit in an int64, so negating the input before
  // widening it would overflow.
  EXPECT_EQ(BigInt::from_int64(std::numeric_limits<std::int64_t>::min()).decimal(),
            "-9223372036854775808");
  // int() of a double: cut toward zero, every digit of the double's value.
  EXPECT_EQ(BigInt::from_double(std::ldexp(1.0, 70)).decimal(), "1180591620717411303424");
  EXPECT_EQ(BigInt::from_double(-1e20).decimal(), "-100000000000000000000");
  EXPECT_EQ(BigInt::from_double(-720.9).decimal(), "-720");
  EXPECT_EQ(BigInt::from_double(1e308).decimal().size(), 309u);
  // The product is 999999999999000000000 + 999999999999, so carries must run through to a new
  // leading digit.
  EXPECT_EQ(
      (BigInt::from_decimal("999999999999", false) * BigInt::from_decimal("1000000001", false))
          .decimal(),
      "1000000000998999999999");
  EXPECT_EQ((BigInt::from_int64(-3) * BigInt::from_int64(7)).decimal(), "-21");
  EXPECT_TRUE(BigInt::from_int64(-5) < BigInt::from_int64(2));
  // Between two negatives the order of the magnitudes turns round: 5 is above 2, yet -5 is below
  // -2.
  EXPECT_TRUE(BigInt::from_int64(-5) < BigInt::from_int64(-2));
  // Eleven digits against twelve: comparing the digits as text would put the 9 above the 1 and
  // fail here.
  EXPECT_TRUE(BigInt::from_decimal("99999999999", false) <
              BigInt::from_decimal("100000000000", false));
  EXPECT_FALSE(BigInt::from_int64(4) < BigInt::from_int64(4));
  EXPECT_TRUE(BigInt::from_int64(4) == BigInt::from_decimal("4", false));
  EXPECT_FALSE(BigInt().positive());
  EXPECT_FALSE(BigInt::from_int64(-1).positive());
}

// A text that does not parse fails the test but still yields a default value, so the remaining
// cases of a loop run.
json::Value value_of(const std::string& document) {
  json::ParseResult r = json::parse(document);
  EXPECT_TRUE(r.value) << document;
  return r.value ? *r.value : json::Value{};
}

struct IntCase {
  const char* json;
  const char* expected;  // nullptr: int() raises
};

// Python's int() of what json.loads makes of the value.
TEST(ToInt, AsPythonsInt) {
  // Bare numbers and quoted ones follow different rules: 42.9 is cut to 42, while the text "720.0"
  // is refused. An underscore is accepted only between two digits.
  const IntCase cases[] = {
      {"42", "42"},
      {"-7", "-7"},
      {"42.9", "42"},
      {"-3.7", "-3"},
      {"1e20", "100000000000000000000"},
      {"NaN", nullptr},
      {"Infinity", nullptr},
      {"true", "1"},
      {"false", "0"},
      {"null", nullptr},
      {"[1]", nullptr},
      {"{}", nullptr},
      {R"(" 42 ")", "42"},
      {R"("+7")", "7"},
      {R"("1_000")", "1000"},
      {R"("007")", "7"},
      {R"("\u3000 12 \u2028")", "12"},
      {R"("\u000b5\u00a0")", "5"},
      {R"("720.0")", nullptr},
      {R"("")", nullptr},
      {R"("1__0")", nullptr},
      {R"("_1")", nullptr},
      {R"("1_")", nullptr},
      {R"("- 5")", nullptr},
      {R"("0x10")", nullptr},
      {R"("\u001c5")", nullptr},
      {R"("\u0663")", nullptr},  // digits of other scripts: refused here
      {R"("12\u0000")", nullptr},
  };
  for (const IntCase& c : cases) {
    // The second argument limits the digits of a text; 4300 is Python's own default limit.
    const std::optional<BigInt> got = to_int(value_of(c.json), 4300);
    if (c.expected == nullptr) {
      EXPECT_FALSE(got) << c.json;
    } else {
      ASSERT_TRUE(got) << c.json;
      EXPECT_EQ(got->decimal(), c.expected) << c.json;
    }
  }
  // Eleven digits are one too many for a limit of 10, and a limit of 0 means no limit.
  EXPECT_FALSE(to_int(value_of("\"" + std::string(11, '1') + "\""), 10));
  EXPECT_TRUE(to_int(value_of("\"" + std::string(11, '1') + "\""), 0));
}

std::string kinds(const Reading& r) {
  std::string out;
  // The letter is picked by the numeric value of the step's kind, so this string must keep the
  // order of that enum; reordering or adding kinds means changing it too.
  for (const Step& s : r.steps) out += "WIwhFD"[static_cast<int>(s.kind)];
  return out;
}

TEST(ReadReport, StepsInTheOrderOfTheReading) {
  // The areas decide: 640 * 480 = 307200 is taken, 320 * 240 = 76800 is smaller and leaves no
  // step, 1280 * 720 = 921600 replaces the first choice.
  const Reading r = read_report(
      R"({"streams": [{"index": 1, "width": 0, "height": 1080}, {"index": 2, "width": "640", "height": 480},)"
      R"( {"index": 3, "width": 320, "height": 240}, {"index": 4, "width": 1280.5, "height": 720}],)"
      R"( "format": {"format_name": "mov", "duration": "12.5"}})");
  ASSERT_FALSE(r.parse_error);
  ASSERT_FALSE(r.error);
  // A warning for the first stream; the second and the fourth are taken.
  EXPECT_EQ(kinds(r), "WIwhIwhFD");
  // A warning step carries both sizes as they stood in the report, width in value and height in
  // second.
  EXPECT_EQ(r.steps[0].value->text, "0");
  EXPECT_EQ(r.steps[0].second->text, "1080");
  EXPECT_EQ(r.steps[1].value->text, "2");
  // Sizes are already converted here: the text "640" and the number 1280.5 both arrive as whole
  // numbers.
  EXPECT_EQ(r.steps[2].number.decimal(), "640");
  EXPECT_EQ(r.steps[5].number.decimal(), "1280");
  EXPECT_EQ(r.steps[7].value->text, "mov");
  EXPECT_EQ(r.steps[8].value->text, "12.5");
}

TEST(ReadReport, DefaultsOfMissingMembers) {
  const Reading dash =
      read_report(R"({"streams": [{"width": 2, "height": 2}], "format": {"format_name": "dash"}})");
  EXPECT_EQ(kinds(dash), "IwhFD");
  EXPECT_EQ(dash.steps[0].value->kind, json::Value::Kind::kInt);
  EXPECT_EQ(dash.steps[0].value->text, "0");
  // With a format named but no duration the reading gives "N/A"; in the report below, which lacks
  // the format altogether, both are empty text.
  EXPECT_EQ(dash.steps[4].value->text, "N/A");
  const Reading plain = read_report("{}");
  EXPECT_EQ(kinds(plain), "FD");
  EXPECT_EQ(plain.steps[0].value->kind, json::Value::Kind::kString);
  EXPECT_EQ(plain.steps[0].value->text, "");
  EXPECT_EQ(plain.steps[1].value->text, "");
  // Equal areas: the first stays.
  const Reading equal = read_report(
      R"({"streams": [{"index": 5, "width": 4, "height": 9}, {"index": 6, "width": 6, "height": 6}]})");
  // 4 * 9 and 6 * 6 are both 36, so a later stream must be strictly larger to add its own Iwh.
  EXPECT_EQ(kinds(equal), "IwhFD");
  EXPECT_EQ(equal.steps[0].value->text, "5");
}

struct ErrorCase {
  const char* document;
  // The letters kinds() gives for what was read before the error; those steps are kept, not
  // dropped.
  const char* steps;
  ReportError::Kind kind;
  const char* message;
};

TEST(ReadReport, MalformedReportsEndWithPythonsErrors) {
  using K = ReportError::Kind;
  // Text and objects can be iterated in Python, giving characters and keys, so they fail only at
  // the first element, as a 'str' without 'get', whereas 5 and null fail at the iteration itself.
  const ErrorCase cases[] = {
      {"[]", "", K::kAttribute, "'list' object has no attribute 'get'"},
      {"null", "", K::kAttribute, "'NoneType' object has no attribute 'get'"},
      {R"({"streams": 5})", "", K::kType, "'int' object is not iterable"},
      {R"({"streams": null})", "", K::kType, "'NoneType' object is not iterable"},
      {R"({"streams": "ab"})", "", K::kAttribute, "'str' object has no attribute 'get'"},
      {R"({"streams": {"a": 1}})", "", K::kAttribute, "'str' object has no attribute 'get'"},
      {R"({"streams": [{"width": 1, "height": 1}, [2]]})", "Iwh", K::kAttribute,
       "'list' object has no attribute 'get'"},
      {R"({"format": 1.5})", "", K::kAttribute, "'float' object has no attribute 'get'"},
  };
  for (const ErrorCase& c : cases) {
    const Reading r = read_report(c.document);
    ASSERT_TRUE(r.error) << c.document;
    EXPECT_EQ(kinds(r), c.steps) << c.document;
    EXPECT_EQ(r.error->kind, c.kind) << c.document;
    EXPECT_EQ(r.error->message, c.message) << c.document;
  }
  // An empty text or object of streams holds none.
  EXPECT_EQ(kinds(read_report(R"({"streams": ""})")), "FD");
  EXPECT_EQ(kinds(read_report(R"({"streams": {}})")), "FD");
  // Text that is not JSON is reported in parse_error and yields no steps, apart from the errors
  // above, which concern valid JSON of the wrong shape.
  const Reading bad = read_report("{\"streams\": [}");
  ASSERT_TRUE(bad.parse_error);
  EXPECT_EQ(bad.parse_error->message, "Expecting value");
  EXPECT_TRUE(bad.steps.empty());
}

}  // namespace
}  // namespace vantor_protocol::utils::video_metadata
