#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/process.h"
#include "platform/winsock_windows.h"

namespace cb::platform {

void prepareProcess() {
  // A fault, a missing drive or a file that cannot open reports to the caller instead of
  // showing a dialog box that waits for a user nobody sees.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // Whatever goes through the C runtime's streams (nothing should) passes bytes unchanged too.
  // A stream the host left out is not touched: the runtime may take that for a caller's error.
  const struct {
    DWORD which;
    FILE* stream;
  } streams[] = {{STD_INPUT_HANDLE, stdin}, {STD_OUTPUT_HANDLE, stdout}, {STD_ERROR_HANDLE, stderr}};
  for (const auto& s : streams) {
    const HANDLE h = ::GetStdHandle(s.which);
    const int fd = _fileno(s.stream);
    if (h != nullptr && h != INVALID_HANDLE_VALUE && fd >= 0) _setmode(fd, _O_BINARY);
  }
  // Windows writes to a closed pipe fail with an error and raise nothing; handle numbers of
  // missing standard streams are never handed out again, so no placeholder is needed.
  (void)detail::startWinsock();
}

// TerminateProcess, unlike ExitProcess, runs no DLL detach code, which could wait for a lock
// a thread killed on the way held.
void exitProcess(int status) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::ExitProcess(static_cast<UINT>(status));
}

}  // namespace cb::platform
