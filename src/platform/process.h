// Process set-up and exit.
#pragma once

namespace cb::platform {

// Called once at start, before anything else:
// - a write to a closed pipe or socket becomes an error value, not a death by signal;
// - a standard stream the host left closed gets a placeholder that fails reads and writes as
//   a closed one does, so that no socket opened later takes its number;
// - large buffers (frames and lines of up to a MiB) go back to the system when freed, and the
//   relay's two threads share one heap arena, so memory stays flat however long a relay runs.
void prepareProcess();

// Ends the process at once with this status: no destructors, no atexit handlers, no flush.
[[noreturn]] void exitProcess(int status);

}  // namespace cb::platform
