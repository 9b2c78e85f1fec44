// Task ids inside runner item ids: an id is found exactly when the item id is
// "task-" + a non-empty run without "-", optionally followed by "-" and
// anything; the id is that run, and the two errors say which part is missing.
//
// Input: the item id's bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "vantor_protocol/auto_annotation_task_core.h"

namespace at = vantor_protocol::auto_annotation_task;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view item_id(reinterpret_cast<const char*>(data), size);
  const at::TaskIdResult result = at::extract_task_id(item_id);

  const bool prefixed = item_id.size() >= 5 && item_id.compare(0, 5, "task-") == 0;
  if (!prefixed) {
    FUZZ_CHECK(result.error == at::TaskIdError::kMissingPrefix && result.task_id.empty());
    return 0;
  }
  const std::string_view rest = item_id.substr(5);
  if (rest.empty() || rest.front() == '-') {
    FUZZ_CHECK(result.error == at::TaskIdError::kMissingTaskId && result.task_id.empty());
    return 0;
  }
  FUZZ_CHECK(result.error == at::TaskIdError::kNone);
  FUZZ_CHECK(!result.task_id.empty() && result.task_id.find('-') == std::string::npos);
  // The id, put back behind the prefix, starts the item id, and whatever
  // follows it starts with "-".
  const std::string rebuilt = "task-" + result.task_id;
  FUZZ_CHECK(item_id.substr(0, rebuilt.size()) == rebuilt);
  FUZZ_CHECK(item_id.size() == rebuilt.size() || item_id[rebuilt.size()] == '-');
  return 0;
}
