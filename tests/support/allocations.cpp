/*
 * Replaces the global operator new and delete with malloc and free, and reports the sizes asked of
 * new to the calling thread's innermost recorder. Recorders form a chain through outer_, so they
 * must end in reverse order on the thread that made them.
 */
#include "support/allocations.h"

#include <cstdlib>
#include <new>
#include <numeric>

namespace cb::test {

namespace {
thread_local AllocationRecorder* active = nullptr;
}  // namespace

void record(size_t n) {
  AllocationRecorder* r = active;
  if (r == nullptr || r->inside_) return;
  // push_back may itself call operator new and so come back here; the flag makes that nested call
  // return at once.
  r->inside_ = true;
  r->sizes_.push_back(n);
  r->inside_ = false;
}

AllocationRecorder::AllocationRecorder() : outer_(active) {
  sizes_.reserve(64);
  active = this;
}

AllocationRecorder::~AllocationRecorder() { active = outer_; }

size_t AllocationRecorder::total() const { return std::accumulate(sizes_.begin(), sizes_.end(), size_t{0}); }

}  // namespace cb::test

// Out of line, so that the compiler never pairs an inlined malloc with a free it cannot match.
[[gnu::noinline]] void* operator new(size_t n) {
  cb::test::record(n);
  // malloc(0) may return null, which would pass for a failure, so a request for zero bytes takes
  // one.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }
[[gnu::noinline]] void* operator new[](size_t n) { return operator new(n); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { operator delete(p); }
[[gnu::noinline]] void operator delete[](void* p, size_t) noexcept { operator delete(p); }
