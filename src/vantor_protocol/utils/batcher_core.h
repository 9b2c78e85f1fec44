// When a batcher releases, and how much: the size-or-interval rule on plain
// numbers, apart from the items themselves.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantor_protocol::utils::batcher {

// A size below one would make every release hand out nothing while items
// keep piling up, so such a batcher is refused.
inline bool valid_batch_size(std::int64_t batch_size) { return batch_size >= 1; }

struct Release {
  bool due = false;       // false: no release now, nothing changes
  std::size_t count = 0;  // items to hand out from the front (may be 0)
};

// `pending` items wait; the last release (or the first look) was at
// `last_flush` and it is `now` (both in seconds of the same monotonic
// clock). A release is due when the batch is full, when at least
// `max_interval_seconds` have passed, or when forced; it hands out at most
// `batch_size` items.
Release next_release(std::size_t pending, std::int64_t batch_size, double now, double last_flush,
                     double max_interval_seconds, bool force);

}  // namespace vantor_protocol::utils::batcher
