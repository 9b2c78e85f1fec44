/*
 * Turns ffprobe's JSON report into an ordered list of steps that the caller replays on a metadata
 * record, without touching a Python object itself. read_report parses the document, walks the
 * streams in order, then appends the format's name and duration. Each stream's width and height go
 * through to_int, which follows Python's int(), into integers of unbounded size, so their area
 * cannot overflow when streams are compared. A failure is returned as data beside the steps
 * gathered before it, so the caller can still apply those and then raise. Steps point into the
 * parsed report or the shared defaults, so the Reading that owns the report must outlive their
 * use.
 */
#include "vantor_protocol/utils/video_metadata_core.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace vantor_protocol::utils::video_metadata {

namespace {

// Limbs are stored least significant first. A power of ten lets decimal text be read and written
// limb by limb without long division.
constexpr std::uint64_t kBase = 1000000000;  // one limb: nine decimal digits

}  // namespace

// -- BigInt ----------------------------------------------------------------------

void BigInt::trim() {
  while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  // Zero has one form, no limbs and no sign, so that "-0" equals "0" in comparisons, which look at
  // the sign first.
  if (limbs_.empty()) negative_ = false;
}

BigInt BigInt::from_int64(std::int64_t value) {
  BigInt r;
  r.negative_ = value < 0;
  // The magnitude as unsigned: the most negative value has no positive twin.
  std::uint64_t m = value < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(value)
                              : static_cast<std::uint64_t>(value);
  // Zero pushes no limb, which is already the trimmed form.
  for (; m != 0; m /= kBase) r.limbs_.push_back(static_cast<std::uint32_t>(m % kBase));
  return r;
}

BigInt BigInt::from_decimal(std::string_view digits, bool negative) {
  BigInt r;
  r.negative_ = negative;
  // Cuts nine digits at a time from the right: "12345678901" gives the limbs 345678901 and then
  // 12. The caller must pass digits alone, since each character is converted unchecked.
  for (std::size_t end = digits.size(); end > 0;) {
    const std::size_t begin = end >= 9 ? end - 9 : 0;
    std::uint32_t limb = 0;
    for (std::size_t i = begin; i < end; ++i) limb = limb * 10 + (digits[i] - '0');
    r.limbs_.push_back(limb);
    end = begin;
  }
  // Leading zeros in the text can leave zero limbs at the top, and the comparison by limb count
  // needs them gone.
  r.trim();
  return r;
}

// Precondition: the value is finite; to_int rejects infinities and NaN first. The fraction is
// dropped toward zero, so 1919.9 becomes 1919 and -0.5 becomes 0.
BigInt BigInt::from_double(double value) {
  const double whole = std::trunc(value);
  // The bound lies just under 2^63, about 9.22e18, so the cast to a signed 64-bit integer is
  // always in range.
  if (std::fabs(whole) < 9.2e18) return from_int64(static_cast<std::int64_t>(whole));
  // |whole| = mantissa * 2^shift with a 53-bit mantissa; the shift is at
  // least 10 here.
  int exponent = 0;
  const double fraction = std::frexp(std::fabs(whole), &exponent);
  // frexp gives a fraction in [0.5, 1), so scaling it by 2^53 yields a whole number and loses no
  // bit. For 1e19 the exponent is 64, which leaves a shift of 11.
  BigInt r = from_int64(static_cast<std::int64_t>(std::ldexp(fraction, 53)));
  for (int shift = exponent - 53; shift > 0;) {
    // A limb is below 2^30, so a shift of at most 29 bits plus the carry stays well inside 64
    // bits. Larger shifts are done in several rounds.
    const int step = std::min(shift, 29);
    std::uint64_t carry = 0;
    for (std::uint32_t& limb : r.limbs_) {
      const std::uint64_t cur = (std::uint64_t{limb} << step) + carry;
      limb = static_cast<std::uint32_t>(cur % kBase);
      carry = cur / kBase;
    }
    for (; carry != 0; carry /= kBase)
      r.limbs_.push_back(static_cast<std::uint32_t>(carry % kBase));
    shift -= step;
  }
  // The sign is set last because the digits were built from the absolute value.
  r.negative_ = whole < 0;
  return r;
}

