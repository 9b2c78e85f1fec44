/*
 * Checks how a queue size becomes controller settings and how those settings turn a backlog into a
 * chance of dropping a frame. The path is drop_chance_setup, then a PidController built from its
 * gains and limits, then compute with the threshold as the target, and last clamp_chance on the
 * negated output.
 */
#include "vantor_protocol/utils/auto_annotation_task/frame_drop_chance_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vantor_protocol/utils/pid_controller_core.h"

namespace vantor_protocol::utils::auto_annotation_task::frame_drop_chance {
namespace {

using pid_controller::PidController;

PidController controller_for(const DropChanceSetup& s) {
  return PidController::create(s.kp, s.ki, s.kd, s.integral_decay_rate, s.integral_min,
                               s.integral_max);
}

// Size 2 splits into a threshold of 0.2 and a remaining capacity of 1.8. The same tenth taken from
// size 1 would leave 0.9, hence the refusal below one.
TEST(DropChanceSetup, QueueSizesRefusedAndAccepted) {
  EXPECT_EQ(drop_chance_setup(0).error, QueueSizeError::kNotPositive);
  EXPECT_EQ(drop_chance_setup(-3).error, QueueSizeError::kNotPositive);
  EXPECT_EQ(drop_chance_setup(1).error, QueueSizeError::kRemainingCapacityBelowOne);
  const DropChanceSetup two = drop_chance_setup(2);
  EXPECT_EQ(two.error, QueueSizeError::kNone);
  EXPECT_DOUBLE_EQ(two.threshold, 0.2);
  EXPECT_DOUBLE_EQ(two.remaining_capacity, 1.8);
}

// The integral limits follow from ki: multiplied by 0.095/450 they come to about -0.8 and 0.1,
// which bounds the integral's share of the output.
TEST(DropChanceSetup, GainsOfTheDefaultQueue) {
  const DropChanceSetup s = drop_chance_setup(500);
  EXPECT_EQ(s.threshold, 50.0);
  EXPECT_EQ(s.remaining_capacity, 450.0);
  EXPECT_DOUBLE_EQ(s.kp, 0.4 / 450);
  EXPECT_DOUBLE_EQ(s.kd, 0.2 / 500);
  EXPECT_DOUBLE_EQ(s.ki, 0.095 / 450);
  EXPECT_EQ(s.integral_decay_rate, 0.1);
  EXPECT_NEAR(s.integral_min, -3789.47, 0.01);
  EXPECT_NEAR(s.integral_max, 473.68, 0.01);
}

struct FirstUpdateCase {
  double pending;
  double chance;
};

TEST(DropChance, FirstUpdateFollowsTheBacklog) {
  const DropChanceSetup s = drop_chance_setup(500);
  const FirstUpdateCase cases[] = {{0, 0.0}, {50, 0.0}, {100, 0.075}, {300, 0.375}, {500, 0.675}};
  for (const FirstUpdateCase& c : cases) {
    // A new controller for each row, since the integral and previous error carry over between
    // updates.
    PidController pid = controller_for(s);
    // The error is threshold minus pending, so a backlog gives a negative output and the sign is
    // flipped. For 100 pending the error is -50, and 50 * (0.4/450 + 0.095/450 + 0.2/500) = 0.075.
    const double chance = clamp_chance(-pid.compute(s.threshold, c.pending));
    EXPECT_NEAR(chance, c.chance, 1e-6) << c.pending;
    EXPECT_GE(chance, 0.0);
  }
}

TEST(DropChance, FullQueueReachesTheCeilingAtTheSeventhUpdate) {
  const DropChanceSetup s = drop_chance_setup(500);
  PidController pid = controller_for(s);
  const std::vector<double> expected = {0.675,    0.58096,  0.658739, 0.729117,
                                        0.792797, 0.850418, 0.9,      0.9};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const double chance = clamp_chance(-pid.compute(s.threshold, 500));
    EXPECT_NEAR(chance, expected[i], 1e-6) << "update " << i + 1;
  }
}

TEST(ClampChance, HoldsToTheRange) {
  EXPECT_EQ(clamp_chance(-0.3), 0.0);
  EXPECT_EQ(clamp_chance(0.4), 0.4);
  EXPECT_EQ(clamp_chance(5.0), 0.9);
  EXPECT_EQ(clamp_chance(0.0), 0.0);
  EXPECT_EQ(clamp_chance(0.9), 0.9);
  EXPECT_TRUE(std::isnan(clamp_chance(std::nan(""))));  // as Python's max and min pass it
}

}  // namespace
}  // namespace vantor_protocol::utils::auto_annotation_task::frame_drop_chance
