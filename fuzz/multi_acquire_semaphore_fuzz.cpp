// The input semaphore under any sequence of requests, withdrawals and
// releases with any 64-bit counts (the host passes its integers through):
// permits are conserved exactly while no sum leaves the 64-bit range, a sum
// that would throws std::overflow_error and changes nothing, grants follow
// arrival order, and no grantable request is ever left waiting at the head.
//
// Input: the initial count, then operations (a selector and a count each).
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "fuzz_check.h"
#include "vantor_protocol/base_runner/multi_acquire_semaphore_core.h"

using vantor_protocol::base_runner::MultiAcquireSemaphore;

namespace {

using Wide = __int128;

struct Held {
  MultiAcquireSemaphore::Ticket ticket;
  std::int64_t n;
  bool granted = false;
  bool withdrawn = false;
};

bool fits(Wide v) {
  return v >= std::numeric_limits<std::int64_t>::min() &&
         v <= std::numeric_limits<std::int64_t>::max();
}

bool granted_now(MultiAcquireSemaphore& sem, const Held& h) {
  return sem.wait_for(h.ticket, std::chrono::nanoseconds(0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto initial = in.ConsumeIntegral<std::int64_t>();
  MultiAcquireSemaphore sem(initial);
  Wide expected = initial;  // exact, while no saturation happened
  bool exact = true;
  std::vector<Held> queued;  // in arrival order

  for (int ops = 0; ops < 64 && in.remaining_bytes() > 0; ++ops) {
    const int op = in.ConsumeIntegralInRange(0, 2);
    const auto n = in.ConsumeIntegral<std::int64_t>();
    if (op == 0) {
      const std::int64_t before = sem.value();
      try {
        auto ticket = sem.request(n);
        if (ticket) {
          queued.push_back({ticket, n});
        } else {
          expected -= n;
        }
      } catch (const std::overflow_error&) {
        FUZZ_CHECK(!fits(Wide(before) - n) && sem.value() == before);
      }
    } else if (op == 1 && !queued.empty()) {
      Held& h = queued[static_cast<std::size_t>(n < 0 ? -(n + 1) : n) % queued.size()];
      const std::int64_t before = sem.value();
      const bool was_granted = sem.cancel(h.ticket);
      FUZZ_CHECK(was_granted == (h.granted && !h.withdrawn));
      if (was_granted) {
        // Giving back permits saturates rather than throws.
        if (!fits(Wide(before) + h.n)) exact = false;
        expected += h.n;
      }
      h.withdrawn = true;
    } else {
      const std::int64_t before = sem.value();
      try {
        sem.release(n);
        expected += n;
      } catch (const std::overflow_error&) {
        FUZZ_CHECK(!fits(Wide(before) + n) && sem.value() == before);
      }
    }

    // Grants since the last look, and their order.
    bool earlier_waits = false;
    std::size_t waiting = 0;
    for (Held& h : queued) {
      if (h.withdrawn) continue;
      if (!h.granted && granted_now(sem, h)) {
        h.granted = true;
        expected -= h.n;
      }
      if (h.granted) {
        FUZZ_CHECK(!earlier_waits);
      } else {
        earlier_waits = true;
        ++waiting;
      }
    }
    FUZZ_CHECK(sem.waiting() == waiting);
    if (exact && fits(expected)) FUZZ_CHECK(Wide(sem.value()) == expected);
    // The head of the queue does not fit what is free.
    for (const Held& h : queued) {
      if (h.withdrawn || h.granted) continue;
      FUZZ_CHECK(h.n > sem.value() || !fits(Wide(sem.value()) - h.n));
      break;
    }
  }
  for (Held& h : queued) sem.cancel(h.ticket);
  return 0;
}
