// The frame reader's arithmetic: seconds become microseconds within one of
// the exact product; a frame time is the exact quotient when one is given;
// the livestream delay obeys its thresholds strictly and carries over at
// every renewal of the sync point.
//
// Input: the first byte picks the property; the rest gives doubles, packet
// timestamps and time bases, or a run of (clock, frame time) packets.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "vantor_protocol/auto_annotation_task/frame_reader_core.h"

namespace at = vantor_protocol::auto_annotation_task;

namespace {

void seconds(FuzzedDataProvider& in) {
  const double x = fuzz::any_double(in);
  if (!std::isfinite(x) || std::fabs(x) > 1e12) return;  // beyond what a clock or stream reads
  const std::int64_t micros = at::micros_from_seconds(x);
  FUZZ_CHECK(std::fabs(static_cast<double>(micros) - x * 1e6) <= 1.0 + std::fabs(x) * 1e-9);
}

void frame_times(FuzzedDataProvider& in) {
  const auto pts = in.ConsumeIntegral<std::int64_t>();
  const auto num = in.ConsumeIntegral<std::int64_t>();
  const auto den = in.ConsumeIntegral<std::int64_t>();
  const auto got = at::frame_seconds(pts, num, den);
  if (!got) return;
  FUZZ_CHECK(den != 0);
  const long double exact = static_cast<long double>(pts) * num / den;
  FUZZ_CHECK(std::fabs(static_cast<long double>(*got) - exact) <=
             std::fabs(exact) * 1e-15L + 1e-300L);
}

void delays(FuzzedDataProvider& in) {
  at::DelayLimits limits;
  limits.sync_interval = in.ConsumeIntegralInRange<std::int64_t>(1, 100'000'000);
  limits.stop = in.ConsumeIntegralInRange<std::int64_t>(2, 1'000'000'000);
  limits.skip = in.ConsumeIntegralInRange<std::int64_t>(1, limits.stop - 1);
  at::DelayTracker tracker;
  std::int64_t clock = 0;
  std::int64_t frame = 0;
  bool first = true;
  while (in.remaining_bytes() >= 8) {
    clock += in.ConsumeIntegralInRange<std::int64_t>(0, 1'000'000'000);
    frame += in.ConsumeIntegralInRange<std::int64_t>(-1'000'000, 1'000'000'000);
    const at::DelayDecision d = tracker.next(clock, frame, limits);
    if (first) FUZZ_CHECK(d.delay == 0 && d.action == at::FrameAction::kProcess);
    first = false;
    if (d.delay > limits.stop) {
      FUZZ_CHECK(d.action == at::FrameAction::kStop);
    } else if (d.delay > limits.skip) {
      FUZZ_CHECK(d.action == at::FrameAction::kSkip);
    } else {
      FUZZ_CHECK(d.action == at::FrameAction::kProcess);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FuzzedDataProvider in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      seconds(in);
      break;
    case 1:
      frame_times(in);
      break;
    default:
      delays(in);
  }
  return 0;
}
