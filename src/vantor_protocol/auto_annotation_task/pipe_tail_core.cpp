/*
 * Drains a descriptor on a background thread into a tail of lines that other threads can read
 * meanwhile. start() gives the thread its own reference to the Shared block, so the block survives
 * a PipeTail destroyed before the pipe ends. The mutex in it guards both the tail and the done
 * flag, which wait_done and the destructor go by. Calling lines() before wait_done has returned
 * true may miss the last output.
 */
#include "vantor_protocol/auto_annotation_task/pipe_tail_core.h"

#include <cerrno>
#include <string_view>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace vantor_protocol::auto_annotation_task {

namespace {

long read_some(int fd, char* buffer, unsigned size) {
#if defined(_WIN32)
  return _read(fd, buffer, size);
#else
  return static_cast<long>(::read(fd, buffer, size));
#endif
}

void close_fd(int fd) {
#if defined(_WIN32)
  _close(fd);
#else
  ::close(fd);
#endif
}

}  // namespace

int duplicate_fd(int fd) {
#if defined(_WIN32)
  return _dup(fd);
#else
  return ::dup(fd);
#endif
}

PipeTail::~PipeTail() {
  if (!thread_.joinable()) return;
  // A zero timeout only polls the flag, so destruction never blocks on a child that still holds
  // the pipe open.
  if (wait_done(std::chrono::milliseconds(0))) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

bool PipeTail::start(int fd) {
  shared_ = std::make_shared<Shared>();
  try {
    thread_ = std::thread(&PipeTail::read_all, shared_, fd);
  } catch (const std::system_error&) {
    close_fd(fd);
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // No reader will ever set this, and without it wait_done would sit out its whole timeout.
    shared_->done = true;
    return false;
  }
  return true;
}

void PipeTail::read_all(std::shared_ptr<Shared> shared, int fd) {
  char buffer[4096];
  for (;;) {
    const long n = read_some(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is not the end of the pipe; zero or another error is.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->tail.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  close_fd(fd);
  std::lock_guard<std::mutex> lock(shared->mutex);
  shared->tail.finish();
  shared->done = true;
  shared->done_cv.notify_all();
}

bool PipeTail::wait_done(std::chrono::milliseconds timeout) {
  if (!shared_) return true;
  std::unique_lock<std::mutex> lock(shared_->mutex);
  return shared_->done_cv.wait_for(lock, timeout, [this] { return shared_->done; });
}

std::vector<std::string> PipeTail::lines() const {
  if (!shared_) return {};
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->tail.lines();
}

}  // namespace vantor_protocol::auto_annotation_task
