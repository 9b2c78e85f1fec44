// Task ids inside runner item ids: an id is found exactly when the item id is
// "task-" + a non-empty run without "-", optionally followed by "-" and
// anything; the id is that run, and the two errors say which part is missing.
// The refusal of a mismatched id quotes both ids, and the item id it names
// for the request's task id carries exactly that task id.
//
// Input: the item id's bytes, then optionally a NUL and the request's task id.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "vantor_protocol/auto_annotation_task_core.h"

namespace at = vantor_protocol::auto_annotation_task;

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

void mismatch_message(std::string_view item_id, std::string_view request_id) {
  const std::string message = at::mismatched_task_id_message(item_id, request_id);
  FUZZ_CHECK(contains(message, "item_id is '" + std::string(item_id) + "'"));
  FUZZ_CHECK(contains(message, "request.task.id is '" + std::string(request_id) + "'"));
  // An example only where one exists, and then one that names this task.
  const bool nameable = !request_id.empty() && !contains(request_id, "-");
  const std::string example = ": 'task-" + std::string(request_id) +
                              "' for this task, optionally followed by '-' and more.";
  const bool ends_with_example =
      message.size() >= example.size() &&
      message.compare(message.size() - example.size(), example.size(), example) == 0;
  FUZZ_CHECK(ends_with_example == nameable);
  if (!nameable) return;
  const at::TaskIdResult named = at::extract_task_id("task-" + std::string(request_id));
  FUZZ_CHECK(named.error == at::TaskIdError::kNone && named.task_id == request_id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view item_id = input.substr(0, nul);
  if (nul != std::string_view::npos) mismatch_message(item_id, input.substr(nul + 1));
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
