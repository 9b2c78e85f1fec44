// A strict JSON reader that accepts and refuses what Python's json.loads
// does, and gives the values it would give, so that a report read here reads
// as it would through Python:
//
// - NaN, Infinity and -Infinity are numbers, as in Python's json.
// - An integer keeps its digits exactly, whatever its size (Python's int); an
//   integer literal of more digits than the host's limit for integer
//   conversion (sys.get_int_max_str_digits(), 0 for none) is refused, as the
//   host refuses to convert it. A number with a fraction or an exponent is
//   the double nearest it; beyond the doubles it is an infinity, below them
//   a zero, as float() gives it.
// - A repeated key keeps its first position and its last value (a dict).
// - Text is UTF-8 in which surrogate code points stand as three bytes each
//   (what Python's "surrogatepass" writes): \u escapes of lone surrogates
//   stay lone surrogates, and a high and a low surrogate escape in a row
//   join into one code point. Bytes are not validated: a caller that hands
//   in bytes that are not UTF-8 gets them back unchanged in its texts.
// - A document that begins with a UTF-8 byte order mark is refused.
// - Nesting deeper than a limit is refused (Python's reader runs out of
//   recursion); the reader itself keeps its own stack and never recurses.
//
// Errors carry json's wording and the position, in code points, that
// json.JSONDecodeError reports (Python 3.13's, which names a trailing comma).
//
// A general-purpose reader (nlohmann/json, say) would change what the record
// gets: it refuses NaN and Infinity and lone surrogate escapes, holds
// integers in 64 bits, and words its errors its own way.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor_protocol::utils::json {

struct Member;

struct Value {
  enum class Kind { kNull, kBool, kInt, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0.0;          // kFloat
  std::string text;             // kInt: the literal, sign included; kString: its bytes
  std::vector<Value> items;     // kArray
  std::vector<Member> members;  // kObject: each key once, in the order first seen

  // The member's value, or null when the object has none of that key (or
  // this is no object).
  const Value* find(std::string_view key) const;
};

struct Member {
  std::string key;
  Value value;
};

// The name of the Python type that json.loads makes of a value: NoneType,
// bool, int, float, str, list or dict.
const char* python_type_name(Value::Kind kind);

struct Limits {
  std::size_t max_depth = 1000;
  std::size_t max_int_digits = 4300;  // 0: no limit
};

struct ParseError {
  enum class Kind {
    kSyntax,          // json.JSONDecodeError(message, document, position)
    kTooDeep,         // RecursionError(message)
    kIntegerTooLong,  // the host's error of converting `literal` to an int
  };
  Kind kind = Kind::kSyntax;
  std::string message;
  std::size_t position = 0;  // in code points
  std::string literal;
};

struct ParseResult {
  std::optional<Value> value;
  std::optional<ParseError> error;  // set exactly when value is not
};

ParseResult parse(std::string_view document, const Limits& limits = {});

// The number of code points in UTF-8 `bytes` (every byte that does not
// continue a sequence starts one).
std::size_t code_points(std::string_view bytes);

// What json.loads decodes a document of bytes with: the encoding that its
// byte order mark or its first bytes' zeros point to, else UTF-8.
const char* bytes_encoding(std::string_view bytes);

}  // namespace vantor_protocol::utils::json
