// Start-up settings that every entry point applies before anything else.
#pragma once

namespace cb {

// Ignores SIGPIPE, reserves closed standard descriptors (base/output.h), and makes large
// buffers (frames and lines of up to a MiB) go back to the system when they are freed, so
// that memory stays flat however long a relay runs.
void prepareProcess();

}  // namespace cb
