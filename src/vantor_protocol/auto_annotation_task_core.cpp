/*
 * Cuts the task id out of an item id and reports malformed ids through an error code.
 */
#include "vantor_protocol/auto_annotation_task_core.h"

namespace vantor_protocol::auto_annotation_task {

TaskIdResult extract_task_id(std::string_view item_id) {
  if (item_id.substr(0, kTaskItemPrefix.size()) != kTaskItemPrefix) {
    return {{}, TaskIdError::kMissingPrefix};
  }
  std::string_view rest = item_id.substr(kTaskItemPrefix.size());
  // "task-ab-7" gives "ab"; with no dash, npos keeps the whole rest.
  std::string_view task_id = rest.substr(0, rest.find('-'));
  if (task_id.empty()) return {{}, TaskIdError::kMissingTaskId};
  return {std::string(task_id), TaskIdError::kNone};
}

}  // namespace vantor_protocol::auto_annotation_task
