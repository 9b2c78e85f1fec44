/*
 * Works out a release without keeping state, so the caller must remove the items and record the
 * flush time.
 */
#include "vantor_protocol/utils/batcher_core.h"

namespace vantor_protocol::utils::batcher {

Release next_release(std::size_t pending, std::int64_t batch_size, double now, double last_flush,
                     double max_interval_seconds, bool force) {
  // Sizes below one become 0, which makes every call due with a count of 0.
  const std::size_t size = batch_size < 1 ? 0 : static_cast<std::size_t>(batch_size);
  const bool batch_full = pending >= size;
  const bool time_exceeded = now - last_flush >= max_interval_seconds;
  Release release;
  if (!(batch_full || time_exceeded || force)) return release;
  release.due = true;
  release.count = pending < size ? pending : size;
  return release;
}

}  // namespace vantor_protocol::utils::batcher
