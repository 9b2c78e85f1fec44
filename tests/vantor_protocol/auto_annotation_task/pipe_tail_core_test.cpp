/*
 * Exercises PipeTail on real pipes: it reads in the background until the write end closes and
 * keeps the last useful lines. The tests write, close the write end, wait for completion and only
 * then read the lines. The pipe cases are left out on Windows.
 */
#include "vantor_protocol/auto_annotation_task/pipe_tail_core.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace vantor_protocol::auto_annotation_task {
namespace {

#if !defined(_WIN32)

TEST(PipeTail, ReadsToTheEndAndKeepsTheLastLines) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  PipeTail tail;
  ASSERT_TRUE(tail.start(fds[0]));
  EXPECT_FALSE(tail.wait_done(std::chrono::milliseconds(0)));
  // More than the pipe holds, so the reader must keep up for the writer.
  std::string noise;
  // Makes about 920 kB of lines that the tail drops as noise, so only the two lines added after
  // them remain.
  for (int i = 0; i < 20000; ++i) noise += "[swscaler @ 0x1] deprecated pixel format used\n";
  noise += "real error\nlast words";
  std::size_t written = 0;
  while (written < noise.size()) {
    // A pipe write may accept only part of the data, so the loop goes on from what was taken.
    const ssize_t n = write(fds[1], noise.data() + written, noise.size() - written);
    ASSERT_GT(n, 0);
    written += static_cast<std::size_t>(n);
  }
  // Closing the write end is what gives the reader its end of file; without it the wait below
  // would time out.
  close(fds[1]);
  ASSERT_TRUE(tail.wait_done(std::chrono::seconds(30)));
  EXPECT_EQ(tail.lines(), (std::vector<std::string>{"real error", "last words"}));
}

TEST(PipeTail, ADuplicateOutlivesTheOriginal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int dup = duplicate_fd(fds[0]);
  ASSERT_GE(dup, 0);
  // The original is closed before reading starts, so the text can arrive only through the
  // duplicate.
  close(fds[0]);
  PipeTail tail;
  ASSERT_TRUE(tail.start(dup));
  ASSERT_EQ(write(fds[1], "x\n", 2), 2);
  close(fds[1]);
  ASSERT_TRUE(tail.wait_done(std::chrono::seconds(30)));
  EXPECT_EQ(tail.lines(), std::vector<std::string>{"x"});
}

TEST(PipeTail, DestroyedWhileTheWriterStillHoldsThePipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    PipeTail tail;
    ASSERT_TRUE(tail.start(fds[0]));
  }  // detached: it ends on its own once the pipe closes
  close(fds[1]);
}

#endif

TEST(PipeTail, NeverStartedIsDone) {
  PipeTail tail;
  EXPECT_TRUE(tail.wait_done(std::chrono::milliseconds(0)));
  EXPECT_TRUE(tail.lines().empty());
}

}  // namespace
}  // namespace vantor_protocol::auto_annotation_task
