// Standard input, output and error as handles, and whole-buffer reads and writes on them (or
// on any pipe or file handle the tests hand in).
//
// Bytes pass unchanged in both directions (binary mode on Windows: no CRLF, no code page).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/result.h"
#include "platform/handle.h"

namespace cb::platform {

enum class StandardStream : uint8_t { input, output, error };

NativeHandle standardHandle(StandardStream stream);

// Writes every byte or fails ("write: ..."). EINTR is retried; a non-blocking handle that is
// full is waited for, never taken for a failure. Not synchronised: callers that share a
// handle across threads hold their own lock.
Status writeAll(NativeHandle handle, std::string_view bytes);

// Blocks until at least one byte is read, and returns the count; 0 at the end of input. EINTR
// is retried; a non-blocking handle with nothing to read is waited for. "read: ..." otherwise.
[[nodiscard]] Result<size_t> readSome(NativeHandle handle, std::span<char> buffer);

}  // namespace cb::platform
