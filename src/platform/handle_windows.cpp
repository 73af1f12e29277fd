#include <windows.h>

#include <string>

#include "platform/handle.h"

namespace cb::platform {
namespace {

// The system's message for `code`, UTF-8, without the line break and the full stop it ends
// with (it is quoted inside longer texts, as Linux's messages, which have neither, are);
// empty when the system has none.
std::string messageOf(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&text),
      0, nullptr);
  std::string out;
  if (n > 0 && text != nullptr) {
    DWORD len = n;
    while (len > 0 && (text[len - 1] == L'\r' || text[len - 1] == L'\n' || text[len - 1] == L' ')) --len;
    if (len > 0 && text[len - 1] == L'.') --len;
    if (len > 0) {
      const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), nullptr, 0,
                                              nullptr, nullptr);
      if (bytes > 0) {
        out.resize(static_cast<size_t>(bytes));
        ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), out.data(), bytes, nullptr,
                              nullptr);
      }
    }
  }
  if (text != nullptr) ::LocalFree(text);
  return out;
}

}  // namespace

Error systemError(std::string_view call, int code) {
  std::string message = messageOf(static_cast<DWORD>(code));
  if (message.empty()) message = "error " + std::to_string(code);
  return Error(std::string(call) + ": " + message);
}

// Winsock's WSAGetLastError reads the same per-thread value as GetLastError.
Error lastSystemError(std::string_view call) {
  return systemError(call, static_cast<int>(::GetLastError()));
}

}  // namespace cb::platform
