#include "vantor_protocol/utils/auto_annotation_task/durations_core.h"

#include <cmath>

namespace vantor_protocol::utils::auto_annotation_task {

std::int64_t divide_round_half_even(std::int64_t a, std::int64_t b) {
  // Floor division and its remainder, as Python's divmod.
  std::int64_t q = a / b;
  std::int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) {
    q -= 1;
    r += b;
  }
  // r is now in [0, b) for b > 0 and in (b, 0] for b < 0; compare 2r with b
  // without overflowing.
  const bool beyond_half = b > 0 ? r > b - r : r < b - r;
  const bool half = r == b - r;
  if (beyond_half || (half && (q & 1) != 0)) q += 1;
  return q;
}

std::optional<SecondsAndMicros> split_seconds(double seconds) {
  if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18) return std::nullopt;
  double whole = 0.0;
  const double fraction = std::modf(seconds, &whole);
  // The fraction scaled once and rounded as timedelta does it: ties to the
  // even total (whole seconds are an even number of microseconds).
  double whole_micros = 0.0;
  const double leftover =
      std::modf(static_cast<double>(kMicrosPerSecond) * fraction, &whole_micros);
  std::int64_t micros = static_cast<std::int64_t>(whole_micros);
  double rounded = std::round(leftover);
  if (std::fabs(rounded - leftover) == 0.5) {
    const int odd = static_cast<int>(micros & 1);
    rounded = 2.0 * std::round((leftover + odd) * 0.5) - odd;
  }
  micros += static_cast<std::int64_t>(rounded);  // now within [-10^6, 10^6]
  SecondsAndMicros parts{static_cast<std::int64_t>(whole), 0};
  if (micros < 0) {
    parts.seconds -= 1;
    micros += kMicrosPerSecond;
  } else if (micros >= kMicrosPerSecond) {
    parts.seconds += 1;
    micros -= kMicrosPerSecond;
  }
  parts.micros = static_cast<std::int32_t>(micros);
  return parts;
}

MicrosFromSeconds micros_from_seconds(double seconds) {
  if (std::isnan(seconds)) return {0, SecondsError::kNotANumber};
  if (std::isinf(seconds)) return {0, SecondsError::kInfinite};
  // Whole seconds that fit 64-bit microseconds with room for the fraction.
  constexpr double kLimit = 9.2e12;
  if (std::fabs(std::trunc(seconds)) > kLimit) return {0, SecondsError::kOutOfRange};
  const SecondsAndMicros parts = *split_seconds(seconds);
  return {parts.seconds * kMicrosPerSecond + parts.micros, SecondsError::kNone};
}

}  // namespace vantor_protocol::utils::auto_annotation_task
