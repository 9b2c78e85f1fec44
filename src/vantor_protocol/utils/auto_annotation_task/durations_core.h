// Durations of the auto-annotation parts as whole microseconds (the
// resolution of datetime.timedelta), with the host's own rounding rules, so
// that C++ arithmetic gives exactly the durations Python would.
#pragma once

#include <cstdint>
#include <optional>

namespace vantor_protocol::utils::auto_annotation_task {

inline constexpr std::int64_t kMicrosPerSecond = 1000000;

// a / b rounded to the nearest integer, ties to even (b != 0): the rule of
// dividing a timedelta by an integer.
std::int64_t divide_round_half_even(std::int64_t a, std::int64_t b);

// Why a number of seconds has no duration.
enum class SecondsError { kNone, kNotANumber, kInfinite, kOutOfRange };

struct MicrosFromSeconds {
  std::int64_t micros = 0;
  SecondsError error = SecondsError::kNone;
};

// The microseconds of timedelta(seconds=s): whole seconds exactly, the
// fraction scaled in double precision and rounded to the nearest
// microsecond, ties to even. Durations beyond 64-bit microseconds (about
// 292 000 years) are out of range.
MicrosFromSeconds micros_from_seconds(double seconds);

// timedelta.total_seconds(): the microseconds divided by 10^6 in double
// precision (correctly rounded).
inline double seconds_of(std::int64_t micros) {
  return static_cast<double>(micros) / static_cast<double>(kMicrosPerSecond);
}

}  // namespace vantor_protocol::utils::auto_annotation_task
