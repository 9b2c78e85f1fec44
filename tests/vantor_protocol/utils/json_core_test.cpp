/*
 * Checks a JSON reader that follows Python's json module, including what that module accepts
 * beyond the standard and the wording and positions of its errors. A parse yields either a value
 * tree or an error, and the tests walk the tree by key or index. Limits on nesting depth and
 * integer digits are passed in with the document. The last test covers choosing an encoding from
 * raw bytes, before any parsing.
 */
#include "vantor_protocol/utils/json_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace vantor_protocol::utils::json {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed parse
// the caller gets a default Value, so tests that index into items or members check the kind or
// size with ASSERT first.
Value parsed(std::string_view document, const Limits& limits = {}) {
  ParseResult r = parse(document, limits);
  EXPECT_FALSE(r.error) << document << ": " << (r.error ? r.error->message : "");
  return r.value ? *r.value : Value{};
}

TEST(Parse, ValuesAsPythonsJsonGivesThem) {
  const Value v = parsed(
      R"( {"n": null, "t": true, "f": false, "i": -12, "big": 123456789012345678901234567890,)"
      R"( "x": 2.5e1, "s": "a\"\\\/\b\f\n\r\t\u00e9", "a": [1, [], {}], "o": {"k": "v"}} )");
  ASSERT_EQ(v.kind, Value::Kind::kObject);
  EXPECT_EQ(v.find("n")->kind, Value::Kind::kNull);
  EXPECT_TRUE(v.find("t")->boolean);
  EXPECT_EQ(v.find("f")->kind, Value::Kind::kBool);
  EXPECT_FALSE(v.find("f")->boolean);
  // Integers are compared as text and other numbers as doubles, because the parser keeps an
  // integer's literal instead of converting it.
  EXPECT_EQ(v.find("i")->text, "-12");
  // An integer keeps every digit.
  EXPECT_EQ(v.find("big")->text, "123456789012345678901234567890");
  EXPECT_EQ(v.find("x")->number, 25.0);
  EXPECT_EQ(v.find("s")->text, "a\"\\/\b\f\n\r\t\xC3\xA9");
  ASSERT_EQ(v.find("a")->items.size(), 3u);
  EXPECT_EQ(v.find("a")->items[1].kind, Value::Kind::kArray);
  EXPECT_EQ(v.find("o")->find("k")->text, "v");
  EXPECT_EQ(v.find("missing"), nullptr);
  // Looking up a key in something that is not an object gives null as well, just like a missing
  // key.
  EXPECT_EQ(v.find("s")->find("anything"), nullptr);
}

TEST(Parse, NumbersBeyondStrictJson) {
  const Value v = parsed(
      "[NaN, Infinity, -Infinity, 1e400, -1e400, 1e-400, -1e-400, "
      "0.0001e-400, 1.5E+2, -0, 0e999999999999999999999]");
  ASSERT_EQ(v.items.size(), 11u);
  // NaN is unequal even to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(v.items[0].number));
  EXPECT_EQ(v.items[1].number, INFINITY);
  EXPECT_EQ(v.items[2].number, -INFINITY);
  // Beyond the doubles, as float() takes them: infinities and zeros.
  EXPECT_EQ(v.items[3].number, INFINITY);
  EXPECT_EQ(v.items[4].number, -INFINITY);
  EXPECT_EQ(v.items[5].number, 0.0);
  // 0.0 and -0.0 compare equal, so only the sign bit shows that an underflowing number keeps the
  // sign of its literal.
  EXPECT_FALSE(std::signbit(v.items[5].number));
  EXPECT_TRUE(std::signbit(v.items[6].number));
  EXPECT_EQ(v.items[7].number, 0.0);
  EXPECT_EQ(v.items[8].number, 150.0);
  EXPECT_EQ(v.items[9].kind, Value::Kind::kInt);
  EXPECT_EQ(v.items[9].text, "-0");
  // A zero mantissa must win over the exponent, which is itself too large for a 64-bit integer;
  // judging by the exponent alone would give infinity.
  EXPECT_EQ(v.items[10].number, 0.0);
}

TEST(Parse, ARepeatedKeyKeepsItsPlaceAndItsLastValue) {
  const Value v = parsed(R"({"a": 1, "b": 2, "a": 3})");
  ASSERT_EQ(v.members.size(), 2u);
  EXPECT_EQ(v.members[0].key, "a");
  EXPECT_EQ(v.members[0].value.text, "3");
  EXPECT_EQ(v.members[1].key, "b");
}

TEST(Parse, SurrogateEscapes) {
  // A lone surrogate stays one (three bytes, as "surrogatepass" writes it);
  // a high and a low escape in a row join; a high one followed by anything
  // else stays alone.
  const Value v =
      parsed(R"(["\ud800", "\ud83d\ude00", "\udc00\ud800x", "\ud800\u0041", "\uDBFF\uDFFF"])");
  ASSERT_EQ(v.items.size(), 5u);
  EXPECT_EQ(v.items[0].text, "\xED\xA0\x80");
  // The pair joins as 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, written as four UTF-8 bytes.
  EXPECT_EQ(v.items[1].text, "\xF0\x9F\x98\x80");
  // Low before high is not a pair, so both stay as three bytes each.
  EXPECT_EQ(v.items[2].text, "\xED\xB0\x80\xED\xA0\x80x");
  // The literal is split because a hex escape takes in every hex digit that follows, and the A
  // would be read as part of \x80.
  EXPECT_EQ(v.items[3].text,
            "\xED\xA0\x80"
            "A");
  EXPECT_EQ(v.items[4].text, "\xF4\x8F\xBF\xBF");
}

struct ErrorCase {
  const char* document;
  const char* message;
  std::size_t position;
};

