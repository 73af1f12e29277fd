#include "base/process.h"

#include <malloc.h>

#include "base/output.h"

namespace cb {

void prepareProcess() {
  ignoreSigpipe();
  reserveStandardDescriptors();
  // A fixed threshold: glibc would otherwise raise it after the first large free and keep
  // later MiB-sized buffers in the heap, where their pages stay resident.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // One arena for the relay's two threads: a second one costs resident pages of its own for
  // the same few buffers, and the threads rarely allocate at the same moment.
  mallopt(M_ARENA_MAX, 1);
}

}  // namespace cb
