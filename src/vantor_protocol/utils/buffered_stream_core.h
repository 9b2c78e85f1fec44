// The read-ahead buffer between a stream's reader and its consumer: a
// first-in-first-out queue of bounded (or unbounded) capacity whose waits are
// bounded by the caller, and which the consumer side can close so that a
// reader whose consumer went away stops instead of waiting for room forever.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace vantor_protocol::utils::buffered_stream {

enum class PutResult {
  kPut,     // the item is in the buffer
  kFull,    // no room came up within the wait; the item stays with the caller
  kClosed,  // the buffer was closed: nobody will take the item
};

template <class T>
class ReadAheadBuffer {
 public:
  using Clock = std::chrono::steady_clock;

  // A capacity of zero or less means no bound.
  explicit ReadAheadBuffer(long long capacity) : capacity_(capacity) {}
  ReadAheadBuffer(const ReadAheadBuffer&) = delete;
  ReadAheadBuffer& operator=(const ReadAheadBuffer&) = delete;

  long long capacity() const { return capacity_; }

  // Appends `item`, waiting at most `wait` for room. The item is moved from
  // only on kPut. A closed buffer takes nothing, full or not.
  PutResult put_for(T& item, Clock::duration wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool ready = not_full_.wait_for(lock, wait, [this] { return closed_ || has_room(); });
    if (closed_) return PutResult::kClosed;
    if (!ready) return PutResult::kFull;
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
    return PutResult::kPut;
  }

  // Takes the oldest item, waiting at most `wait` for one. Closing does not
  // end this wait: what was put before the close is still delivered.
  std::optional<T> get_for(Clock::duration wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!not_empty_.wait_for(lock, wait, [this] { return !items_.empty(); })) {
      return std::nullopt;
    }
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return item;
  }

  // From now on every put, waiting or not, returns kClosed.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    not_full_.notify_all();
  }

  bool closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

  bool full() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !has_room();
  }

  // Removes and returns everything still buffered (oldest first).
  std::deque<T> drain() {
    std::deque<T> out;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      out.swap(items_);
    }
    not_full_.notify_all();
    return out;
  }

 private:
  bool has_room() const {
    return capacity_ <= 0 || items_.size() < static_cast<std::size_t>(capacity_);
  }

  const long long capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace vantor_protocol::utils::buffered_stream
