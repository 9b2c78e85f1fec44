// The reading of ffprobe's JSON report, on any bytes and on reports made of
// any numbers:
//
// - any bytes are read or refused without a fault; what is read, written
//   out again as JSON, reads back to the same values (the reader accepts
//   what it gives);
// - a reading's steps have their shape: each taken stream sets index, width
//   and height, with positive numbers and a strictly larger area than the
//   stream taken before it; the format's two steps come last, unless an
//   error ends the reading;
// - in a report of streams with any 64-bit width, height and index, the
//   stream taken is the first valid one of the largest area.
//
// Input: the first byte picks the property; the rest is a report's bytes,
// or numbers for the streams of a report.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "vantor_protocol/utils/json_core.h"
#include "vantor_protocol/utils/video_metadata_core.h"

namespace js = vantor_protocol::utils::json;
namespace vm = vantor_protocol::utils::video_metadata;

namespace {

void write_text(std::string& out, const std::string& text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  out += '"';
}

void write(std::string& out, const js::Value& v) {
  switch (v.kind) {
    case js::Value::Kind::kNull:
      out += "null";
      break;
    case js::Value::Kind::kBool:
      out += v.boolean ? "true" : "false";
      break;
    case js::Value::Kind::kInt:
      out += v.text;
      break;
    case js::Value::Kind::kFloat: {
      if (std::isnan(v.number)) {
        out += "NaN";
      } else if (std::isinf(v.number)) {
        out += v.number > 0 ? "Infinity" : "-Infinity";
      } else {
        char number[40];
        std::snprintf(number, sizeof number, "%.17g", v.number);
        out += number;
        // Still a float when read back.
        if (std::strpbrk(number, ".e") == nullptr) out += ".0";
      }
      break;
    }
    case js::Value::Kind::kString:
      write_text(out, v.text);
      break;
    case js::Value::Kind::kArray:
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ", ";
        write(out, v.items[i]);
      }
      out += ']';
      break;
    case js::Value::Kind::kObject:
      out += '{';
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i > 0) out += ", ";
        write_text(out, v.members[i].key);
        out += ": ";
        write(out, v.members[i].value);
      }
      out += '}';
      break;
  }
}

bool same(const js::Value& a, const js::Value& b) {
  if (a.kind != b.kind || a.boolean != b.boolean || a.text != b.text) return false;
  if (a.kind == js::Value::Kind::kFloat &&
      !(a.number == b.number || (std::isnan(a.number) && std::isnan(b.number)))) {
    return false;
  }
  if (a.kind == js::Value::Kind::kFloat && std::signbit(a.number) != std::signbit(b.number)) {
    return false;
  }
  if (a.items.size() != b.items.size() || a.members.size() != b.members.size()) return false;
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    if (!same(a.items[i], b.items[i])) return false;
  }
  for (std::size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].key != b.members[i].key || !same(a.members[i].value, b.members[i].value)) {
      return false;
    }
  }
  return true;
}

void check_shape(const vm::Reading& r) {
  using K = vm::Step::Kind;
  std::optional<vm::BigInt> area;
  std::size_t i = 0;
  for (; i < r.steps.size(); ++i) {
    const vm::Step& s = r.steps[i];
    FUZZ_CHECK(s.value != nullptr);
    if (s.kind == K::kWarnDimensions) {
      FUZZ_CHECK(s.second != nullptr);
      continue;
    }
    if (s.kind != K::kSetIndex) break;
    FUZZ_CHECK(i + 2 < r.steps.size() && r.steps[i + 1].kind == K::kSetWidth &&
               r.steps[i + 2].kind == K::kSetHeight);
    const vm::BigInt& w = r.steps[i + 1].number;
    const vm::BigInt& h = r.steps[i + 2].number;
    FUZZ_CHECK(w.positive() && h.positive());
    const vm::BigInt next = w * h;
    FUZZ_CHECK(!area || *area < next);
    area = next;
    i += 2;
  }
  if (r.error) {
    FUZZ_CHECK(i == r.steps.size());
    return;
  }
  FUZZ_CHECK(i + 2 == r.steps.size() && r.steps[i].kind == K::kSetFormatName &&
             r.steps[i + 1].kind == K::kSetDuration);
}

void any_bytes(std::string_view document) {
  const js::ParseResult parsed = js::parse(document);
  FUZZ_CHECK(parsed.value.has_value() != parsed.error.has_value());
  if (parsed.error) {
    FUZZ_CHECK(parsed.error->position <= js::code_points(document));
  } else {
    std::string again;
    write(again, *parsed.value);
    const js::ParseResult reread = js::parse(again);
    FUZZ_CHECK(reread.value && same(*parsed.value, *reread.value));
  }
  const vm::Reading r = vm::read_report(document);
  FUZZ_CHECK(r.parse_error.has_value() == parsed.error.has_value());
  if (!r.parse_error) check_shape(r);
}

void numeric_streams(FuzzedDataProvider& in) {
  std::string report = "{\"streams\": [";
  std::int64_t best_index = 0, best_area = -1;  // areas of two int32 values fit 64 bits
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 20);
  for (std::size_t k = 0; k < count; ++k) {
    const auto index = in.ConsumeIntegral<std::int64_t>();
    const auto width = in.ConsumeIntegral<std::int32_t>();
    const auto height = in.ConsumeIntegral<std::int32_t>();
    if (k > 0) report += ", ";
    report += "{\"index\": " + std::to_string(index) + ", \"width\": " + std::to_string(width) +
              ", \"height\": " + std::to_string(height) + "}";
    const std::int64_t area = std::int64_t{width} * height;
    if (width > 0 && height > 0 && area > best_area) best_area = area, best_index = index;
  }
  report += "]}";
  const vm::Reading r = vm::read_report(report);
  FUZZ_CHECK(!r.parse_error && !r.error);
  check_shape(r);
  const vm::Step* last_index = nullptr;
  for (const vm::Step& s : r.steps) {
    if (s.kind == vm::Step::Kind::kSetIndex) last_index = &s;
  }
  FUZZ_CHECK((last_index != nullptr) == (best_area > 0));
  if (last_index != nullptr) FUZZ_CHECK(last_index->value->text == std::to_string(best_index));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 4 != 0) {
    any_bytes(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  } else {
    FuzzedDataProvider in(data + 1, size - 1);
    numeric_streams(in);
  }
  return 0;
}
