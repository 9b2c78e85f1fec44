/*
 * Tests when two drop chances count as nearly equal, and the exact wording of the messages about
 * dropped and skipped packets.
 */
#include "vantor_protocol/utils/auto_annotation_task/logger_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vantor_protocol::utils::auto_annotation_task::logger {
namespace {

struct CloseCase {
  double a, b;
  bool close;
};

TEST(ChancesClose, OnePercentagePointBetweenEvents) {
  const double inf = std::numeric_limits<double>::infinity();
  // A gap of exactly 0.01 still counts as close, as the row from 0.0 shows. Equal infinities need
  // an equality check of their own, since their difference is NaN.
  const CloseCase cases[] = {
      {0.30, 0.305, true}, {0.30, 0.32, false}, {0.30, 0.31, false},  // 0.31 - 0.3 > 0.01
      {0.0, 0.01, true},   {0.0, 0.011, false}, {0.5, 0.5, true},
      {inf, inf, true},    {inf, 0.9, false},   {std::nan(""), std::nan(""), false},
      {0.1, 0.2, false},
  };
  for (const CloseCase& c : cases) {
    EXPECT_EQ(chances_close(c.a, c.b), c.close) << c.a << " " << c.b;
    // Swapping the arguments must not change the answer.
    EXPECT_EQ(chances_close(c.b, c.a), c.close) << c.b << " " << c.a;
  }
}

// Chances arrive as fractions and delays as microseconds: 30000400 is 30.0004 s and prints as
// 30.000s.
TEST(Texts, DroppedAndSkipped) {
  EXPECT_EQ(dropped_text(12, 150, 0.08),
            "dropped 12 out of 150 packets due to frame drop chance of 8.00%");
  EXPECT_EQ(skipped_text(3, 7, 35250000),
            "skipped 3 out of 7 packets due to excessive delay of 35.250s");
  EXPECT_EQ(skipped_text(1, 1, 30000400),
            "skipped 1 out of 1 packets due to excessive delay of 30.000s");
}

}  // namespace
}  // namespace vantor_protocol::utils::auto_annotation_task::logger
