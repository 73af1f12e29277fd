#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/process.h"

namespace cb::platform {

void prepareProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; fd++) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number, which is this one. Read-only fails writes,
    // write-only fails reads.
    const int placeholder = ::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (placeholder != fd && placeholder >= 0) ::close(placeholder);
  }
  // A fixed threshold: glibc would otherwise raise it after the first large free and keep
  // later MiB-sized buffers in the heap, where their pages stay resident.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // One arena for the relay's two threads: a second one costs resident pages of its own for
  // the same few buffers, and the threads rarely allocate at the same moment.
  mallopt(M_ARENA_MAX, 1);
}

void exitProcess(int status) { ::_exit(status); }

}  // namespace cb::platform
