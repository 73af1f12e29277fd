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
}

}  // namespace cb
