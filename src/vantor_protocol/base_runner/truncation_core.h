// Size arithmetic of oversized unary outputs: how far to shrink, how much of
// a long text to keep, and what a shortened text measures.
//
// Sizes are bytes of the serialized result. Texts are measured by their
// UTF-8 encoding; for an all-ASCII text that is its character count, which
// callers can take without encoding it. Texts are cut by code points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantor_protocol::base_runner::truncation {

// The largest result posted unchanged (128 MiB).
constexpr std::int64_t kMaxRunnerResponseSize = 128LL * 1024 * 1024;

// Appended to every shortened text.
constexpr std::string_view kTruncationSuffix = "\n\n[TRUNCATED - output exceeded size limit]";

// Texts measuring at most this are never shortened.
constexpr std::int64_t kMinTextToShorten = 1000;
// A shortened text keeps at least this many characters before the suffix.
constexpr std::int64_t kMinKeptCharacters = 100;

// Shrinking stops once the running size estimate is at or below this:
// the integer part of max_size * 0.95.
std::int64_t target_size(std::int64_t max_size);

// Characters to keep of a text measuring `text_measure`, given the running
// estimate `current_size` and the target: the larger of 100 and the integer
// part of text_measure * (target / current) * 0.9, multiplied in that order.
std::int64_t kept_characters(std::int64_t text_measure, std::int64_t target_size,
                             std::int64_t current_size);

// Number of code points in valid UTF-8 text.
std::int64_t code_points(std::string_view utf8);

// Byte length of the first `count` code points of valid UTF-8 text (all of it
// when it has fewer).
std::size_t prefix_bytes(std::string_view utf8, std::int64_t count);

// How one text is shortened.
struct TextCut {
  bool applies = false;          // the text measures over kMinTextToShorten
  std::int64_t measure = 0;      // measure of the text as it was
  std::int64_t kept = 0;         // characters kept before the suffix
  std::size_t kept_bytes = 0;    // UTF-8 bytes of those characters
  std::int64_t new_measure = 0;  // measure of kept part + suffix
  // How much the running estimate drops (negative when the suffix outweighs
  // what was cut, as for a text of multi-byte characters kept whole).
  std::int64_t size_drop() const { return measure - new_measure; }
};

// Plans the cut of a UTF-8 text. `ascii` says the caller knows the text is
// all ASCII, so that neither measure nor cut needs to look at its bytes.
TextCut plan_text_cut(std::string_view utf8, bool ascii, std::int64_t target_size,
                      std::int64_t current_size);

}  // namespace vantor_protocol::base_runner::truncation
