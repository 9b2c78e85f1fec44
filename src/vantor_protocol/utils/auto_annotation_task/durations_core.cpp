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

MicrosFromSeconds micros_from_seconds(double seconds) {
  if (std::isnan(seconds)) return {0, SecondsError::kNotANumber};
  if (std::isinf(seconds)) return {0, SecondsError::kInfinite};
  double whole = 0.0;
  const double fraction = std::modf(seconds, &whole);
  // Whole seconds that fit 64-bit microseconds with room for the fraction.
  constexpr double kLimit = 9.2e12;
  if (std::fabs(whole) > kLimit) return {0, SecondsError::kOutOfRange};
  std::int64_t micros = static_cast<std::int64_t>(whole) * kMicrosPerSecond;
  if (fraction == 0.0) return {micros, SecondsError::kNone};
  double whole_micros = 0.0;
  const double leftover =
      std::modf(static_cast<double>(kMicrosPerSecond) * fraction, &whole_micros);
  micros += static_cast<std::int64_t>(whole_micros);
  double rounded = std::round(leftover);
  if (std::fabs(rounded - leftover) == 0.5) {
    // Exactly halfway: to the even total.
    const int odd = static_cast<int>(micros & 1);
    rounded = 2.0 * std::round((leftover + odd) * 0.5) - odd;
  }
  micros += static_cast<std::int64_t>(rounded);
  return {micros, SecondsError::kNone};
}

}  // namespace vantor_protocol::utils::auto_annotation_task