std::string BigInt::decimal() const {
  if (limbs_.empty()) return "0";
  std::string text = negative_ ? "-" : "";
  text += std::to_string(limbs_.back());
  // Every limb below the top one is padded to nine digits. The limbs 5 and 1 print as "1" and
  // "000000005", that is 1000000005; without the padding they would read "15".
  for (std::size_t i = limbs_.size() - 1; i-- > 0;) {
    const std::string part = std::to_string(limbs_[i]);
    text.append(9 - part.size(), '0');
    text += part;
  }
  return text;
}

BigInt operator*(const BigInt& a, const BigInt& b) {
  BigInt r;
  if (a.limbs_.empty() || b.limbs_.empty()) return r;
  // Schoolbook multiplication. A product never needs more limbs than both factors together, and
  // often needs one fewer: 1920 * 1080 leaves 2073600 and a zero limb, which trim removes.
  std::vector<std::uint64_t> acc(a.limbs_.size() + b.limbs_.size(), 0);
  for (std::size_t i = 0; i < a.limbs_.size(); ++i) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < b.limbs_.size(); ++j) {
      // Below 10^18 + 2 * 10^9: no overflow.
      const std::uint64_t cur = acc[i + j] + std::uint64_t{a.limbs_[i]} * b.limbs_[j] + carry;
      acc[i + j] = cur % kBase;
      carry = cur / kBase;
    }
    // No earlier row has reached this column, so it holds just the carry, which is below the base.
    // Every column therefore fits the 32-bit limb it is copied to.
    acc[i + b.limbs_.size()] += carry;
  }
  r.limbs_.assign(acc.begin(), acc.end());
  r.negative_ = a.negative_ != b.negative_;
  r.trim();
  return r;
}

bool operator<(const BigInt& a, const BigInt& b) {
  if (a.negative_ != b.negative_) return a.negative_;
  // Magnitudes, then the order flips for two negatives.
  bool smaller = false;
  // With no zero limbs on top, more limbs means a larger magnitude. Equal counts also let the
  // mismatch below run without an end for the second range.
  if (a.limbs_.size() != b.limbs_.size()) {
    smaller = a.limbs_.size() < b.limbs_.size();
  } else {
    const auto ra = a.limbs_.rbegin(), rb = b.limbs_.rbegin();
    const auto diff = std::mismatch(ra, a.limbs_.rend(), rb);
    // Equality must leave before the flip, or two equal negatives would each count as smaller than
    // the other.
    if (diff.first == a.limbs_.rend()) return false;  // equal
    smaller = *diff.first < *diff.second;
  }
  return a.negative_ ? !smaller : smaller;
}

// -- int() of a report's value -------------------------------------------------------

namespace {

// The byte length of the whitespace character that int() skips at `i`, or
// 0: ASCII's six (not the separators 0x1C to 0x1F) and Unicode's spaces.
std::size_t space_at(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // substr shortens itself at the end of the text, so a sequence cut off there simply fails to
  // match.
  const auto is = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  if (is("\xC2\x85") || is("\xC2\xA0")) return 2;
  if (is("\xE1\x9A\x80") || is("\xE2\x80\xA8") || is("\xE2\x80\xA9") || is("\xE2\x80\xAF") ||
      is("\xE2\x81\x9F") || is("\xE3\x80\x80")) {
    return 3;
  }
  // U+2000 .. U+200A
  if (i + 2 < s.size() && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) >= 0x80 &&
      static_cast<unsigned char>(s[i + 2]) <= 0x8A) {
    return 3;
  }
  return 0;
}

