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

// The refusal of an item whose task id differs from the request's: the
// fixed sentence, then what the item id must be for the request's task id
// ("task-" + that id), or why no item id can name it (an empty id, or one
// holding "-", where an item id's task id ends).
std::string mismatched_task_id_message(std::string_view item_id, std::string_view request_task_id);

}  // namespace vantor_protocol::auto_annotation_task
