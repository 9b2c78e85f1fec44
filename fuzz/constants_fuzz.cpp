// The stream-request gap setting against the time budget: for any 64-bit
// setting the wait is the exact larger of 43 and the setting + 3 (saturated
// at the top of the range), and the first violated ordering is the one the
// exact arithmetic gives.
//
// Input: one 64-bit number.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "fuzz_check.h"
#include "vantor_protocol/utils/constants_core.h"

namespace cs = vantor_protocol::utils::constants;

namespace {

using Wide = __int128;

const char* expected_violation(std::int64_t t) {
  const Wide single = std::max<Wide>(cs::kXreadDuration + 3, Wide(t) + 3);
  if (!(t < single)) return "Stream request too slow [1]";
  if (!(cs::kXreadDuration < single)) return "Buffer wait too short [2]";
  if (!(single < cs::kTotalBufferExecutionSeconds)) return "Buffer waiting too long [3]";
  if (!(single < cs::kMaxModelExecutionSeconds)) return "Buffer waits too long [4]";
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto t = in.ConsumeIntegral<std::int64_t>();

  const Wide exact = std::max<Wide>(cs::kXreadDuration + 3, Wide(t) + 3);
  const Wide top = std::numeric_limits<std::int64_t>::max();
  FUZZ_CHECK(Wide(cs::single_buffer_wait_seconds(t)) == std::min(exact, top));

  const char* got = cs::first_violated_ordering(t);
  const char* want = expected_violation(t);
  FUZZ_CHECK((got == nullptr) == (want == nullptr));
  if (got != nullptr) FUZZ_CHECK(std::strcmp(got, want) == 0);
  // The budget loads exactly for gaps below 1797 s.
  FUZZ_CHECK((got == nullptr) == (t < 1797));
  return 0;
}