std::size_t skip_spaces(std::string_view s, std::size_t i) {
  for (std::size_t n; i < s.size() && (n = space_at(s, i)) != 0;) i += n;
  return i;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// int(text) in base 10.
std::optional<BigInt> text_to_int(std::string_view text, std::size_t max_digits) {
  // Accepts spaces, one sign, digits and spaces again: " +1_920 " gives 1920. "1__0" and "1920.5"
  // stop the digit loop early and leave text behind, which yields no value.
  std::size_t i = skip_spaces(text, 0);
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::string digits;
  while (i < text.size() && is_digit(text[i])) {
    digits += text[i++];
    // An underscore only between two digits.
    if (i + 1 < text.size() && text[i] == '_' && is_digit(text[i + 1])) ++i;
  }
  if (digits.empty() || skip_spaces(text, i) != text.size()) return std::nullopt;
  // A limit of 0 means no limit. Underscores are not counted, but leading zeros are.
  if (max_digits > 0 && digits.size() > max_digits) return std::nullopt;
  return BigInt::from_decimal(digits, negative);
}

// The defaults of missing members, as dict.get(key, default) gives them:
// 0 for a stream's numbers, "" or "N/A" for the format's texts. They live as
// long as the process, since steps point to them.
struct Defaults {
  json::Value zero, empty_text, not_available, no_members;
};

const Defaults& defaults() {
  // Built once on first use and never freed, so no destructor at exit can invalidate a pointer
  // held by a step.
  static const Defaults* d = [] {
    auto* made = new Defaults;
    made->zero.kind = json::Value::Kind::kInt;
    made->zero.text = "0";
    made->empty_text.kind = made->not_available.kind = json::Value::Kind::kString;
    made->not_available.text = "N/A";
    made->no_members.kind = json::Value::Kind::kObject;
    return made;
  }();
  return *d;
}

ReportError no_get(json::Value::Kind kind) {
  return {ReportError::Kind::kAttribute,
          std::string("'") + json::python_type_name(kind) + "' object has no attribute 'get'"};
}

// The member's value, or the default that dict.get(key, default) gives.
const json::Value* member_or(const json::Value& object, std::string_view key,
                             const json::Value& fallback) {
  const json::Value* found = object.find(key);
  return found != nullptr ? found : &fallback;
}

// One stream of the report: skipped with a warning unless its width and
// height are positive; taken when its area exceeds the best so far.
void consider_stream(const json::Value& stream, std::size_t max_digits,
                     std::optional<BigInt>& best_area, std::vector<Step>& steps) {
  const json::Value* width_raw = member_or(stream, "width", defaults().zero);
  const json::Value* height_raw = member_or(stream, "height", defaults().zero);
  // A value that does not convert counts as 0 and so takes the same warning path as a zero or
  // negative size. The warning carries the raw values, so the log shows what the report held.
  const BigInt width = to_int(*width_raw, max_digits).value_or(BigInt());
  const BigInt height = to_int(*height_raw, max_digits).value_or(BigInt());
  if (!width.positive() || !height.positive()) {
    Step warn;
    warn.kind = Step::Kind::kWarnDimensions;
    warn.value = width_raw;
    warn.second = height_raw;
    steps.push_back(std::move(warn));
    return;
  }
  BigInt area = width * height;
  // An equal area does not replace the best, so the first of equals wins.
  if (best_area && !(*best_area < area)) return;
  best_area = std::move(area);
  Step index;
  // Every new best adds its own three steps, and replaying them in order lets the last one stand.
  // Streams of 640x360 and then 1920x1080 give six steps, and the record ends with the second
  // stream's values.
  index.kind = Step::Kind::kSetIndex;
  index.value = member_or(stream, "index", defaults().zero);
  steps.push_back(std::move(index));
  const auto set = [&](Step::Kind kind, const json::Value* raw, const BigInt& number) {
    Step step;
    step.kind = kind;
    step.value = raw;
    step.number = number;
    steps.push_back(std::move(step));
  };
  set(Step::Kind::kSetWidth, width_raw, width);
  set(Step::Kind::kSetHeight, height_raw, height);
}

// The streams as Python iterates them: a list's elements; a text's
// characters and an object's keys are texts, which have no get().
std::optional<ReportError> read_streams(const json::Value& streams, std::size_t max_digits,
                                        std::vector<Step>& steps) {
  using Kind = json::Value::Kind;
  switch (streams.kind) {
    case Kind::kArray:
      break;
    case Kind::kString:
      // An empty text or object is iterated zero times in Python, so it raises nothing and adds no
      // steps.
      if (streams.text.empty()) return std::nullopt;
      return no_get(Kind::kString);
    case Kind::kObject:
      if (streams.members.empty()) return std::nullopt;
      return no_get(Kind::kString);
    default:
      return ReportError{
          ReportError::Kind::kType,
          std::string("'") + json::python_type_name(streams.kind) + "' object is not iterable"};
  }
  std::optional<BigInt> best_area;
  for (const json::Value& stream : streams.items) {
    // Steps of earlier streams stay in the list, so their warnings and setter calls still take
    // place before the error is raised.
    if (stream.kind != Kind::kObject) return no_get(stream.kind);
    consider_stream(stream, max_digits, best_area, steps);
  }
  return std::nullopt;
}

}  // namespace

