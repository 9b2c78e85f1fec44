/*
 * Tests the decision whether a batch should be released now and how many items it takes. The
 * decision depends only on the arguments passed in, the time included, so the rows need neither a
 * clock nor a queue.
 */
#include "vantor_protocol/utils/batcher_core.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>

namespace vantor_protocol::utils::batcher {
namespace {

struct Case {
  const char* what;
  std::size_t pending;
  std::int64_t batch_size;
  double now;
  double last_flush;
  double max_interval;
  bool force;
  bool due;
  std::size_t count;
};

// GoogleTest finds this function through the namespace of Case and prints the row's description
// instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class NextRelease : public ::testing::TestWithParam<Case> {};

TEST_P(NextRelease, DecidesDueAndCount) {
  const Case& c = GetParam();
  const Release r =
      next_release(c.pending, c.batch_size, c.now, c.last_flush, c.max_interval, c.force);
  EXPECT_EQ(r.due, c.due) << c.what;
  // The count has a meaning only when a release is due, so the 0 in a row that is not due is a
  // filler and goes unchecked.
  if (r.due) {
    EXPECT_EQ(r.count, c.count) << c.what;
  }
}

// A release is due on a full batch, on force, or once now - last_flush reaches the interval: 11 -
// 10 = 1 is enough, 0.999 is not. It takes the smaller of pending and batch size, so 300 pending
// yields 128. An empty release can be due with count 0, which callers have to expect.
INSTANTIATE_TEST_SUITE_P(
    Cases, NextRelease,
    ::testing::Values(
        Case{"exactly full", 128, 128, 0.0, 0.0, 1.0, false, true, 128},
        Case{"one over full keeps the rest", 129, 128, 0.0, 0.0, 1.0, false, true, 128},
        Case{"partial before the interval", 5, 128, 0.999, 0.0, 1.0, false, false, 0},
        Case{"partial at the interval", 5, 128, 11.0, 10.0, 1.0, false, true, 5},
        Case{"empty at the interval", 0, 128, 2.0, 0.0, 1.0, false, true, 0},
        Case{"forced empty", 0, 128, 0.0, 0.0, 1.0, true, true, 0},
        Case{"forced takes at most a batch", 300, 128, 0.0, 0.0, 1.0, true, true, 128},
        Case{"zero interval always due", 0, 128, 5.0, 5.0, 0.0, false, true, 0},
        Case{"negative interval always due", 3, 128, 5.0, 5.0, -1.0, false, true, 3},
        Case{"full wins over time", 2, 2, 0.0, 0.0, 3600.0, false, true, 2}));

TEST(BatchSize, BelowOneIsInvalid) {
  EXPECT_FALSE(valid_batch_size(0));
  EXPECT_FALSE(valid_batch_size(-1));
  EXPECT_TRUE(valid_batch_size(1));
  EXPECT_TRUE(valid_batch_size(INT64_MAX));
}

}  // namespace
}  // namespace vantor_protocol::utils::batcher
