#include "vantor_protocol/base_runner/truncation_core.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantor_protocol::base_runner::truncation {

std::int64_t target_size(std::int64_t max_size) {
  return static_cast<std::int64_t>(std::trunc(static_cast<double>(max_size) * 0.95));
}

std::int64_t kept_characters(std::int64_t text_measure, std::int64_t target_size,
                             std::int64_t current_size) {
  // Real arithmetic in this order, as the estimate's consumers compute it;
  // reordering the products changes the last digit for large texts.
  const double ratio = static_cast<double>(target_size) / static_cast<double>(current_size);
  const double product = static_cast<double>(text_measure) * ratio * 0.9;
  // Odd limits (a negative or vast size limit, an estimate at or below zero)
  // give products outside the 64-bit range, or no number at all; converting
  // those is undefined, so they are settled here: anything not above the
  // floor keeps the floor, anything too large keeps everything.
  if (!(product > static_cast<double>(kMinKeptCharacters))) return kMinKeptCharacters;
  if (!(product < 0x1p63)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::trunc(product));
}

namespace {

// Continuation bytes of UTF-8 are 10xxxxxx; every other byte starts a code
// point.
inline bool starts_code_point(unsigned char c) { return (c & 0xC0) != 0x80; }

}  // namespace

std::int64_t code_points(std::string_view utf8) {
  std::int64_t n = 0;
  for (unsigned char c : utf8) n += starts_code_point(c) ? 1 : 0;
  return n;
}

std::size_t prefix_bytes(std::string_view utf8, std::int64_t count) {
  if (count <= 0) return 0;
  std::int64_t seen = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if (starts_code_point(static_cast<unsigned char>(utf8[i]))) {
      if (seen == count) return i;
      ++seen;
    }
  }
  return utf8.size();
}

TextCut plan_text_cut(std::string_view utf8, bool ascii, std::int64_t target_size,
                      std::int64_t current_size) {
  TextCut cut;
  cut.measure = static_cast<std::int64_t>(utf8.size());
  if (cut.measure <= kMinTextToShorten) return cut;
  cut.applies = true;
  cut.kept = kept_characters(cut.measure, target_size, current_size);
  if (ascii) {
    cut.kept_bytes = static_cast<std::size_t>(std::min<std::int64_t>(cut.kept, cut.measure));
  } else {
    cut.kept_bytes = prefix_bytes(utf8, cut.kept);
  }
  cut.new_measure = static_cast<std::int64_t>(cut.kept_bytes) +
                    static_cast<std::int64_t>(kTruncationSuffix.size());
  return cut;
}

}  // namespace vantor_protocol::base_runner::truncation
