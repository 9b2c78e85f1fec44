/*
 * Checks that the timeouts of a request stream nest inside one another and that a gap between
 * requests which breaks this nesting is reported. The wait for a single buffer is derived from the
 * gap, and the ordering checks then compare the resulting budget in a fixed order, returning the
 * first message that applies or null.
 */
#include "vantor_protocol/utils/constants_core.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vantor_protocol::utils::constants {
namespace {

TEST(TimeBudget, BuiltInValuesNest) {
  EXPECT_EQ(kRequestStreamTotalTimeout, 1845);
  EXPECT_EQ(kTotalBufferExecutionSeconds, 1840);
  EXPECT_EQ(kMaxModelExecutionSeconds, 1800);
  EXPECT_EQ(kGrpcStreamReadMessageTimeout, 46);
  EXPECT_EQ(single_buffer_wait_seconds(kDefaultTimeBetweenStreamRequests), 63);
}

struct Case {
  std::int64_t t;
  std::int64_t single_wait;
  const char* violated;  // null when the budget loads
};

class Orderings : public ::testing::TestWithParam<Case> {};

TEST_P(Orderings, FirstViolatedCheckIsReported) {
  const Case c = GetParam();
  EXPECT_EQ(single_buffer_wait_seconds(c.t), c.single_wait);
  const char* got = first_violated_ordering(c.t);
  if (c.violated == nullptr) {
    // The message is streamed only when the comparison fails, and then got is not null.
    EXPECT_EQ(got, nullptr) << got;
  } else {
    // Must stop the test here, since building a std::string from a null pointer is undefined.
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), c.violated);
  }
}

// The wait is the gap, raised to at least 40, plus 3: -5 gives 43 and 41 gives 44. At 1797 it
// reaches 1800 and check [4] fails; at 1837 it reaches 1840, and check [3] is reported because it
// is tested earlier.
INSTANTIATE_TEST_SUITE_P(
    Table, Orderings,
    ::testing::Values(Case{60, 63, nullptr}, Case{40, 43, nullptr}, Case{0, 43, nullptr},
                      Case{-5, 43, nullptr}, Case{41, 44, nullptr}, Case{1796, 1799, nullptr},
                      Case{1797, 1800, "Buffer waits too long [4]"},
                      Case{1836, 1839, "Buffer waits too long [4]"},
                      Case{1837, 1840, "Buffer waiting too long [3]"},
                      Case{INT64_C(1) << 60, (INT64_C(1) << 60) + 3, "Buffer waiting too long [3]"},
                      Case{-(INT64_C(1) << 60), 43, nullptr},
                      // The ends of the 64-bit range: the wait saturates
                      // instead of overflowing, and the checks still see a
                      // gap far too long.
                      Case{INT64_MAX - 3, INT64_MAX, "Buffer waiting too long [3]"},
                      Case{INT64_MAX, INT64_MAX, "Buffer waiting too long [3]"},
                      Case{INT64_MIN, 43, nullptr}));

// Checking the value and its successor proves the constant is the exact limit; changing one of the
// timeouts means working it out again.
TEST(TimeBudget, LongestGapIsTheLastThatHolds) {
  EXPECT_EQ(kMaxTimeBetweenStreamRequests, 1796);
  EXPECT_EQ(first_violated_ordering(kMaxTimeBetweenStreamRequests), nullptr);
  EXPECT_NE(first_violated_ordering(kMaxTimeBetweenStreamRequests + 1), nullptr);
}

}  // namespace
}  // namespace vantor_protocol::utils::constants
