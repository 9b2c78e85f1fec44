// Truncation planning of oversized outputs: for any size limit and running
// estimate the arithmetic stays defined; a text is cut only at a character
// boundary, never keeps more than it has, and, while the estimate is over a
// positive target, keeps at most 90 % of the text (or the floor of 100
// characters); the ASCII shortcut plans exactly as the general path.
//
// Input: three 64-bit numbers (limit, estimate, a text measure), a flag and
// the text's bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "vantor_protocol/base_runner/truncation_core.h"

namespace tc = vantor_protocol::base_runner::truncation;

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

void check_kept_characters(std::int64_t measure, std::int64_t target, std::int64_t current) {
  const std::int64_t kept = tc::kept_characters(measure, target, current);
  FUZZ_CHECK(kept >= tc::kMinKeptCharacters);
  if (target > 0 && current > target && measure >= 0) {
    const auto most = static_cast<std::int64_t>(static_cast<double>(measure) * 0.9);
    FUZZ_CHECK(kept <= std::max(tc::kMinKeptCharacters, most));
  }
}

void check_cut(const std::string& text, bool ascii, std::int64_t target, std::int64_t current) {
  const tc::TextCut cut = tc::plan_text_cut(text, ascii, target, current);
  const auto size = static_cast<std::int64_t>(text.size());
  FUZZ_CHECK(cut.measure == size);
  FUZZ_CHECK(cut.applies == (size > tc::kMinTextToShorten));
  if (!cut.applies) return;
  FUZZ_CHECK(cut.kept == tc::kept_characters(size, target, current));
  FUZZ_CHECK(cut.kept_bytes <= text.size());
  FUZZ_CHECK(cut.kept_bytes == text.size() || !continuation(text[cut.kept_bytes]));
  const std::int64_t all = tc::code_points(text);
  FUZZ_CHECK(tc::code_points(std::string_view(text).substr(0, cut.kept_bytes)) ==
             std::min(cut.kept, all));
  FUZZ_CHECK(cut.new_measure ==
             static_cast<std::int64_t>(cut.kept_bytes + tc::kTruncationSuffix.size()));
  FUZZ_CHECK(cut.size_drop() == size - cut.new_measure);
  if (ascii) {
    const tc::TextCut general = tc::plan_text_cut(text, false, target, current);
    FUZZ_CHECK(general.kept == cut.kept && general.kept_bytes == cut.kept_bytes &&
               general.new_measure == cut.new_measure);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto limit = in.ConsumeIntegral<std::int64_t>();
  const auto current = in.ConsumeIntegral<std::int64_t>();
  const auto measure = in.ConsumeIntegral<std::int64_t>();
  const bool ascii = in.ConsumeBool();
  const std::string bytes = in.ConsumeRemainingBytesAsString();

  const std::int64_t target = tc::target_size(limit);
  check_kept_characters(measure, target, current);

  std::string text;
  if (ascii) {
    text = bytes;
    for (char& c : text) c = static_cast<char>(c & 0x7F);
  } else {
    text = fuzz::to_utf8(bytes);
  }
  check_cut(text, ascii, target, current);

  // Arbitrary bytes (not UTF-8): prefixes stay within the text and grow with
  // the count.
  const std::int64_t n = measure % 4096;
  const std::size_t shorter = tc::prefix_bytes(bytes, n);
  const std::size_t longer = tc::prefix_bytes(bytes, n + 1);
  FUZZ_CHECK(shorter <= longer && longer <= bytes.size());
  return 0;
}
