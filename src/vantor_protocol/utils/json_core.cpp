/*
 * Reads a JSON document into a tree of Value objects in one pass over the bytes, with an explicit
 * stack in place of recursive calls. The parse function hands the text to a Parser, whose run loop
 * alternates between starting a value and attaching each finished one to the container on top of
 * the stack. The methods share a byte cursor, that stack and one error slot; a step that fails
 * fills the slot and the loop returns at once. Small helpers beside the parser count code points,
 * write UTF-8 and guess an encoding from leading bytes.
 */
#include "vantor_protocol/utils/json_core.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace vantor_protocol::utils::json {

// A linear scan in document order. The result points into `members`, so it lasts only as long as
// this Value stays alive and its members are not changed.
const Value* Value::find(std::string_view key) const {
  for (const Member& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

const char* python_type_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull:
      return "NoneType";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
      return "int";
    case Value::Kind::kFloat:
      return "float";
    case Value::Kind::kString:
      return "str";
    case Value::Kind::kArray:
      return "list";
    case Value::Kind::kObject:
      return "dict";
  }
  // Reached only by a value outside the enumerators. With no default label in the switch,
  // compilers that warn about unhandled enumerators can flag a newly added Kind.
  return "object";
}

std::size_t code_points(std::string_view bytes) {
  std::size_t n = 0;
  for (char c : bytes) {
    // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80 for them alone.
    // The bytes C3 A9 (é) therefore count as one.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

const char* bytes_encoding(std::string_view b) {
  const auto starts = [&](std::string_view mark) { return b.substr(0, mark.size()) == mark; };
  using namespace std::string_view_literals;
  // The UTF-32 marks must be tried before the UTF-16 ones, because FF FE 00 00 also begins with FF
  // FE. The sv suffix keeps the zero bytes, at which a plain C string would end.
  if (starts("\x00\x00\xFE\xFF"sv) || starts("\xFF\xFE\x00\x00"sv)) return "utf-32";
  if (starts("\xFE\xFF"sv) || starts("\xFF\xFE"sv)) return "utf-16";
  if (starts("\xEF\xBB\xBF"sv)) return "utf-8-sig";
  if (b.size() >= 4) {
    // JSON text starts with an ASCII character, so the zeros around it show the unit width and
    // byte order. For example, 7B 00 22 00 gives utf-16-le, while 7B 00 00 00 gives utf-32-le.
    // Inputs of one or three bytes skip both branches and count as utf-8.
    if (b[0] == '\0') return b[1] != '\0' ? "utf-16-be" : "utf-32-be";
    if (b[1] == '\0') return b[2] != '\0' || b[3] != '\0' ? "utf-16-le" : "utf-32-le";
  } else if (b.size() == 2) {
    if (b[0] == '\0') return "utf-16-be";
    if (b[1] == '\0') return "utf-16-le";
  }
  return "utf-8";
}

namespace {

// Narrower than isspace: a form feed or vertical tab between tokens is not skipped and ends in a
// syntax error.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A code point as UTF-8; a surrogate takes three bytes like any other code
// point of its range (Python's "surrogatepass").
void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // For example, U+20AC splits into 2, 02 and 2C and becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Whether a literal beyond the doubles' range lies above them (else below):
// the power of ten of its first significant digit decides, the exponent
// saturated.
bool beyond_largest(std::string_view literal) {
  const std::size_t begin = literal[0] == '-' ? 1 : 0;
  // A literal without an exponent makes find_first_of return npos, which min turns into the
  // literal's length; the same is done for a missing point on the next line.
  const std::size_t mantissa_end = std::min(literal.find_first_of("eE"), literal.size());
  const std::size_t point = std::min(literal.find('.'), mantissa_end);
  const long long before_point = static_cast<long long>(point - begin);
  long long zeros = 0;  // before the first significant digit
  for (std::size_t j = begin; j < mantissa_end && (literal[j] == '0' || literal[j] == '.'); ++j) {
    if (literal[j] == '0') ++zeros;
  }
  long long exponent = 0;
  if (mantissa_end < literal.size()) {
    std::size_t j = mantissa_end + 1;
    const bool negative = literal[j] == '-';
    if (literal[j] == '-' || literal[j] == '+') ++j;
    for (; j < literal.size(); ++j) {
      // Accumulation stops once the exponent reaches 1000000000, so it stays below ten billion and
      // cannot overflow a long long however many digits follow.
      if (exponent < 1000000000) exponent = exponent * 10 + (literal[j] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // For 1e400 this is 1 - 1 - 0 + 400 = 400, so the literal lies above the range. For 0.001e-400
  // it is 1 - 1 - 3 - 400 = -403, so it lies below.
  return before_point - 1 - zeros + exponent >= 0;
}

class Parser {
 public:
  Parser(std::string_view document, const Limits& limits) : s_(document), limits_(limits) {}

  ParseResult run() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") {
      fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
      return {std::nullopt, error_};
    }
    skip_blanks();
    // With [1,[2]], the outer loop opens the list, reads 1, sees the comma, opens the inner list
    // and reads 2. The inner loop then closes both lists in turn: each popped container becomes
    // the next `value` to be added to its parent, until the stack is empty.
    for (;;) {
      Value value;
      bool opened = false;
      if (!start_value(value, opened)) return {std::nullopt, error_};
      if (opened) continue;
      // A whole value: add it to its container and read on behind it,
      // closing every container that ends there.
      for (;;) {
        if (stack_.empty()) {
          skip_blanks();
          if (i_ != s_.size()) {
            fail("Extra data", i_);
            return {std::nullopt, error_};
          }
          return {std::move(value), std::nullopt};
        }
        add(std::move(value));
        skip_blanks();
        const Outcome next = after_value();
        if (next == Outcome::kFailed) return {std::nullopt, error_};
        if (next == Outcome::kNextValue) break;
        value = pop();
      }
    }
  }

 private:
  enum class Outcome { kFailed, kNextValue, kClosed };

  struct Frame {
    Value value;
    std::string key;                                     // an object's key of the value being read
    // Maps each key to its position in `value.members`, so a repeated key is found without
    // scanning the members.
    std::unordered_map<std::string, std::size_t> index;  // an object's members by key
  };

  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool has(std::string_view word) const { return s_.substr(i_, word.size()) == word; }

  void skip_blanks() {
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
  }

  // Returns false so that callers can report and leave in one statement. Callers pass byte
  // offsets; the prefix is counted here to turn them into code points.
  bool fail(const char* message, std::size_t byte_position,
            ParseError::Kind kind = ParseError::Kind::kSyntax) {
    ParseError e;
    e.kind = kind;
    e.message = message;
    e.position = code_points(s_.substr(0, byte_position));
    error_ = std::move(e);
    return false;
  }

  // Reads a value that starts here; a container is opened (its first
  // member's key read) and left on the stack, with `opened` set.
  bool start_value(Value& out, bool& opened) {
    if (i_ >= s_.size()) return fail("Expecting value", i_);
    switch (s_[i_]) {
      case '"':
        out.kind = Value::Kind::kString;
        return read_string(out.text);
      case '{':
      case '[':
        return open(out, opened);
      case 'n':
        return word("null", out, Value::Kind::kNull);
      case 't':
        // Payloads are set before the word is checked; on a mismatch the whole Value is dropped
        // with the failed parse.
        out.boolean = true;
        return word("true", out, Value::Kind::kBool);
      case 'f':
        return word("false", out, Value::Kind::kBool);
      case 'N':
        out.number = std::numeric_limits<double>::quiet_NaN();
        return word("NaN", out, Value::Kind::kFloat);
      case 'I':
        out.number = std::numeric_limits<double>::infinity();
        return word("Infinity", out, Value::Kind::kFloat);
      case '-':
        // Must be tried before read_number, which accepts only a digit after the minus sign.
        if (has("-Infinity")) {
          out.number = -std::numeric_limits<double>::infinity();
          return word("-Infinity", out, Value::Kind::kFloat);
        }
        return read_number(out);
      default:
        if (is_digit(s_[i_])) return read_number(out);
        return fail("Expecting value", i_);
    }
  }

  // Does not look at what follows the word: nullx reads as null, and the x is then refused by the
  // caller, as extra data at the top level.
  bool word(std::string_view w, Value& out, Value::Kind kind) {
    if (!has(w)) return fail("Expecting value", i_);
    i_ += w.size();
    out.kind = kind;
    return true;
  }

  bool open(Value& out, bool& opened) {
    const bool object = s_[i_] == '{';
    // The stack size is the number of containers already open, so max_depth of them may nest and
    // the next is refused, even if it is empty.
    if (stack_.size() >= limits_.max_depth) {
      return fail(object ? "maximum recursion depth exceeded while decoding a JSON object from a "
                           "unicode string"
                         : "maximum recursion depth exceeded while decoding a JSON array from a "
                           "unicode string",
                  i_, ParseError::Kind::kTooDeep);
    }
    ++i_;
    skip_blanks();
    // An empty container never reaches the stack: it is returned as a whole value with `opened`
    // still false.
    if (at(object ? '}' : ']')) {
      ++i_;
      out.kind = object ? Value::Kind::kObject : Value::Kind::kArray;
      return true;
    }
    // The frame must be pushed before read_key runs, since read_key stores the key in the top
    // frame.
    stack_.emplace_back();
    stack_.back().value.kind = object ? Value::Kind::kObject : Value::Kind::kArray;
    opened = true;
    if (!object) return true;
    if (!at('"')) return fail("Expecting property name enclosed in double quotes", i_);
    return read_key();
  }

  // A key, its ':' and the blanks after it.
  bool read_key() {
    std::string key;
    if (!read_string(key)) return false;
    skip_blanks();
    if (!at(':')) return fail("Expecting ':' delimiter", i_);
    ++i_;
    skip_blanks();
    stack_.back().key = std::move(key);
    return true;
  }

  void add(Value value) {
    Frame& top = stack_.back();
    if (top.value.kind == Value::Kind::kArray) {
      top.value.items.push_back(std::move(value));
      return;
    }
    // The index takes its own copy of the key, so the key can be moved into the member below. The
    // size passed is the position the new member will get. For {"a":1,"b":2,"a":3}, the second "a"
    // finds position 0 and overwrites 1 with 3, leaving a before b.
    auto [it, fresh] = top.index.emplace(top.key, top.value.members.size());
    if (fresh) {
      top.value.members.push_back(Member{std::move(top.key), std::move(value)});
    } else {
      top.value.members[it->second].value = std::move(value);
    }
  }

  Value pop() {
    Value v = std::move(stack_.back().value);
    stack_.pop_back();
    return v;
  }

  // What may follow a value inside the open container: its end, or a comma
  // and the next value (with its key, in an object).
  Outcome after_value() {
    const bool object = stack_.back().value.kind == Value::Kind::kObject;
    if (at(object ? '}' : ']')) {
      ++i_;
      return Outcome::kClosed;
    }
    if (!at(',')) {
      fail("Expecting ',' delimiter", i_);
      return Outcome::kFailed;
    }
    // Kept because a trailing comma is reported at the comma, not at the bracket: [1, ] fails at
    // position 2.
    const std::size_t comma = i_;
    ++i_;
    skip_blanks();
    if (at(object ? '}' : ']')) {
      fail(object ? "Illegal trailing comma before end of object"
                  : "Illegal trailing comma before end of array",
           comma);
      return Outcome::kFailed;
    }
    if (!object) return Outcome::kNextValue;
    if (!at('"')) {
      fail("Expecting property name enclosed in double quotes", i_);
      return Outcome::kFailed;
    }
    return read_key() ? Outcome::kNextValue : Outcome::kFailed;
  }

  // Reads four bytes without a bounds check; callers must first make sure that they lie inside the
  // document.
  bool hex4(std::size_t from, std::uint32_t& cp) const {
    cp = 0;
    for (std::size_t k = from; k < from + 4; ++k) {
      const int h = hex_value(s_[k]);
      if (h < 0) return false;
      cp = (cp << 4) | static_cast<std::uint32_t>(h);
    }
    return true;
  }

  // A string from its opening quote; positions of errors as json gives
  // them: an escape's backslash, a \u escape's "u".
  bool read_string(std::string& out) {
    const std::size_t begin = i_;
    const std::size_t n = s_.size();
    ++i_;
    for (;;) {
      const std::size_t run = i_;
      // Plain stretches are copied in one append. The unsigned cast matters where char is signed:
      // bytes from 0x80 up would otherwise compare below 0x20 and be refused as control
      // characters.
      while (i_ < n && s_[i_] != '"' && s_[i_] != '\\' &&
             static_cast<unsigned char>(s_[i_]) >= 0x20) {
        ++i_;
      }
      out.append(s_.substr(run, i_ - run));
      if (i_ >= n) return fail("Unterminated string starting at", begin);
      if (s_[i_] == '"') {
        ++i_;
        return true;
      }
      if (s_[i_] != '\\') return fail("Invalid control character at", i_);
      const std::size_t backslash = i_++;
      if (i_ >= n) return fail("Unterminated string starting at", begin);
      if (s_[i_] != 'u') {
        const char decoded = escaped(s_[i_]);
        if (decoded == '\0') return fail("Invalid \\escape", backslash);
        out += decoded;
        ++i_;
        continue;
      }
      // Four hex digits, and something after them (the closing quote at least).
      const std::size_t u = i_++;
      std::uint32_t cp = 0;
      if (i_ + 4 >= n || !hex4(i_, cp)) return fail("Invalid \\uXXXX escape", u);
      i_ += 4;
      if (cp >= 0xD800 && cp <= 0xDBFF && i_ + 6 < n && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
        std::uint32_t low = 0;
        if (!hex4(i_ + 2, low)) return fail("Invalid \\uXXXX escape", i_ + 1);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + (((cp - 0xD800) << 10) | (low - 0xDC00));
          i_ += 6;
        }
      }
      append_code_point(out, cp);
    }
  }

  static char escaped(char c) {
    switch (c) {
      case '"':
      case '\\':
      case '/':
        return c;
      case 'b':
        return '\b';
      case 'f':
        return '\f';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      default:
        return '\0';
    }
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?, taken as json's scanner
  // takes it: a point or an exponent without digits after it ends the
  // number before it.
  bool read_number(Value& out) {
    const std::size_t start = i_;
    const std::size_t n = s_.size();
    std::size_t j = i_;
    if (s_[j] == '-' && ++j >= n) return fail("Expecting value", start);
    if (s_[j] >= '1' && s_[j] <= '9') {
      while (j < n && is_digit(s_[j])) ++j;
    } else if (s_[j] == '0') {
      // A leading zero ends the integer part, so 01 reads as 0 and the 1 is left for the caller to
      // refuse.
      ++j;
    } else {
      return fail("Expecting value", start);
    }
    bool fraction_or_exponent = false;
    if (j + 1 < n && s_[j] == '.' && is_digit(s_[j + 1])) {
      fraction_or_exponent = true;
      j += 2;
      while (j < n && is_digit(s_[j])) ++j;
    }
    if (j + 1 < n && (s_[j] == 'e' || s_[j] == 'E')) {
      const std::size_t e = j++;
      if (j + 1 < n && (s_[j] == '-' || s_[j] == '+')) ++j;
      while (j < n && is_digit(s_[j])) ++j;
      // If no digit followed, the last byte passed is the e or its sign, and j goes back to the e.
      // Thus 1e+ yields the integer 1 with the cursor on the e.
      if (is_digit(s_[j - 1])) {
        fraction_or_exponent = true;
      } else {
        j = e;
      }
    }
    const std::string_view literal = s_.substr(start, j - start);
    i_ = j;
    if (fraction_or_exponent) {
      out.kind = Value::Kind::kFloat;
      out.number = to_double(literal);
      return true;
    }
    // The sign is not counted, and a count equal to the limit still passes. Literals with a
    // fraction or an exponent have already returned and are not limited.
    const std::size_t digits = literal.size() - (literal[0] == '-' ? 1 : 0);
    if (limits_.max_int_digits > 0 && digits > limits_.max_int_digits) {
      fail("", start, ParseError::Kind::kIntegerTooLong);
      // Added after fail, which builds a fresh error and would replace anything set earlier.
      error_->literal = std::string(literal);
      return false;
    }
    out.kind = Value::Kind::kInt;
    out.text = std::string(literal);
    return true;
  }

  static double to_double(std::string_view literal) {
    double value = 0.0;
    const std::from_chars_result r =
        std::from_chars(literal.data(), literal.data() + literal.size(), value);
    // On this error from_chars leaves `value` untouched and does not say whether the literal was
    // too large or too small, so beyond_largest decides. The sign survives in both cases: -1e400
    // gives negative infinity and -1e-400 gives -0.0.
    if (r.ec != std::errc::result_out_of_range) return value;
    const double magnitude =
        beyond_largest(literal) ? std::numeric_limits<double>::infinity() : 0.0;
    return literal[0] == '-' ? -magnitude : magnitude;
  }

  // A view, not a copy: the document's bytes must stay alive until run returns. Strings in the
  // result are copies of their own.
  std::string_view s_;
  Limits limits_;
  // A byte offset into the document, not a code point position.
  std::size_t i_ = 0;
  std::vector<Frame> stack_;
  std::optional<ParseError> error_;
};

}  // namespace

ParseResult parse(std::string_view document, const Limits& limits) {
  // A new Parser for each call, because run starts from a zero cursor and an empty stack and does
  // not reset them.
  return Parser(document, limits).run();
}

}  // namespace vantor_protocol::utils::json