// Texts and positions as json.JSONDecodeError gives them (Python 3.13).
TEST(Parse, ErrorsInJsonsWords) {
  const ErrorCase cases[] = {
      {"", "Expecting value", 0},
      {"  ", "Expecting value", 2},
      {"{", "Expecting property name enclosed in double quotes", 1},
      {R"({"a" 1})", "Expecting ':' delimiter", 5},
      {R"({"a": 1 "b": 2})", "Expecting ',' delimiter", 8},
      {R"({"a": 1, 2})", "Expecting property name enclosed in double quotes", 9},
      {"[1 2]", "Expecting ',' delimiter", 3},
      {"[1,]", "Illegal trailing comma before end of array", 2},
      {R"({"a": 1 , })", "Illegal trailing comma before end of object", 8},
      {"[,1]", "Expecting value", 1},
      {R"("abc)", "Unterminated string starting at", 0},
      {"\"a\x01\"", "Invalid control character at", 2},
      {R"("\x")", "Invalid \\escape", 1},
      {R"("\u12")", "Invalid \\uXXXX escape", 2},
      {R"("\u12zz")", "Invalid \\uXXXX escape", 2},
      {R"("\ud800\uzzzz")", "Invalid \\uXXXX escape", 8},
      {"\"\\", "Unterminated string starting at", 0},
      {"01", "Extra data", 1},
      {"1.", "Extra data", 1},
      {"-", "Expecting value", 0},
      {"nul", "Expecting value", 0},
      {R"({"a": 1}x)", "Extra data", 8},
      {"\xEF\xBB\xBF{}", "Unexpected UTF-8 BOM (decode using utf-8-sig)", 0},
      // Positions count code points, not bytes.
      {"[\"\xC3\xA9\xE2\x82\xAC\", x]", "Expecting value", 7},
  };
  for (const ErrorCase& c : cases) {
    const ParseResult r = parse(c.document);
    // Stops the test when there is no error, because the checks below dereference it.
    ASSERT_TRUE(r.error) << c.document;
    EXPECT_FALSE(r.value) << c.document;
    EXPECT_EQ(r.error->kind, ParseError::Kind::kSyntax) << c.document;
    EXPECT_EQ(r.error->message, c.message) << c.document;
    EXPECT_EQ(r.error->position, c.position) << c.document;
  }
}

TEST(Parse, NestingToItsLimitAndNoDeeper) {
  Limits limits;
  limits.max_depth = 50;
  const std::string fifty = std::string(50, '[') + std::string(50, ']');
  EXPECT_FALSE(parse(fifty, limits).error);
  std::string objects;
  // The objects are never closed, so the depth error has to be raised on opening the 51st, before
  // the end of the input can be reported as a missing value.
  for (int i = 0; i < 51; ++i) objects += "{\"k\": ";
  const ParseResult r = parse(objects, limits);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, ParseError::Kind::kTooDeep);
  EXPECT_EQ(r.error->message,
            "maximum recursion depth exceeded while decoding a JSON object from a unicode string");
  // The reader keeps its own stack: far deeper input is refused, not a crash.
  const ParseResult deep = parse(std::string(1000000, '['));
  ASSERT_TRUE(deep.error);
  EXPECT_EQ(deep.error->kind, ParseError::Kind::kTooDeep);
}

TEST(Parse, IntegersOfMoreDigitsThanTheHostConverts) {
  Limits limits;
  limits.max_int_digits = 5;
  // The sign is not counted, so -12345 is exactly at the limit of 5, and the longer number passes
  // because it is not an integer. The literal in the error below does keep its sign.
  EXPECT_FALSE(parse("[-12345, 1.23456789e3]", limits).error);
  const ParseResult r = parse(R"({"a": -123456})", limits);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, ParseError::Kind::kIntegerTooLong);
  EXPECT_EQ(r.error->literal, "-123456");
  // Zero switches the limit off instead of refusing every integer.
  limits.max_int_digits = 0;
  EXPECT_FALSE(parse(std::string(10000, '7'), limits).error);
}

TEST(Encodings, AsJsonLoadsChoosesThem) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of each literal; built from a plain char pointer, the views
  // would end at the first zero byte.
  EXPECT_STREQ(bytes_encoding("{}"sv), "utf-8");
  EXPECT_STREQ(bytes_encoding("\xEF\xBB\xBF{}"sv), "utf-8-sig");
  EXPECT_STREQ(bytes_encoding("\xFF\xFE{\0}\0"sv), "utf-16");
  // These bytes begin with the UTF-16 mark FF FE, so the four-byte mark has to be tested first.
  EXPECT_STREQ(bytes_encoding("\xFF\xFE\0\0{\0\0\0"sv), "utf-32");
  // Without a mark, the places of the zero bytes decide: a zero first byte means big-endian, a
  // zero second byte little-endian. Four-byte units show in the neighbouring bytes: {\0\0\0 is
  // UTF-32, while {\0}\0 is UTF-16.
  EXPECT_STREQ(bytes_encoding("\0{\0}"sv), "utf-16-be");
  EXPECT_STREQ(bytes_encoding("{\0}\0"sv), "utf-16-le");
  EXPECT_STREQ(bytes_encoding("\0\0\0{"sv), "utf-32-be");
  EXPECT_STREQ(bytes_encoding("{\0\0\0"sv), "utf-32-le");
  // With only two bytes there is no room for a four-byte unit, so a single zero byte settles on
  // UTF-16.
  EXPECT_STREQ(bytes_encoding("\0{"sv), "utf-16-be");
  EXPECT_STREQ(bytes_encoding("1\0"sv), "utf-16-le");
  EXPECT_EQ(code_points("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);
}

}  // namespace
}  // namespace vantor_protocol::utils::json
