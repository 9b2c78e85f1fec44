/*
 * Tests a running statistic over microsecond samples and the conversions that present such values
 * as text, as seconds with nanoseconds, or as milliseconds. The statistic is fed one sample at a
 * time and keeps mean, maximum, latest and count without storing the samples. The conversions
 * differ in how they round, above all for negative input, and the tables fix those differences.
 */
#include "vantor_protocol/utils/auto_annotation_task/metrics_core.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>

namespace vantor_protocol::utils::auto_annotation_task::metrics {
namespace {

constexpr std::int64_t kSecond = 1000000;

Statistic of(std::initializer_list<std::int64_t> samples) {
  Statistic s;
  for (std::int64_t x : samples) s.add(x);
  return s;
}

struct StatisticCase {
  const char* name;
  // The list only refers to its values, whose storage is tied to the cases array it is initialised
  // in; a copy of a row kept beyond the test could dangle.
  std::initializer_list<std::int64_t> samples;
  std::int64_t mean, max, last, count;
};

TEST(Statistic, Table) {
  // The mean moves by a rounded fraction of the distance to the new sample. For 1, 2, 2 the steps
  // are 1/2 and 1/3, both rounded to 0, so it stays 1, although 5/3 taken at the end would round
  // to 2.
  const StatisticCase cases[] = {
      {"delays of 1, 2 and 3 s",
       {kSecond, 2 * kSecond, 3 * kSecond},
       2 * kSecond,
       3 * kSecond,
       3 * kSecond,
       3},
      {"1.5 us rounds to 2 us", {0, 3}, 2, 3, 3, 2},
      {"rounded at each step, not at the end", {1, 2, 2}, 1, 2, 2, 3},
      {"latest is not the largest", {3 * kSecond, kSecond}, 2 * kSecond, 3 * kSecond, kSecond, 2},
      {"one sample", {7}, 7, 7, 7, 1},
      {"negative samples", {-4, -1}, -2, -1, -1, 2},  // -1.5 rounds to the even -2
  };
  for (const StatisticCase& c : cases) {
    const Statistic s = of(c.samples);
    EXPECT_TRUE(s.has_samples) << c.name;
    EXPECT_EQ(s.mean, c.mean) << c.name;
    EXPECT_EQ(s.max, c.max) << c.name;
    EXPECT_EQ(s.last, c.last) << c.name;
    EXPECT_EQ(s.count, c.count) << c.name;
  }
  // The flag tells an empty statistic from one whose samples happen to be zero.
  EXPECT_FALSE(Statistic{}.has_samples);
}

// Rounding acts on the stored double, so a decimal half goes whichever way its binary value leans:
// 0.0025 is held slightly above the half and becomes 0.003.
TEST(Texts, SecondsAndPercent) {
  EXPECT_EQ(seconds_text(1500000), "1.500s");
  EXPECT_EQ(seconds_text(1500), "0.002s");  // 0.0015 is stored just above the half
  EXPECT_EQ(seconds_text(2500), "0.003s");
  EXPECT_EQ(seconds_text(-250000), "-0.250s");
  EXPECT_EQ(seconds_text(90 * kSecond), "90.000s");
  EXPECT_EQ(seconds_text(0), "0.000s");
  EXPECT_EQ(percent_text(0.0), "0.00%");
  EXPECT_EQ(percent_text(0.123456), "12.35%");
  EXPECT_EQ(percent_text(0.9), "90.00%");
  EXPECT_EQ(percent_text(0.125), "12.50%");
  EXPECT_EQ(percent_text(0.0025), "0.25%");
}

struct PartsCase {
  std::int64_t micros;
  std::int64_t seconds;
  std::int32_t nanos;
};

// Seconds are cut toward zero and both parts share the sign: -1.5 s is -1 and -500000000. When the
// seconds are 0, the nanos alone carry the sign.
TEST(DurationParts, NormalisedAsTheDurationType) {
  const PartsCase cases[] = {{1500000, 1, 500000000},
                             {-250000, 0, -250000000},
                             {-1500000, -1, -500000000},
                             {0, 0, 0},
                             {86400 * kSecond + 1, 86400, 1000}};
  for (const PartsCase& c : cases) {
    const DurationParts p = duration_parts(c.micros);
    EXPECT_EQ(p.seconds, c.seconds) << c.micros;
    EXPECT_EQ(p.nanos, c.nanos) << c.micros;
  }
}

// Here nanos are never negative, so seconds go down to the next whole one: -0.25 s is -1 plus
// 750000000 ns. Using duration_parts in place of this would break times before the epoch.
TEST(TimestampParts, WholeSecondsRoundedDown) {
  const PartsCase cases[] = {{250000, 0, 250000000},
                             {-250000, -1, 750000000},
                             {1700000000 * kSecond + 123456, 1700000000, 123456000},
                             {0, 0, 0},
                             {-kSecond, -1, 0}};
  for (const PartsCase& c : cases) {
    const TimestampParts p = timestamp_parts(c.micros);
    EXPECT_EQ(p.seconds, c.seconds) << c.micros;
    EXPECT_EQ(p.nanos, c.nanos) << c.micros;
  }
}

// The order of operations is part of the result: dividing the microseconds by 1000 directly would
// give 1001 for 1001000, not 1000.
TEST(FrameTimeMillis, TruncatedAfterTheDoubleProduct) {
  EXPECT_EQ(frame_time_millis(0), 0.0);
  EXPECT_EQ(frame_time_millis(1234000), 1234.0);
  EXPECT_EQ(frame_time_millis(1001000), 1000.0);  // 1.001 * 1000 is 1000.9999999999999
  EXPECT_EQ(frame_time_millis(1234568), 1234.0);
  EXPECT_EQ(frame_time_millis(-1500), -1.0);  // truncated toward zero
}

}  // namespace
}  // namespace vantor_protocol::utils::auto_annotation_task::metrics
