/*
 * Checks how a task id is read out of an item id, and what a user is told when that id differs
 * from the one in the request. A table drives extract_task_id through accepted and refused item
 * ids, comparing both the error and the id. The message tests then cover a task id that an item id
 * could carry, one containing "-" and an empty one, each with its own ending.
 */
#include "vantor_protocol/auto_annotation_task_core.h"

#include <gtest/gtest.h>

#include <string>

namespace vantor_protocol::auto_annotation_task {
namespace {

struct Case {
  const char* item_id;
  const char* task_id;
  TaskIdError error;
};

class ExtractTaskId : public ::testing::TestWithParam<Case> {};

TEST_P(ExtractTaskId, Table) {
  const Case c = GetParam();
  TaskIdResult r = extract_task_id(c.item_id);
  EXPECT_EQ(r.error, c.error);
  EXPECT_EQ(r.task_id, c.task_id);
}

// The prefix must be exactly "task-", case included, and the id runs from there to the next "-" or
// the end: "task-abc-def-ghi" gives "abc". In "task--x" that stretch is empty, which is a missing
// id and not a missing prefix. Refused ids leave task_id empty.
INSTANTIATE_TEST_SUITE_P(Ids, ExtractTaskId,
                         ::testing::Values(Case{"task-t1", "t1", TaskIdError::kNone},
                                           Case{"task-t1-0", "t1", TaskIdError::kNone},
                                           Case{"task-abc-def-ghi", "abc", TaskIdError::kNone},
                                           Case{"task-", "", TaskIdError::kMissingTaskId},
                                           Case{"task--x", "", TaskIdError::kMissingTaskId},
                                           Case{"Task-t1", "", TaskIdError::kMissingPrefix},
                                           Case{"tasks-t1", "", TaskIdError::kMissingPrefix},
                                           Case{"", "", TaskIdError::kMissingPrefix},
                                           Case{"item-1", "", TaskIdError::kMissingPrefix}));

TEST(MismatchedTaskId, SaysWhatTheItemIdMustBe) {
  // The opening that repeats both ids as given. Here the item id yields "abc", one letter away
  // from "abd".
  const std::string fixed =
      "Mismatched task ID in auto annotation request. item_id is 'task-abc-7', but "
      "request.task.id is 'abd'. ";
  EXPECT_EQ(mismatched_task_id_message("task-abc-7", "abd"),
            fixed +
                "The item id must be 'task-' followed by the task id: 'task-abd' for this task, "
                "optionally followed by '-' and more.");
  // The two ids of a user who took the item id for the task id read alike;
  // no item id can carry a task id with "-".
  EXPECT_EQ(mismatched_task_id_message("task-1", "task-1"),
            "Mismatched task ID in auto annotation request. item_id is 'task-1', but "
            "request.task.id is 'task-1'. The item id must be 'task-' followed by the task id, "
            "which ends at the next '-': request.task.id 'task-1' contains '-', so no item id "
            "can name it.");
  // An empty task id has no matching item id either, since "task-" alone is refused as missing its
  // id, so the message suggests none.
  EXPECT_EQ(mismatched_task_id_message("task-t1", ""),
            "Mismatched task ID in auto annotation request. item_id is 'task-t1', but "
            "request.task.id is ''. The item id must be 'task-' followed by the task id, and "
            "request.task.id is empty.");
}

}  // namespace
}  // namespace vantor_protocol::auto_annotation_task
