// Reading ffprobe's JSON report into the steps that build a VideoMetadata:
// which stream is chosen, with which values, what is warned about, and the
// error that a malformed report ends with, each as the same reading through
// Python's json and dict methods would give it.
//
// The report is read by json_core. The steps refer to the report's values
// (or to the defaults of members that are missing); the binding hands them
// to the record's setters and the logger as Python objects, so that their
// conversions and text forms are the host's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantor_protocol/utils/json_core.h"

namespace vantor_protocol::utils::video_metadata {

// An integer of any size, as Python's int holds one; only what choosing a
// stream needs: sign, product, order and decimal text.
class BigInt {
 public:
  BigInt() = default;
  static BigInt from_int64(std::int64_t value);
  // `digits`: ASCII decimal digits, at least one.
  static BigInt from_decimal(std::string_view digits, bool negative);
  // int(value) of a finite double: cut toward zero, exactly.
  static BigInt from_double(double value);

  bool positive() const { return !negative_ && !limbs_.empty(); }
  std::string decimal() const;

  friend BigInt operator*(const BigInt& a, const BigInt& b);
  friend bool operator<(const BigInt& a, const BigInt& b);
  friend bool operator==(const BigInt& a, const BigInt& b) {
    return a.negative_ == b.negative_ && a.limbs_ == b.limbs_;
  }

 private:
  void trim();
  bool negative_ = false;
  std::vector<std::uint32_t> limbs_;  // base 10^9, least significant first; none for 0
};

// Python's int(value) for a value of the report (the record's _to_int), or
// nothing where int() raises: an integer stays as it is, a float is cut
// toward zero (not-a-number and infinities have no int), true and false are
// 1 and 0, a text must hold a whole decimal number (surrounding whitespace,
// one sign, single underscores between digits, at most `max_digits` digits
// when that is not 0); digits of other scripts are refused. Null, lists
// and objects have no int.
std::optional<BigInt> to_int(const json::Value& value, std::size_t max_digits);

struct Step {
  enum class Kind {
    kWarnDimensions,  // "Invalid width and/or height values: " + width, ", " + height
    kSetIndex,        // set_highest_resolution_stream_index(value)
    kSetWidth,        // set_width(number)
    kSetHeight,       // set_height(number)
    kSetFormatName,   // set_format_name(value)
    kSetDuration,     // set_duration_seconds(value)
  };
  Kind kind = Kind::kSetIndex;
  const json::Value* value = nullptr;   // never null: the report's value or a default
  const json::Value* second = nullptr;  // kWarnDimensions: the height's value
  BigInt number;                        // kSetWidth, kSetHeight
};

// An error that the reading ends with, after its steps: AttributeError or
// TypeError with Python's text.
struct ReportError {
  enum class Kind { kAttribute, kType };
  Kind kind = Kind::kAttribute;
  std::string message;
};

struct Reading {
  std::unique_ptr<json::Value> report;          // what the steps refer to
  std::optional<json::ParseError> parse_error;  // set: nothing else is
  std::vector<Step> steps;
  std::optional<ReportError> error;
};

// The steps of VideoMetadata.from_ffprobe_output over `document`, ffprobe's
// report as UTF-8 (see json_core for what it accepts).
Reading read_report(std::string_view document, const json::Limits& limits = {});

}  // namespace vantor_protocol::utils::video_metadata
