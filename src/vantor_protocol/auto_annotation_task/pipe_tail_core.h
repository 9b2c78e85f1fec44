// Reads a child's diagnostic pipe to its end on a thread of its own (no
// Python on it) and keeps its last lines, so that the child never blocks on
// a full pipe and a failure can be explained with the child's own words.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vantor_protocol/auto_annotation_task/text_core.h"

namespace vantor_protocol::auto_annotation_task {

class PipeTail {
 public:
  PipeTail() = default;
  // Joins the reader when it has ended; otherwise lets it run out on its
  // own (it owns what it uses and ends when the child closes the pipe).
  ~PipeTail();
  PipeTail(const PipeTail&) = delete;
  PipeTail& operator=(const PipeTail&) = delete;

  // Takes ownership of the file descriptor `fd` and starts reading it.
  // Returns false (and closes `fd`) when the thread cannot be started.
  bool start(int fd);
  // Waits at most `timeout` for the end of the pipe; true when it was read
  // to its end (also when it was never started).
  bool wait_done(std::chrono::milliseconds timeout);
  // The last lines read so far.
  std::vector<std::string> lines() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    LineTail tail;
  };
  static void read_all(std::shared_ptr<Shared> shared, int fd);
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// A duplicate of `fd` (-1 on failure), so that the reader owns a descriptor
// of its own whatever becomes of the original.
int duplicate_fd(int fd);

}  // namespace vantor_protocol::auto_annotation_task
