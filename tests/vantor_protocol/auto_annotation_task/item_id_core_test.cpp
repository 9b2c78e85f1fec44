/*
 * Runs a table of item ids through extract_task_id and checks both the task id and the error, so a
 * failed row must also leave the task id empty.
 */
#include "vantor_protocol/auto_annotation_task_core.h"

#include <gtest/gtest.h>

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

// The id is the text between "task-" and the next dash or the end, so "task-abc-def-ghi" gives
// "abc". The prefix is case-sensitive and includes its dash, which rules out "tasks-t1". With
// nothing between the dashes, as in "task--x", the prefix is accepted but the id is missing.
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

}  // namespace
}  // namespace vantor_protocol::auto_annotation_task
