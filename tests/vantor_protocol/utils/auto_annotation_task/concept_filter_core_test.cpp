/*
 * Checks table by table whether a value lies in a threshold range, how a time of day becomes
 * seconds, whether a daily window is active at a given second, and how long to wait until it next
 * is. The table tests walk their rows in one loop and tag a failure with the row's name. The
 * window tables build their times through tod and secs, so a wrong sum in time_of_day_seconds
 * shifts those rows as well. Moments are given in seconds as doubles, while waits are compared as
 * whole microseconds.
 */
#include "vantor_protocol/utils/auto_annotation_task/concept_filter_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace vantor_protocol::utils::auto_annotation_task::concept_filter {
namespace {

// The range is filled in the order lower, upper, lower inclusive, upper inclusive, which the two
// one-point rows with a single exclusive end depend on.
struct RangeCase {
  const char* name;
  ThresholdRange range;
  double value;
  bool expected;
};

TEST(InRange, Table) {
  // NaN compares false with both bounds, so a test written as "refuse if below or above" would let
  // it through; its row demands a refusal.
  const double nan = std::nan("");
  // An empty range refuses even 0.0, the opposite of an unset window further down, which is active
  // at all times. A range of one point admits its value only when both ends are inclusive, and
  // reversed bounds such as 0.8 to 0.2 admit nothing instead of wrapping as a time window does.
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
  for (const RangeCase& c : cases) EXPECT_EQ(in_range(c.value, c.range), c.expected) << c.name;
}

TimeOfDay tod(std::uint32_t h, std::uint32_t m, std::uint32_t s = 0, std::uint32_t nanos = 0) {
  return TimeOfDay{h, m, s, nanos};
}

// Going through the function under test keeps the rows on the same arithmetic as the window
// bounds, so comparisons exactly at a bound are exact.
double secs(std::uint32_t h, std::uint32_t m, std::uint32_t s = 0, std::uint32_t nanos = 0) {
  return time_of_day_seconds(tod(h, m, s, nanos));
}

// The fields are neither normalised nor range checked: 0:01:01 plus 500000000 ns gives 60 + 1 +
// 0.5 = 61.5. Accepting 24:00 as 86400 matters below, where it serves as the end of a window.
TEST(TimeOfDaySeconds, SumsFieldsAsTheyAre) {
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

TEST(WindowActiveAt, Table) {
  const TimeOfDayWindow day_inclusive{tod(8, 0), tod(17, 0), true, true};
  const TimeOfDayWindow day_exclusive{tod(8, 0), tod(17, 0), false, false};
  // A start later than the end wraps past midnight: 22:00 to 06:00 holds 23:00 and 05:00 but not
  // 12:00.
  const TimeOfDayWindow night{tod(22, 0), tod(6, 0), true, false};
  const TimeOfDayWindow night_exclusive_start_inclusive_end{tod(22, 0), tod(6, 0), false, true};
  // Equal ends at midnight stand for the whole day, so 0.0 is active even with both ends
  // exclusive. Equal ends at another time, as in the noon windows, mean a single instant.
  const TimeOfDayWindow midnight_exclusive{tod(0, 0), tod(0, 0), false, false};
  // Shares the midnight start but has a different end, so the whole-day reading does not apply and
  // 0.0 itself is refused; one microsecond later is active.
  const TimeOfDayWindow early_exclusive_start{tod(0, 0), tod(6, 0), false, true};
  const TimeOfDayWindow noon_instant{tod(12, 0), tod(12, 0), true, true};
  const TimeOfDayWindow noon_instant_open{tod(12, 0), tod(12, 0), true, false};
  // The end is 86400 seconds and not 0, so the window does not wrap, and the last microsecond
  // before midnight still falls inside.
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

struct WaitCase {
  const char* name;
  TimeOfDayWindow window;
  double now;
  std::int64_t micros;
};

constexpr std::int64_t kHour = 3600LL * 1000000;
constexpr std::int64_t kMinute = 60LL * 1000000;

// The wait is zero exactly when the window is active. Otherwise it runs to the next start, on the
// following day if today's has passed: from 17:30 to 08:00 is 6.5 h to midnight plus 8 h, or 14 h
// 30 min.
TEST(MicrosUntilActive, Table) {
  const TimeOfDayWindow day{tod(8, 0), tod(17, 0), true, true};
  const TimeOfDayWindow night{tod(22, 0), tod(6, 0), true, true};
  const TimeOfDayWindow exclusive_start{tod(8, 0), tod(17, 0), false, true};
  // Start and end coincide and both are excluded, so no moment is active. The wait is still
  // finite, aimed at the next noon: one second past noon it is 24 h less one second.
  const TimeOfDayWindow never{tod(12, 0), tod(12, 0), false, false};
  // The rows at 0.5 ms and 2 ms before the start lie on either side of the shortest wait: the
  // first gets that minimum, the second its own 2000 microseconds.
  const WaitCase cases[] = {
      {"an hour before", day, secs(7, 0), kHour},
      {"after the end: the start on the next day", day, secs(17, 30), 14 * kHour + 30 * kMinute},
      {"evening", day, secs(18, 0), 14 * kHour},
      {"active", day, secs(12, 0), 0},
      {"wrapping window at midday", night, secs(12, 0), 10 * kHour},
      {"unset window", TimeOfDayWindow{}, secs(3, 0), 0},
      {"rounded to the microsecond", day, secs(7, 0) + 0.0000004, kHour},
      // Not active yet, though the plain difference is zero: a short wait.
      {"at an exclusive start", exclusive_start, secs(8, 0), kShortestInactiveWaitMicros},
      {"a fraction of a microsecond before the start", day, secs(8, 0) - 2e-7,
       kShortestInactiveWaitMicros},
      {"half a millisecond before the start", day, secs(8, 0) - 0.0005,
       kShortestInactiveWaitMicros},
      {"two milliseconds before the start", day, secs(8, 0) - 0.002, 2000},
      {"a one-instant window that never opens, at its instant", never, secs(12, 0),
       kShortestInactiveWaitMicros},
      {"a one-instant window that never opens, later", never, secs(12, 0, 1), 24 * kHour - 1000000},
  };
  for (const WaitCase& c : cases) {
    EXPECT_EQ(micros_until_active(c.window, c.now), c.micros) << c.name;
  }
  // A positive minimum keeps "not active yet" distinct from the 0 that means active, and the upper
  // limit of one second keeps a caller from sleeping far past an opening that is only a moment
  // away.
  EXPECT_LE(kShortestInactiveWaitMicros, 1000000);
  EXPECT_GT(kShortestInactiveWaitMicros, 0);
}

}  // namespace
}  // namespace vantor_protocol::utils::auto_annotation_task::concept_filter
