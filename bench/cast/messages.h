// The 300-byte media message that the Cast channel benchmarks encode, decode and send.
#pragma once

#include <string>

#include "cast/message.h"
#include "support/cast.h"

namespace cb::cast {

inline CastMessage typical300() {
  CastMessage m;
  m.protocol_version = ProtocolVersion::CASTV2_1_0;
  m.source_id = std::string(senderID);
  m.destination_id = "web-5";
  m.namespace_ = "urn:x-cast:com.google.cast.media";
  m.payload_type = PayloadType::STRING;
  std::string body = R"({"media":{"contentId":"https://example.invalid/a.mp4","streamType":"BUFFERED"},"requestId":1,"type":"LOAD","pad":")";
  size_t base = encode(m)->size() + 3;  // key and two length bytes of payload_utf8
  body.append(300 - base - body.size() - 2, 'x');
  body += "\"}";
  m.payload_utf8 = body;
  return m;
}

}  // namespace cb::cast
