// The PID controller under any numbers (not-a-number and infinities
// included): a refused setting is refused by name, a refused step leaves the
// state as it was, and after an accepted step the integral lies within its
// bounds and the previous error is this step's error.
//
// Input: six settings, then steps of (setpoint, measured value, time step),
// each number taken as the bits of a double.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "vantor_protocol/utils/pid_controller_core.h"

namespace pc = vantor_protocol::utils::pid_controller;

namespace {

bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void step(pc::PidController& pid, double setpoint, double measured, double dt) {
  const pc::PidController before = pid;
  try {
    pid.compute(setpoint, measured, dt);
  } catch (const pc::PidValueError&) {
    FUZZ_CHECK(dt <= 0);
    FUZZ_CHECK(same(pid.integral, before.integral) && same(pid.prev_error, before.prev_error));
    return;
  } catch (const pc::PidOverflowError&) {
    FUZZ_CHECK(pid.integral_decay_rate < 0);
    FUZZ_CHECK(same(pid.integral, before.integral) && same(pid.prev_error, before.prev_error));
    return;
  }
  FUZZ_CHECK(!(dt <= 0));
  FUZZ_CHECK(same(pid.prev_error, setpoint - measured));
  // With bounds in order, the integral lies within them (a not-a-number
  // integral is clamped to the lower bound too).
  if (pid.integral_min < pid.integral_max) {
    FUZZ_CHECK(pid.integral >= pid.integral_min && pid.integral <= pid.integral_max);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const double kp = fuzz::any_double(in), ki = fuzz::any_double(in), kd = fuzz::any_double(in);
  const double rate = fuzz::any_double(in), low = fuzz::any_double(in), high = fuzz::any_double(in);

  const char* refused = pc::settings_error(kp, ki, kd, rate, low, high);
  const bool bad = kp < 0 || ki < 0 || kd < 0 || rate < 0 || low >= high;
  FUZZ_CHECK((refused != nullptr) == bad);
  pc::PidController pid;
  try {
    pid = pc::PidController::create(kp, ki, kd, rate, low, high);
    FUZZ_CHECK(refused == nullptr);
  } catch (const pc::PidValueError& e) {
    FUZZ_CHECK(refused != nullptr && std::strcmp(e.what(), refused) == 0);
    // A host may still set the fields after construction: go on with them.
    pid.kp = kp, pid.ki = ki, pid.kd = kd, pid.integral_decay_rate = rate;
    pid.integral_min = low, pid.integral_max = high;
  }
  while (in.remaining_bytes() > 0) {
    const double setpoint = fuzz::any_double(in), measured = fuzz::any_double(in),
                 dt = fuzz::any_double(in);
    step(pid, setpoint, measured, dt);
  }
  return 0;
}
