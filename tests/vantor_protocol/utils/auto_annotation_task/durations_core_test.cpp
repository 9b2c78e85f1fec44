/*
 * Checks the conversions between seconds held as doubles and whole microseconds against the
 * results of Python's timedelta. Ties round to the even neighbour throughout. One conversion
 * yields a single 64-bit microsecond count or an error kind, the other a pair of seconds and
 * microseconds that reaches much larger durations, and the tests hold the two to the same answer
 * wherever both apply.
 */
#include "vantor_protocol/utils/auto_annotation_task/durations_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace vantor_protocol::utils::auto_annotation_task {
namespace {

struct DivisionCase {
  std::int64_t a, b, expected;
};

// Expected values are those of timedelta(microseconds=a) / b.
TEST(DivideRoundHalfEven, MatchesTimedeltaDivision) {
  // Only exact halves go to the even side: 3/2 and 5/2 both give 2, while 7/3 is simply nearest to
  // 2. The last row is 2^63 - 1 over 2, a tie that goes up to 2^62; adding half the divisor before
  // dividing would overflow there.
  const DivisionCase cases[] = {
      {3, 2, 2},
      {5, 2, 2},
      {1, 2, 0},
      {-1, 2, 0},
      {-3, 2, -2},
      {7, 3, 2},
      {-7, 3, -2},
      {1, 3, 0},
      {2, 4, 0},
      {6, 4, 2},
      {10, 4, 2},
      {0, 5, 0},
      {-5, 2, -2},
      {9, 1, 9},
      {3, -2, -2},
      {5, -2, -2},
      {7, -3, -2},
      {1000001, 2, 500000},
      {std::numeric_limits<std::int64_t>::max(), 2, 4611686018427387904},
  };
  for (const DivisionCase& c : cases) {
    EXPECT_EQ(divide_round_half_even(c.a, c.b), c.expected) << c.a << " / " << c.b;
  }
}

struct SecondsCase {
  double seconds;
  std::int64_t micros;
};

// Expected values are those of timedelta(seconds=x), computed by CPython.
TEST(MicrosFromSeconds, MatchesTimedeltaOfSeconds) {
  const SecondsCase cases[] = {
      {0.0, 0},
      {5e-07, 0},  // halfway: to the even 0
      {1.5e-06, 2},
      {2.5e-06, 2},
      {-5e-07, 0},
      {-1.5e-06, -2},
      {-2.5e-06, -2},
      {1.0000005, 1000001},  // the double lies just above the halfway point
      {0.1, 100000},
      {0.7, 700000},
      {1e-07, 0},
      {123456.7890125, 123456789012},
      {3599.9999995, 3599999999},
      {43200.0, 43200000000},
      {0.8999999999999999, 900000},
      {1.2345678, 1234568},
      {9.99999949999, 9999999},
      {1099511627776.0, 1099511627776000000},
      {-86400.25, -86400250000},
  };
  for (const SecondsCase& c : cases) {
    // The error is checked beside the count because the count carries a result only when the error
    // is kNone.
    const MicrosFromSeconds result = micros_from_seconds(c.seconds);
    EXPECT_EQ(result.error, SecondsError::kNone) << c.seconds;
    EXPECT_EQ(result.micros, c.micros) << c.seconds;
  }
}

// As a timedelta holds a duration: whole seconds rounded down, microseconds
// in [0, 10^6), and the rounding of micros_from_seconds.
TEST(SplitSeconds, NormalisedLikeATimedelta) {
  struct Case {
    double seconds;
    SecondsAndMicros parts;
  };
  const Case cases[] = {
      {0.0, {0, 0}},
      {2.5e-06, {0, 2}},
      {-1.5e-06, {-1, 999998}},
      {-0.5, {-1, 500000}},
      {-86400.25, {-86401, 750000}},
      {0.9999995, {1, 0}},                                // rounds up into the next second
      {1.5723975366999295e13, {15723975366999, 294922}},  // beyond 64-bit microseconds
      {9.1e18, {9100000000000000000, 0}},
  };
  for (const Case& c : cases) {
    const std::optional<SecondsAndMicros> parts = split_seconds(c.seconds);
    // Must stop the test on failure, since the lines below dereference the optional.
    ASSERT_TRUE(parts.has_value()) << c.seconds;
    EXPECT_TRUE(*parts == c.parts) << c.seconds << ": " << parts->seconds << " " << parts->micros;
    const MicrosFromSeconds micros = micros_from_seconds(c.seconds);
    // The large rows are skipped here: 1.57e13 s is about 1.57e19 microseconds, above the 64-bit
    // limit of about 9.22e18, so the sum below would overflow.
    if (micros.error == SecondsError::kNone) {
      EXPECT_EQ(micros.micros, parts->seconds * kMicrosPerSecond + parts->micros) << c.seconds;
    }
  }
  EXPECT_FALSE(split_seconds(std::nan("")).has_value());
  EXPECT_FALSE(split_seconds(-std::numeric_limits<double>::infinity()).has_value());
  // Whole seconds must fit 64 bits too: 9.3e18 is past 2^63 (about 9.22e18), while the table's
  // 9.1e18 is still below it.
  EXPECT_FALSE(split_seconds(9.3e18).has_value());
}

TEST(MicrosFromSeconds, RefusesWhatHasNoDuration) {
  EXPECT_EQ(micros_from_seconds(std::nan("")).error, SecondsError::kNotANumber);
  EXPECT_EQ(micros_from_seconds(std::numeric_limits<double>::infinity()).error,
            SecondsError::kInfinite);
  EXPECT_EQ(micros_from_seconds(-std::numeric_limits<double>::infinity()).error,
            SecondsError::kInfinite);
  EXPECT_EQ(micros_from_seconds(1e300).error, SecondsError::kOutOfRange);
  // A finite and ordinary-looking value can still be refused: -1e13 s is -1e19 microseconds, below
  // the 64-bit minimum.
  EXPECT_EQ(micros_from_seconds(-1e13).error, SecondsError::kOutOfRange);
}

TEST(SecondsOf, IsTotalSeconds) {
  EXPECT_EQ(seconds_of(1500000), 1.5);
  EXPECT_EQ(seconds_of(-250000), -0.25);
  EXPECT_EQ(seconds_of(1), 1e-06);
}

}  // namespace
}  // namespace vantor_protocol::utils::auto_annotation_task
