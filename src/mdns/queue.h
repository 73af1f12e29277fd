// HandoffQueue<T>: a queue without a buffer between one producer and one consumer.
//
// put() completes only when the consumer has taken the value (or the queue was closed, which
// the producer learns from the result); take() waits for a value and returns nothing once the
// queue is closed. close() is called once, by the producer.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace cb::mdns {

template <typename T>
class HandoffQueue {
 public:
  // Hands `value` over; true when the consumer took it, false when the queue is closed.
  [[nodiscard]] bool put(T value) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !slot_; });
    if (closed_) return false;
    slot_ = std::move(value);
    const unsigned long ticket = ++offered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return taken_ >= ticket || closed_; });
    return taken_ >= ticket;
  }

  // The next value, or nothing once the queue is closed and empty.
  std::optional<T> take() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || slot_; });
    if (!slot_) return std::nullopt;
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    ++taken_;
    changed_.notify_all();
    return value;
  }

  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> slot_;
  unsigned long offered_ = 0;
  unsigned long taken_ = 0;
  bool closed_ = false;
};

}  // namespace cb::mdns
