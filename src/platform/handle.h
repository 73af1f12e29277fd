// What every platform contract shares: the native handle of a socket or file, the clock that
// deadlines use, and error values made from the system's last error.
//
//   Result<UdpSocket> s = UdpSocket::open(IpFamily::v4, 5353);
//   if (!s) return s.error();          // e.g. "bind: Address already in use"
//
// Errors from the system read "CALL: MESSAGE", the call's name then the system's own message
// for the error code (strerror on Linux, FormatMessage on Windows).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace cb::platform {

// A descriptor on POSIX; a SOCKET or HANDLE (pointer-sized) on Windows.
#if defined(_WIN32)
using NativeHandle = uintptr_t;
inline constexpr NativeHandle kInvalidHandle = ~uintptr_t{0};
#else
using NativeHandle = int;
inline constexpr NativeHandle kInvalidHandle = -1;
#endif

using Clock = std::chrono::steady_clock;

// What a socket's send or receive returns when it cannot take or give a byte now.
inline constexpr size_t kWouldBlock = SIZE_MAX;

// "CALL: MESSAGE" for the error the last failed system call left (errno, or
// WSAGetLastError/GetLastError).
[[nodiscard]] Error lastSystemError(std::string_view call);
// "CALL: MESSAGE" for a given system error code.
[[nodiscard]] Error systemError(std::string_view call, int code);

// The one "i/o timeout" error: a deadline passed before an operation could finish.
const Error& timeoutError();

}  // namespace cb::platform
