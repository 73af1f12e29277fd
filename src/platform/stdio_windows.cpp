#include <windows.h>

#include "platform/stdio.h"

namespace cb::platform {

NativeHandle standardHandle(StandardStream stream) {
  DWORD which = STD_INPUT_HANDLE;
  switch (stream) {
    case StandardStream::input: which = STD_INPUT_HANDLE; break;
    case StandardStream::output: which = STD_OUTPUT_HANDLE; break;
    case StandardStream::error: which = STD_ERROR_HANDLE; break;
  }
  HANDLE h = ::GetStdHandle(which);
  // A stream the host left closed reads as NULL; every call on it then fails as on a closed one.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return kInvalidHandle;
  return reinterpret_cast<NativeHandle>(h);
}

// WriteFile and ReadFile move bytes unchanged: no CRLF, no code page. A pipe handle is
// blocking here (anonymous pipes have no other mode), so a partial write only repeats.
Status writeAll(NativeHandle handle, std::string_view bytes) {
  if (handle == kInvalidHandle) return systemError("write", ERROR_INVALID_HANDLE);
  HANDLE h = reinterpret_cast<HANDLE>(handle);
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return lastSystemError("write");
    if (written == 0) return Error("write: short write");
    bytes.remove_prefix(written);
  }
  return ok();
}

Result<size_t> readSome(NativeHandle handle, std::span<char> buffer) {
  if (handle == kInvalidHandle) return systemError("read", ERROR_INVALID_HANDLE);
  HANDLE h = reinterpret_cast<HANDLE>(handle);
  const DWORD chunk = buffer.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buffer.size());
  DWORD got = 0;
  if (!::ReadFile(h, buffer.data(), chunk, &got, nullptr)) {
    const DWORD code = ::GetLastError();
    // The writer closed its end of the pipe: the end of input.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return size_t{0};
    return systemError("read", static_cast<int>(code));
  }
  // Zero bytes with success: the end of a file, or of a console's input (Ctrl+Z).
  return static_cast<size_t>(got);
}

}  // namespace cb::platform
