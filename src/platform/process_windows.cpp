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
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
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
