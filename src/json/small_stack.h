// A stack whose first N entries live inline (internal to cb_json). Reading or writing a typical
// value then allocates nothing for the stack of open containers; deep values spill to the heap.
#pragma once

#include <cstddef>
#include <vector>

namespace cb::json::detail {

template <typename T, size_t N>
class SmallStack {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T& back() { return size_ <= N ? inline_[size_ - 1] : spill_.back(); }
  void push(const T& v) {
    if (size_ < N) {
      inline_[size_] = v;
    } else {
      spill_.push_back(v);
    }
    ++size_;
  }
  void pop() {
    if (size_ > N) spill_.pop_back();
    --size_;
  }

 private:
  T inline_[N] = {};
  std::vector<T> spill_;
  size_t size_ = 0;
};

}  // namespace cb::json::detail
