// Time-of-day windows under any field values a TimeOfDay carries (each up to
// 2^32 - 1): the wait until a window opens is zero while it is open, and is
// otherwise the distance to its start, rounded to the nearest microsecond,
// however far that start lies. And the wait for a window, in rounds as the
// refresher runs them on a clock that moves on while a round runs, never
// spins: with a maximum wait under a day it ends, opened or given up, within
// the maximum wait plus a round, in rounds of the wait interval.
//
// Input: the window (start, end: four fields each; two flags), then a time of
// day (four fields, taken as they are or folded into a day as the clock gives
// them), then the maximum wait and the wait interval in microseconds.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "vantor_protocol/utils/auto_annotation_task/concept_filter_core.h"

namespace cf = vantor_protocol::utils::auto_annotation_task::concept_filter;

namespace {

constexpr std::int64_t kMicrosPerDay = 86400LL * 1000000;

cf::TimeOfDay any_time_of_day(FuzzedDataProvider& in) {
  cf::TimeOfDay t;
  t.hours = in.ConsumeIntegral<std::uint32_t>();
  t.minutes = in.ConsumeIntegral<std::uint32_t>();
  t.seconds = in.ConsumeIntegral<std::uint32_t>();
  t.nanos = in.ConsumeIntegral<std::uint32_t>();
  return t;
}

// The time of day that the UTC clock reads `micros` into a day.
cf::TimeOfDay clock_time_of_day(std::int64_t micros) {
  micros %= kMicrosPerDay;
  const std::int64_t seconds = micros / 1000000;
  return cf::TimeOfDay{static_cast<std::uint32_t>(seconds / 3600),
                       static_cast<std::uint32_t>(seconds / 60 % 60),
                       static_cast<std::uint32_t>(seconds % 60),
                       static_cast<std::uint32_t>(micros % 1000000 * 1000)};
}

// The wait is the distance to the start (a day later once the start has
// passed), to within half a microsecond.
void check_wait(const cf::TimeOfDayWindow& window, const cf::TimeOfDay& now) {
  const cf::Wait wait = cf::wait_until_active(window, now);
  FUZZ_CHECK(wait.micros >= 0 && wait.micros < 1000000);
  const double now_s = cf::time_of_day_seconds(now);
  if (cf::window_active_at(window, now_s)) {
    FUZZ_CHECK(wait.seconds == 0 && wait.micros == 0);
    return;
  }
  const double start_s = cf::time_of_day_seconds(window.start);
  const double target = now_s <= start_s ? start_s - now_s : cf::kSecondsPerDay - now_s + start_s;
  // Compared in parts: whole seconds exactly, fractions in microseconds.
  const double whole = std::floor(target);
  const double off_micros =
      static_cast<double>(wait.seconds - static_cast<std::int64_t>(whole)) * 1e6 + wait.micros -
      (target - whole) * 1e6;
  FUZZ_CHECK(std::fabs(off_micros) <= 0.5 + 1e-6);
  // A time of day within a day always waits forward.
  if (now_s < cf::kSecondsPerDay) FUZZ_CHECK(wait.seconds >= 0);
}

// The activation wait's rounds: the next start is looked up; beyond the
// maximum the wait gives up; else it waits the interval or what is left,
// whichever is shorter, and the clock moves on by that and by a microsecond
// that the round itself takes.
void check_rounds(const cf::TimeOfDayWindow& window, std::int64_t clock, std::int64_t max_wait,
                  std::int64_t interval) {
  const std::int64_t begin = clock;
  std::int64_t rounds = 0;
  for (;;) {
    const cf::TimeOfDay now = clock_time_of_day(clock);
    if (cf::window_active_at(window, cf::time_of_day_seconds(now))) break;
    const cf::Wait until = cf::wait_until_active(window, now);
    if (until.seconds >= kMicrosPerDay / 1000000) break;  // beyond any maximum under a day
    const std::int64_t until_micros = until.seconds * 1000000 + until.micros;
    if (until_micros > max_wait) break;
    clock += (interval < until_micros ? interval : until_micros) + 1;
    ++rounds;
    FUZZ_CHECK(rounds <= max_wait / interval + 3);
  }
  // Each round overshoots its share by at most the rounding of the wait and
  // the microsecond the round takes.
  FUZZ_CHECK(clock - begin <= max_wait + 2 * rounds + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  cf::TimeOfDayWindow window;
  window.start = any_time_of_day(in);
  window.end = any_time_of_day(in);
  window.is_start_inclusive = in.ConsumeBool();
  window.is_end_inclusive = in.ConsumeBool();
  const cf::TimeOfDay now = any_time_of_day(in);
  check_wait(window, now);
  // The clock's reading of the same fields, within a day.
  const std::int64_t clock =
      ((std::int64_t{now.hours} % 24 * 3600 + std::int64_t{now.minutes} % 1440 * 60 +
        std::int64_t{now.seconds} % 86400) *
           1000000 +
       now.nanos / 1000) %
      kMicrosPerDay;
  check_wait(window, clock_time_of_day(clock));
  // A maximum wait under a day, and an interval that keeps the rounds few.
  const std::int64_t max_wait = in.ConsumeIntegralInRange<std::int64_t>(0, kMicrosPerDay - 1000000);
  const std::int64_t interval =
      in.ConsumeIntegralInRange<std::int64_t>(max_wait / 2000 + 1, max_wait / 2000 + 10000000);
  check_rounds(window, clock, max_wait, interval);
  return 0;
}
