// What the calling thread allocates with operator new while a recorder is alive, for tests of
// what an operation costs. Using a recorder links in replacements of the global operator new
// and delete (on malloc and free) for the whole test binary.
#pragma once

#include <cstddef>
#include <vector>

namespace cb::test {

class AllocationRecorder {
 public:
  AllocationRecorder();   // records on this thread from now on
  ~AllocationRecorder();  // and stops
  AllocationRecorder(const AllocationRecorder&) = delete;
  AllocationRecorder& operator=(const AllocationRecorder&) = delete;

  // The size of each allocation, in order.
  const std::vector<size_t>& sizes() const { return sizes_; }
  size_t total() const;

 private:
  friend void record(size_t n);
  std::vector<size_t> sizes_;
  AllocationRecorder* outer_;
  bool inside_ = false;  // the list's own growth is not recorded
};

}  // namespace cb::test
