// Item ids of auto-annotation work: "task-" + task id, optionally followed by
// "-" and more.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantor_protocol::auto_annotation_task {

// What every item id of auto-annotation work begins with.
inline constexpr std::string_view kTaskItemPrefix = "task-";

enum class TaskIdError { kNone, kMissingPrefix, kMissingTaskId };

struct TaskIdResult {
  std::string task_id;
  TaskIdError error = TaskIdError::kNone;
};

// The task id inside a runner item id.
TaskIdResult extract_task_id(std::string_view item_id);

}  // namespace vantor_protocol::auto_annotation_task
