#include "vantor_protocol/base_runner/truncation_core.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace vantor_protocol::base_runner::truncation {
namespace {

TEST(TruncationSizes, LimitTargetAndSuffix) {
  EXPECT_EQ(kMaxRunnerResponseSize, 134217728);
  EXPECT_EQ(target_size(kMaxRunnerResponseSize), 127506841);
  EXPECT_EQ(kTruncationSuffix.size(), 42u);
  EXPECT_EQ(kTruncationSuffix.substr(0, 2), "\n\n");
}

TEST(TruncationSizes, WorkedExampleOfALongAsciiText) {
  const std::int64_t original = 268435456;
  const std::int64_t target = target_size(kMaxRunnerResponseSize);
  EXPECT_EQ(kept_characters(200000000, target, original), 85499999);

  // The plan for an ASCII text needs only its length: a view over a buffer
  // of that many bytes stands in for the text.
  const std::string text(200000000, 'a');
  const TextCut cut = plan_text_cut(text, /*ascii=*/true, target, original);
  ASSERT_TRUE(cut.applies);
  EXPECT_EQ(cut.measure, 200000000);
  EXPECT_EQ(cut.kept, 85499999);
  EXPECT_EQ(cut.kept_bytes, 85499999u);
  EXPECT_EQ(cut.new_measure, 85500041);
  const std::int64_t current = original - cut.size_drop();
  EXPECT_EQ(current, 153935497);
  EXPECT_GT(current, target);  // so the next output is processed too
}

struct CutCase {
  const char* name;
  std::string text;
  bool ascii;
  std::int64_t target;
  std::int64_t current;
  bool applies;
  std::int64_t kept;
  std::size_t kept_bytes;
  std::int64_t drop;
};

class TextCuts : public ::testing::TestWithParam<CutCase> {};

TEST_P(TextCuts, Plan) {
  const CutCase& c = GetParam();
  const TextCut cut = plan_text_cut(c.text, c.ascii, c.target, c.current);
  EXPECT_EQ(cut.measure, static_cast<std::int64_t>(c.text.size()));
  EXPECT_EQ(cut.applies, c.applies);
  if (!c.applies) return;
  EXPECT_EQ(cut.kept, c.kept);
  EXPECT_EQ(cut.kept_bytes, c.kept_bytes);
  EXPECT_EQ(cut.size_drop(), c.drop);
}

std::string repeat(const std::string& unit, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += unit;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TextCuts,
    ::testing::Values(
        // 1000 is left alone, 1001 is cut.
        CutCase{"measure_1000_untouched", std::string(1000, 'x'), true, 50, 100, false, 0, 0, 0},
        CutCase{"measure_1001_cut", std::string(1001, 'x'), true, 50, 100, true, 450, 450,
                1001 - 450 - 42},
        // The floor of 100 characters: 2000 * 0.01 * 0.9 = 18 -> 100.
        CutCase{"never_fewer_than_100", std::string(2000, 'x'), true, 1, 100, true, 100, 100,
                2000 - 142},
        // 600 three-byte characters measure 1800 bytes; 1800 * 0.5 * 0.9 = 810
        // characters is more than the text has: all kept, the suffix added,
        // the estimate grows by 42.
        CutCase{"multibyte_kept_whole_grows_by_suffix", repeat("\xE2\x82\xAC", 600), false, 50, 100,
                true, 810, 1800, -42},
        // 1000 two-byte characters measure 2000; 2000 * 0.25 * 0.9 = 450
        // characters = 900 bytes kept.
        CutCase{"multibyte_cut_by_characters", repeat("\xC3\xA9", 1000), false, 25, 100, true, 450,
                900, 2000 - 942},
        // Mixed text: ASCII then two-byte characters; the cut counts code
        // points across both.
        CutCase{"mixed_cut_by_code_points", std::string(500, 'a') + repeat("\xC3\xA9", 500), false,
                60, 100, true, 810, 500 + 2 * 310, 1500 - (500 + 620) - 42}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// Limits far outside the usual range, as a host may set them: the products
// fall outside the 64-bit range or are no number at all, and must still give
// a defined answer (the floor of 100, or everything).
struct OddLimitCase {
  const char* name;
  std::int64_t measure;
  std::int64_t target;
  std::int64_t current;
  std::int64_t kept;
};

class OddLimits : public ::testing::TestWithParam<OddLimitCase> {};

TEST_P(OddLimits, KeptCharactersStayDefined) {
  const OddLimitCase& c = GetParam();
  EXPECT_EQ(kept_characters(c.measure, c.target, c.current), c.kept);
}

constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMostNegative = std::numeric_limits<std::int64_t>::min();

INSTANTIATE_TEST_SUITE_P(
    Table, OddLimits,
    ::testing::Values(
        // A vast negative limit: the product is far below the 64-bit range.
        OddLimitCase{"vast_negative_target", 2000, target_size(kMostNegative), 100, 100},
        // Once the estimate has gone below zero under such a limit, the ratio
        // is vast and positive: nothing needs cutting.
        OddLimitCase{"estimate_below_zero", 2000, target_size(kMostNegative), -1, kHuge},
        // An estimate of zero: the ratio is infinite, or no number.
        OddLimitCase{"zero_estimate", 2000, 1000, 0, kHuge},
        OddLimitCase{"zero_over_zero", 2000, 0, 0, 100},
        OddLimitCase{"vast_positive_target", kHuge, kHuge, 1, kHuge}),
    [](const ::testing::TestParamInfo<OddLimitCase>& info) {
      return std::string(info.param.name);
    });

TEST(TruncationSizes, TargetOfTheExtremeLimits) {
  EXPECT_EQ(target_size(kHuge), 8762203435012036608);
  EXPECT_EQ(target_size(kMostNegative), -8762203435012036608);
  EXPECT_EQ(target_size(0), 0);
}

TEST(Utf8, CodePointsAndPrefixes) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(code_points(s), 5);
  EXPECT_EQ(prefix_bytes(s, 0), 0u);
  EXPECT_EQ(prefix_bytes(s, 1), 1u);
  EXPECT_EQ(prefix_bytes(s, 2), 3u);
  EXPECT_EQ(prefix_bytes(s, 3), 6u);
  EXPECT_EQ(prefix_bytes(s, 4), 10u);
  EXPECT_EQ(prefix_bytes(s, 5), 11u);
  EXPECT_EQ(prefix_bytes(s, 99), 11u);
}

}  // namespace
}  // namespace vantor_protocol::base_runner::truncation
