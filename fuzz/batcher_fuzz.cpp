// The batcher's release rule under any numbers: nothing is handed out unless
// a release is due; a due release hands out the whole batch or what is
// pending, whichever is smaller; a forced release and a full batch are
// always due.
//
// Input: pending count, batch size, three times (as bits of doubles), force.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "vantor_protocol/utils/batcher_core.h"

namespace bt = vantor_protocol::utils::batcher;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto pending = in.ConsumeIntegral<std::size_t>();
  const auto batch_size = in.ConsumeIntegral<std::int64_t>();
  const double now = fuzz::any_double(in), last_flush = fuzz::any_double(in),
               interval = fuzz::any_double(in);
  const bool force = in.ConsumeBool();

  const bt::Release r = bt::next_release(pending, batch_size, now, last_flush, interval, force);
  if (!r.due) {
    FUZZ_CHECK(r.count == 0);
    FUZZ_CHECK(!force);
    FUZZ_CHECK(batch_size >= 1 && pending < static_cast<std::size_t>(batch_size));
    return 0;
  }
  const std::size_t batch = batch_size < 1 ? 0 : static_cast<std::size_t>(batch_size);
  FUZZ_CHECK(r.count == std::min(pending, batch));
  // Neither forced nor full (a size below one counts as full): the interval
  // has passed.
  if (!force && pending < batch) FUZZ_CHECK(now - last_flush >= interval);
  return 0;
}
