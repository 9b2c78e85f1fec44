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

// A duration as a timedelta holds it: whole seconds (rounded down) and
// microseconds in [0, 10^6). Reaches where 64-bit microseconds do not.
struct SecondsAndMicros {
  std::int64_t seconds = 0;
  std::int32_t micros = 0;
};

inline bool operator<(const SecondsAndMicros& a, const SecondsAndMicros& b) {
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.micros < b.micros);
}
inline bool operator==(const SecondsAndMicros& a, const SecondsAndMicros& b) {
  return a.seconds == b.seconds && a.micros == b.micros;
}

// timedelta(seconds=s) with the rounding of micros_from_seconds, for a
// finite s whose whole seconds fit 64 bits (|s| < 9.2e18); nothing else.
std::optional<SecondsAndMicros> split_seconds(double seconds);

// timedelta.total_seconds(): the microseconds divided by 10^6 in double
// precision (correctly rounded).
inline double seconds_of(std::int64_t micros) {
  return static_cast<double>(micros) / static_cast<double>(kMicrosPerSecond);
}

}  // namespace vantor_protocol::utils::auto_annotation_task
