/*
 * Cuts the task id out of an item id and words the refusal when it differs from the request's;
 * both treat the first '-' after the prefix as the end of the id.
 */
#include "vantor_protocol/auto_annotation_task_core.h"

namespace vantor_protocol::auto_annotation_task {

TaskIdResult extract_task_id(std::string_view item_id) {
  // substr clamps to the length, so an item id shorter than the prefix compares unequal instead of
  // throwing.
  if (item_id.substr(0, kTaskItemPrefix.size()) != kTaskItemPrefix) {
    return {{}, TaskIdError::kMissingPrefix};
  }
  std::string_view rest = item_id.substr(kTaskItemPrefix.size());
  // Without a '-', find gives npos and the whole rest is taken. "task-abc-7" yields "abc"; "task-"
  // and "task--7" yield an empty id, refused below.
  std::string_view task_id = rest.substr(0, rest.find('-'));
  if (task_id.empty()) return {{}, TaskIdError::kMissingTaskId};
  return {std::string(task_id), TaskIdError::kNone};
}

std::string mismatched_task_id_message(std::string_view item_id, std::string_view request_task_id) {
  std::string message = "Mismatched task ID in auto annotation request. item_id is '" +
                        std::string(item_id) + "', but request.task.id is '" +
                        std::string(request_task_id) + "'. The item id must be '" +
                        std::string(kTaskItemPrefix) + "' followed by the task id";
  if (request_task_id.empty()) return message + ", and request.task.id is empty.";
  // For 'a-b', the item id "task-a-b" would be read as task "a".
  if (request_task_id.find('-') != std::string_view::npos) {
    return message + ", which ends at the next '-': request.task.id '" +
           std::string(request_task_id) + "' contains '-', so no item id can name it.";
  }
  return message + ": '" + std::string(kTaskItemPrefix) + std::string(request_task_id) +
         "' for this task, optionally followed by '-' and more.";
}

}  // namespace vantor_protocol::auto_annotation_task
