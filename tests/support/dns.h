// A DNS message decoded into a fresh Message, for tests; the browser decodes into one it reuses.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "dns/message.h"

namespace cb::dns {

Result<Message> decode(std::span<const uint8_t> datagram);

}  // namespace cb::dns
