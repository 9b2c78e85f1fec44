/*
 * Tests a PID controller: the checks on its settings, the arithmetic of each update and what
 * happens to its state when an update is refused. An update takes target minus measurement as the
 * error, decays the stored integral, adds the new error times the time step, clamps the sum, and
 * then combines the three gains. The integral and previous error carry over from call to call, so
 * the expected values depend on the order of the compute calls. Exact comparison is used where the
 * numbers are exact in binary.
 */
#include "vantor_protocol/utils/pid_controller_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

namespace vantor_protocol::utils::pid_controller {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

struct SettingsCase {
  const char* name;
  double kp, ki, kd, decay, min, max;
  const char* message;  // null: accepted
};

// Lets GoogleTest show the row's name when it prints a parameter.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class PidSettings : public ::testing::TestWithParam<SettingsCase> {};

// Each row goes through both routes, settings_error and create, which must agree: null means
// create succeeds with a zeroed state, and a message must come back unchanged as the exception
// text.
TEST_P(PidSettings, FirstRefusedSettingNamesTheError) {
  const SettingsCase& c = GetParam();
  if (c.message == nullptr) {
    EXPECT_EQ(settings_error(c.kp, c.ki, c.kd, c.decay, c.min, c.max), nullptr);
    const PidController pid = PidController::create(c.kp, c.ki, c.kd, c.decay, c.min, c.max);
    EXPECT_EQ(pid.integral, 0.0);
    EXPECT_EQ(pid.prev_error, 0.0);
    return;
  }
  EXPECT_STREQ(settings_error(c.kp, c.ki, c.kd, c.decay, c.min, c.max), c.message);
  try {
    PidController::create(c.kp, c.ki, c.kd, c.decay, c.min, c.max);
    ADD_FAILURE() << "accepted";
  } catch (const PidValueError& e) {
    EXPECT_STREQ(e.what(), c.message);
  }
}

// The texts are compared character by character, so a change of wording in the controller has to
// be repeated here.
constexpr const char* kKp = "Proportional gain (kp) must be non-negative.";
constexpr const char* kKi = "Integral gain (ki) must be non-negative.";
constexpr const char* kKd = "Derivative gain (kd) must be non-negative.";
constexpr const char* kDecay = "Integral decay rate must be non-negative.";
constexpr const char* kBounds = "integral_min must be less than integral_max.";

// The order is kp, ki, kd, decay, bounds: in kp_first every setting is wrong and only kp is named.
// There is no tolerance, so -1e-300 is refused, and the bounds must differ strictly, which two
// equal infinities do not.
INSTANTIATE_TEST_SUITE_P(
    Table, PidSettings,
    ::testing::Values(SettingsCase{"all_zero", 0, 0, 0, 0, -kInf, kInf, nullptr},
                      SettingsCase{"kp_first", -0.5, -1, -1, -1, 1, 0, kKp},
                      SettingsCase{"ki_before_kd", 0, -0.1, -1, -1, 1, 0, kKi},
                      SettingsCase{"kd", 1, 1, -1e-300, 0, -kInf, kInf, kKd},
                      SettingsCase{"decay", 1, 1, 1, -0.1, 1, 0, kDecay},
                      SettingsCase{"equal_bounds", 1, 1, 1, 0, 5, 5, kBounds},
                      SettingsCase{"reversed_bounds", 1, 1, 1, 0, 5, -5, kBounds},
                      SettingsCase{"both_bounds_infinite_same_sign", 1, 1, 1, 0, kInf, kInf,
                                   kBounds},
                      SettingsCase{"narrow_bounds", 1, 1, 1, 0, 0, 1e-300, nullptr},
                      // Not-a-number compares false with everything and so passes.
                      SettingsCase{"nan_gain", kNan, 0, 0, 0, -kInf, kInf, nullptr},
                      SettingsCase{"nan_bound", 0, 0, 0, 0, kNan, 0, nullptr}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) {
      return std::string(info.param.name);
    });

TEST(PidCompute, WorkedExampleTwoSteps) {
  // The omitted arguments leave the integral without decay and, as far as these values go, without
  // a clamp.
  PidController pid = PidController::create(1, 0.5, 0.25);
  EXPECT_EQ(pid.compute(10, 4), 10.5);  // 6 + 0.5*6 + 0.25*6
  EXPECT_EQ(pid.integral, 6.0);
  EXPECT_EQ(pid.prev_error, 6.0);
  EXPECT_EQ(pid.compute(10, 7), 6.75);  // 3 + 0.5*9 + 0.25*(-3)
  EXPECT_EQ(pid.integral, 9.0);
  EXPECT_EQ(pid.prev_error, 3.0);
}

TEST(PidCompute, DecayAppliesBeforeTheNewErrorAndClampBeforeTheOutput) {
  const double factor = std::exp(-0.1);
  EXPECT_NEAR(factor, 0.904837, 1e-6);

  // With kp and kd at 0 and ki at 1 the output equals the integral, which makes decay and clamping
  // directly visible.
  PidController open = PidController::create(0, 1, 0, 0.1);
  open.compute(3, 0);
  EXPECT_EQ(open.integral, 3.0);  // the newest error is not decayed in its own step
  open.compute(3, 0);
  EXPECT_EQ(open.integral, 3.0 * factor + 3.0);

  PidController capped = PidController::create(0, 1, 0, 0.1, -kInf, 5);
  EXPECT_EQ(capped.compute(3, 0), 3.0);
  EXPECT_EQ(capped.compute(3, 0), 5.0);  // 5.714... clamped, and the output sees 5
  EXPECT_EQ(capped.integral, 5.0);
  // Decay starts from the clamped 5, not from the 5.714 that was cut off.
  EXPECT_EQ(capped.compute(3, 0), 5.0);  // 5*e^-0.1 + 3 = 7.52... clamped again
  EXPECT_EQ(capped.integral, 5.0);
}

TEST(PidCompute, LowerClampHoldsForNegativeErrors) {
  PidController pid = PidController::create(0, 2, 0, 0, -4, kInf);
  EXPECT_EQ(pid.compute(0, 3), -6.0);  // integral -3
  EXPECT_EQ(pid.compute(0, 3), -8.0);  // -6 clamped to -4
  EXPECT_EQ(pid.integral, -4.0);
  // Starting from the clamped -4 the controller recovers at once: (-4 + 5) * 2 = 2. Had the
  // integral run on to -6, the output would still be negative at -2.
  EXPECT_EQ(pid.compute(5, 0), 2.0);  // -4 + 5 = 1, inside again
}

// The integral is kept up even with ki at 0, so raising ki later would take effect with the sum
// gathered so far.
TEST(PidCompute, IntegralKeptAndClampedWithoutReachingTheOutputWhenKiIsZero) {
  PidController pid = PidController::create(1, 0, 0, 0, -kInf, 5);
  EXPECT_EQ(pid.compute(4, 0), 4.0);
  EXPECT_EQ(pid.integral, 4.0);
  EXPECT_EQ(pid.compute(4, 0), 4.0);
  EXPECT_EQ(pid.integral, 5.0);
}

// The previous error starts at 0, so the first step sees a change of 5 - 0. An unchanged error
// then gives 0, and a drop to 0 gives 0 - 5 = -5.
TEST(PidCompute, FirstDerivativeIsTheWholeFirstError) {
  PidController pid = PidController::create(0, 0, 1);
  EXPECT_EQ(pid.compute(2, -3), 5.0);
  EXPECT_EQ(pid.compute(2, -3), 0.0);
  EXPECT_EQ(pid.compute(0, 0), -5.0);
}

// The third argument is the time step, 1 when omitted. It multiplies the error in the integral and
// the rate in the decay exponent, and divides the change of error.
TEST(PidCompute, TimeStepScalesIntegralDecayAndDerivative) {
  PidController pid = PidController::create(1, 1, 1, 0.5);
  // error 4: integral 4*2 = 8, derivative 4/2 = 2: 4 + 8 + 2
  EXPECT_EQ(pid.compute(4, 0, 2), 14.0);
  // error 1: integral 8*e^-(0.5*0.5) + 1*0.5, derivative (1-4)/0.5 = -6
  const double integral = 8 * std::exp(-0.25) + 0.5;
  EXPECT_DOUBLE_EQ(pid.compute(1, 0, 0.5), 1 + integral - 6);
  EXPECT_DOUBLE_EQ(pid.integral, integral);
}

class PidRefusedTimeStep : public ::testing::TestWithParam<double> {};

// The step is checked before the state is written, so after a refused call both fields still hold
// the 6 from the first update and the caller can go on.
TEST_P(PidRefusedTimeStep, LeavesTheStateAsItWas) {
  PidController pid = PidController::create(1, 0.5, 0.25);
  pid.compute(10, 4);
  try {
    pid.compute(10, 0, GetParam());
    ADD_FAILURE() << "accepted";
  } catch (const PidValueError& e) {
    EXPECT_STREQ(e.what(), "Time step (dt) must be greater than 0.");
  }
  EXPECT_EQ(pid.integral, 6.0);
  EXPECT_EQ(pid.prev_error, 6.0);
}

// Negative zero equals zero and is refused with it; dividing by either would give an infinite or
// undefined derivative.
INSTANTIATE_TEST_SUITE_P(Table, PidRefusedTimeStep, ::testing::Values(0.0, -0.0, -1.0, -kInf));

// Fields are read afresh at each update: kp gives -1 * 3, and the integral of 3 is cut to the new
// maximum of 2, so the output is -1.
TEST(PidCompute, SettingsChangedAfterConstructionAreUsedUnchecked) {
  PidController pid = PidController::create(1, 1, 0);
  pid.kp = -1;  // not checked again
  pid.integral_max = 2;
  EXPECT_EQ(pid.compute(3, 0), -3.0 + 2.0);
}

// The factor is worked out before the integral or previous error is stored, so an overflow throws
// with both still at 1.
TEST(PidCompute, DecayFactorOverflowLeavesTheStateAsItWas) {
  PidController pid = PidController::create(1, 1, 1);
  pid.compute(1, 0);
  pid.integral_decay_rate = -1000;  // e^1000 does not fit a double
  try {
    pid.compute(1, 0);
    ADD_FAILURE() << "accepted";
  } catch (const PidOverflowError& e) {
    EXPECT_STREQ(e.what(), "math range error");
  }
  EXPECT_EQ(pid.integral, 1.0);
  EXPECT_EQ(pid.prev_error, 1.0);
  pid.integral_decay_rate = -1;  // e^1 is fine
  // The controller remains usable: the integral grows from 1 to e + 1, the proportional part adds
  // 1, and the unchanged error makes the derivative 0.
  EXPECT_DOUBLE_EQ(pid.compute(1, 0), 1 + (std::exp(1.0) + 1) + 0);
}

}  // namespace
}  // namespace vantor_protocol::utils::pid_controller