std::optional<BigInt> to_int(const json::Value& value, std::size_t max_digits) {
  switch (value.kind) {
    case json::Value::Kind::kInt: {
      // The parser's text for an integer starts with "-" or a digit. The digit limit is not
      // checked again here, as it was already given to the parser.
      const bool negative = value.text[0] == '-';
      return BigInt::from_decimal(std::string_view(value.text).substr(negative ? 1 : 0), negative);
    }
    case json::Value::Kind::kFloat:
      if (!std::isfinite(value.number)) return std::nullopt;
      return BigInt::from_double(value.number);
    case json::Value::Kind::kBool:
      return BigInt::from_int64(value.boolean ? 1 : 0);
    case json::Value::Kind::kString:
      return text_to_int(value.text, max_digits);
    // Null, arrays and objects have no int() and yield no value.
    default:
      return std::nullopt;
  }
}

Reading read_report(std::string_view document, const json::Limits& limits) {
  Reading r;
  json::ParseResult parsed = json::parse(document, limits);
  if (parsed.error) {
    r.parse_error = std::move(parsed.error);
    return r;
  }
  // The report is on the heap so that its address stays the same when the Reading is returned or
  // moved; the steps hold pointers into it.
  r.report = std::make_unique<json::Value>(std::move(*parsed.value));
  const json::Value& top = *r.report;
  if (top.kind != json::Value::Kind::kObject) {
    r.error = no_get(top.kind);
    return r;
  }
  // A report without "streams" is no error: it simply adds no stream steps, and the format is
  // still read.
  if (const json::Value* streams = top.find("streams")) {
    r.error = read_streams(*streams, limits.max_int_digits, r.steps);
    if (r.error) return r;
  }
  const json::Value* format = top.find("format");
  if (format != nullptr && format->kind != json::Value::Kind::kObject) {
    r.error = no_get(format->kind);
    return r;
  }
  const json::Value& fmt = format != nullptr ? *format : defaults().no_members;
  Step name;
  name.kind = Step::Kind::kSetFormatName;
  name.value = member_or(fmt, "format_name", defaults().empty_text);
  // A DASH manifest of a live presentation carries no duration.
  const bool dash = name.value->kind == json::Value::Kind::kString && name.value->text == "dash";
  // With the "dash" format and no duration, the default text "N/A" makes the record's setter store
  // -1.0. A duration present in the report is handed on whatever the format.
  Step duration;
  duration.kind = Step::Kind::kSetDuration;
  duration.value =
      member_or(fmt, "duration", dash ? defaults().not_available : defaults().empty_text);
  r.steps.push_back(std::move(name));
  r.steps.push_back(std::move(duration));
  return r;
}

}  // namespace vantor_protocol::utils::video_metadata
