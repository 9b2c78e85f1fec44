/*
 * Runs the range check, the time-of-day window check and the wait computation over tables of rows,
 * each naming the case it stands for. Times of day are built from raw hour, minute, second and
 * nanosecond fields and turned into seconds. Windows are judged against those seconds, while waits
 * are worked out from the fields of the current time and come back as whole seconds plus
 * microseconds. The tables concentrate on the edges: inclusive and exclusive bounds, windows that
 * run past midnight, windows of one instant, and fields far beyond their usual range.
 */
#include "vantor_protocol/utils/auto_annotation_task/concept_filter_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace vantor_protocol::utils::auto_annotation_task::concept_filter {
namespace {

struct RangeCase {
  const char* name;
  ThresholdRange range;
  double value;
  bool expected;
};

// A value passes only when it meets both bounds, each judged by its own inclusive flag. With both
// bounds at 0.5, one exclusive flag is therefore enough to refuse 0.5 itself. Bounds given the
// wrong way round (0.8 to 0.2) admit nothing and are not swapped.
TEST(InRange, Table) {
  // Comparisons with NaN are false, so a check written as "refuse if below or above" would let it
  // through; the row for it pins the refusal.
  const double nan = std::nan("");
  const RangeCase cases[] = {
      {"unset range admits nothing", {}, 0.0, false},
      {"unset range admits nothing above", {}, 0.5, false},
      {"inclusive 0..1 admits 0", {0.0, 1.0, true, true}, 0.0, true},
      {"inclusive 0..1 admits 1", {0.0, 1.0, true, true}, 1.0, true},
      {"exclusive 0..1 refuses 0", {0.0, 1.0, false, false}, 0.0, false},
      {"exclusive 0..1 refuses 1", {0.0, 1.0, false, false}, 1.0, false},
      {"exclusive 0..1 admits 0.5", {0.0, 1.0, false, false}, 0.5, true},
      {"one point inclusive", {0.5, 0.5, true, true}, 0.5, true},
      {"one point inclusive, other value", {0.5, 0.5, true, true}, 0.5000001, false},
      {"one point, exclusive lower", {0.5, 0.5, false, true}, 0.5, false},
      {"one point, exclusive upper", {0.5, 0.5, true, false}, 0.5, false},
      {"lower above upper", {0.8, 0.2, true, true}, 0.5, false},
      {"not a number", {0.0, 1.0, true, true}, nan, false},
      {"below the lower bound", {0.5, 1.0, true, true}, 0.3, false},
  };
  // The row name is streamed into the expectation so that a failure says which case broke, and the
  // loop still goes on to the remaining rows.
  for (const RangeCase& c : cases) EXPECT_EQ(in_range(c.value, c.range), c.expected) << c.name;
}

// Fields are stored unchecked, which lets the tables build 24:00, 75 seconds or an hour of 2^32 -
// 1.
TimeOfDay tod(std::uint32_t h, std::uint32_t m, std::uint32_t s = 0, std::uint32_t nanos = 0) {
  return TimeOfDay{h, m, s, nanos};
}

// Goes through time_of_day_seconds, so a row placed exactly on a bound compares equal to that
// bound as a double. For example, secs(7, 59, 59, 999999000) is 28799.999999, just under the 28800
// of 08:00.
double secs(std::uint32_t h, std::uint32_t m, std::uint32_t s = 0, std::uint32_t nanos = 0) {
  return time_of_day_seconds(tod(h, m, s, nanos));
}

TEST(TimeOfDaySeconds, SumsFieldsAsTheyAre) {
  // Exact comparison works here because these sums are representable as doubles: 0:01:01 plus
  // 500000000 ns is 60 + 1 + 0.5 = 61.5.
  EXPECT_EQ(secs(1, 0), 3600.0);
  EXPECT_EQ(secs(0, 1, 1, 500000000), 61.5);
  EXPECT_EQ(secs(24, 0), 86400.0);
  EXPECT_EQ(secs(0, 0, 75), 75.0);  // out of its usual range, taken as it is
}

struct WindowCase {
  const char* name;
  TimeOfDayWindow window;
  double at;
  bool active;
};

// The order of start and end picks the rule. A start before the end needs both bounds to hold; a
// start after the end means the window runs past midnight, and either bound is enough.
TEST(WindowActiveAt, Table) {
  const TimeOfDayWindow day_inclusive{tod(8, 0), tod(17, 0), true, true};
  const TimeOfDayWindow day_exclusive{tod(8, 0), tod(17, 0), false, false};
  // Wraps, since 22:00 (79200 s) is later than 06:00 (21600 s): 23:00 (82800) passes the start,
  // 05:00 (18000) passes the end, and 12:00 (43200) passes neither.
  const TimeOfDayWindow night{tod(22, 0), tod(6, 0), true, false};
  const TimeOfDayWindow night_exclusive_start_inclusive_end{tod(22, 0), tod(6, 0), false, true};
  // Expected to be active at 0.0 although both ends are exclusive, unlike a window at noon with an
  // exclusive end, which refuses its own instant. Equal bounds at midnight must not be treated
  // like equal bounds elsewhere.
  const TimeOfDayWindow midnight_exclusive{tod(0, 0), tod(0, 0), false, false};
  const TimeOfDayWindow early_exclusive_start{tod(0, 0), tod(6, 0), false, true};
  const TimeOfDayWindow noon_instant{tod(12, 0), tod(12, 0), true, true};
  const TimeOfDayWindow noon_instant_open{tod(12, 0), tod(12, 0), true, false};
  // An end of 24:00 counts as 86400 s, which is above the start's 79200, so this window does not
  // wrap. Folding 24:00 to 0 would turn it into a wrapping one.
  const TimeOfDayWindow late_evening{tod(22, 0), tod(24, 0), true, true};
  const WindowCase cases[] = {
      {"inclusive start", day_inclusive, secs(8, 0), true},
      {"inclusive end", day_inclusive, secs(17, 0), true},
      {"just before the start", day_inclusive, secs(7, 59, 59, 999999000), false},
      {"just after the end", day_inclusive, secs(17, 0, 0, 1000), false},
      {"exclusive start", day_exclusive, secs(8, 0), false},
      {"exclusive end", day_exclusive, secs(17, 0), false},
      {"inside", day_exclusive, secs(12, 0), true},
      {"wrapping, late", night, secs(23, 0), true},
      {"wrapping, early", night, secs(5, 0), true},
      {"wrapping, midday", night, secs(12, 0), false},
      {"wrapping, exclusive start", night_exclusive_start_inclusive_end, secs(22, 0), false},
      {"wrapping, inclusive end", night_exclusive_start_inclusive_end, secs(6, 0), true},
      {"wrapping, exclusive end", night, secs(6, 0), false},
      {"unset window always active", TimeOfDayWindow{}, secs(13, 14), true},
      {"midnight to midnight exclusive", midnight_exclusive, 0.0, true},
      {"exclusive start at midnight", early_exclusive_start, 0.0, false},
      {"just after an exclusive start at midnight", early_exclusive_start, 0.000001, true},
      {"one instant", noon_instant, secs(12, 0), true},
      {"one instant, a microsecond later", noon_instant, secs(12, 0, 0, 1000), false},
      {"one instant with an exclusive end", noon_instant_open, secs(12, 0), false},
      {"end of 24:00", late_evening, secs(23, 59, 59, 999999000), true},
      {"end of 24:00 at its start", late_evening, secs(22, 0), true},
  };
  for (const WindowCase& c : cases) EXPECT_EQ(window_active_at(c.window, c.at), c.active) << c.name;
}

// The wait is in normalised form: the microseconds are not negative, and the seconds carry the
// sign.
struct WaitCase {
  const char* name;
  TimeOfDayWindow window;
  TimeOfDay now;
  Wait wait;
};

constexpr std::int64_t kHour = 3600;
// Expected values widen this to 64 bits before multiplying, because a 32-bit unsigned product such
// as kMost * 3600 would wrap.
constexpr std::uint32_t kMost = 0xFFFFFFFFu;

// An inactive window waits for its start, a day later if the start has passed: at 17:30 that is
// 28800 - 63000 + 86400 = 52200 s, or 14 h 30 min. Rounding comes after the subtraction, so 400 ns
// past 07:00 leaves 3599.9999996 s, which becomes a full hour.
TEST(WaitUntilActive, TheExactValueRoundedToTheMicrosecond) {
  const TimeOfDayWindow day{tod(8, 0), tod(17, 0), true, true};
  const TimeOfDayWindow night{tod(22, 0), tod(6, 0), true, true};
  const TimeOfDayWindow exclusive_start{tod(8, 0), tod(17, 0), false, true};
  // Both ends exclude the only instant, so no time is active, yet a wait is still given: one
  // second past noon it is 43200 - 43201 + 86400 = 86399 s. A wait of zero therefore does not
  // prove that the window is open.
  const TimeOfDayWindow never{tod(12, 0), tod(12, 0), false, false};
  const WaitCase cases[] = {
      {"an hour before", day, tod(7, 0), {kHour, 0}},
      {"after the end: the start on the next day", day, tod(17, 30), {14 * kHour + 1800, 0}},
      {"evening", day, tod(18, 0), {14 * kHour, 0}},
      {"active", day, tod(12, 0), {0, 0}},
      {"wrapping window at midday", night, tod(12, 0), {10 * kHour, 0}},
      {"unset window", TimeOfDayWindow{}, tod(3, 0), {0, 0}},
      {"rounded to the microsecond", day, tod(7, 0, 0, 400), {kHour, 0}},
      // Not active yet, and nothing to wait for: the next round finds the
      // clock past the start.
      {"at an exclusive start", exclusive_start, tod(8, 0), {0, 0}},
      {"a microsecond before an exclusive start",
       exclusive_start,
       tod(7, 59, 59, 999999000),
       {0, 1}},
      {"a fraction of a microsecond before the start", day, tod(7, 59, 59, 999999800), {0, 0}},
      {"half a millisecond before the start", day, tod(7, 59, 59, 999500000), {0, 500}},
      {"a one-instant window that never opens, at its instant", never, tod(12, 0), {0, 0}},
      {"a one-instant window that never opens, later", never, tod(12, 0, 1), {24 * kHour - 1, 0}},
  };
  for (const WaitCase& c : cases) {
    const Wait got = wait_until_active(c.window, c.now);
    EXPECT_TRUE(got == c.wait) << c.name << ": " << got.seconds << " s " << got.micros << " us";
  }
}

// Fields enter the arithmetic as they are: nothing wraps, whatever the
// message carries.
TEST(WaitUntilActive, FieldsFarOutOfTheirRanges) {
  // With the end fixed at 09:00, each start used here lies after it, so the window wraps and 12:00
  // falls in the gap before the start. The expected wait is then simply the start minus 43200 s.
  const auto from = [](TimeOfDay start) { return TimeOfDayWindow{start, tod(9, 0), true, false}; };
  const WaitCase cases[] = {
      {"hours 2^32 - 1", from(tod(kMost, 0)), tod(12, 0), {std::int64_t{kMost} * 3600 - 43200, 0}},
      {"hours 25", from(tod(25, 0)), tod(12, 0), {90000 - 43200, 0}},
      {"minutes 2^32 - 1", from(tod(0, kMost)), tod(12, 0), {std::int64_t{kMost} * 60 - 43200, 0}},
      {"nanos 2^32 - 1", from(tod(12, 0, 0, kMost)), tod(12, 0), {4, 294967}},
      // 15723875266999.294967295 s is held as the double nearest it,
      // 15723875266999.294921875.
      {"every field 2^32 - 1",
       from(tod(kMost, kMost, kMost, kMost)),
       tod(12, 0),
       {15723875266995 + 4 - 43200, 294922}},
      // A time of day beyond a day (never the clock's) past the start: the
      // start "on the following day" lies behind it.
      {"now at 100:00:00.5",
       TimeOfDayWindow{tod(8, 0), tod(17, 0), true, true},
       tod(100, 0, 0, 500000000),
       {-244801, 500000}},
  };
  // The last row gives 28800 - 360000.5 + 86400 = -244800.5 s. Seconds are rounded down, hence
  // -244801 with 500000 microseconds added back.
  for (const WaitCase& c : cases) {
    const Wait got = wait_until_active(c.window, c.now);
    EXPECT_TRUE(got == c.wait) << c.name << ": " << got.seconds << " s " << got.micros << " us";
  }
}

}  // namespace
}  // namespace vantor_protocol::utils::auto_annotation_task::concept_filter
