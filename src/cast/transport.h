// Transport: CastMessage frames over one stream. A frame is a 4-byte big-endian body length
// followed by one encoded CastMessage; nothing else is on the stream.
//
// Writers (send, writeMessage, writeFrames) may run on any number of threads: each frame is
// encoded first, then written whole under writeMutex with a fresh deadline of writeTimeout
// (one deadline for the frames of one writeFrames call). A write returns once the stream has
// every byte: over TLS, once the records are with the kernel. Reading
// (receiveBefore, receive) takes no lock and is for one thread at a time; it answers a heartbeat
// PING with a PONG (through send) before returning the PING itself; frameAtHand tells the reader
// whether its next receive would wait for the network. Errors come back as they
// arise, without wrapping: the stream's own errors (its time-out included), "EOF" when the
// stream ends before a frame or before its body, "unexpected EOF" when it ends inside one,
// "invalid Cast frame length", the decode errors of cast/message.h and the JSON reader's errors
// for a bad heartbeat. After any failure the stream position is undefined: end the channel.
// The transport neither opens nor closes the stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cast/message.h"
#include "json/json.h"
#include "tls/stream.h"

namespace cb::cast {

// Largest accepted body length on receipt; the smallest is 1.
inline constexpr uint32_t maxFrameLength = 1048576;
inline constexpr std::chrono::seconds writeTimeout{5};
inline constexpr std::chrono::seconds receiveTimeout{30};

// The payload of a heartbeat message; only its "type" member is read.
struct HeartbeatPayload {
  std::string type;
};

// The error for a stream that ends cleanly before a frame or before a frame's body.
const Error& errEOF();
// "invalid Cast frame length"
const Error& errInvalidFrameLength();

class Transport {
 public:
  explicit Transport(tls::Stream& connection) : connection_(connection) {}
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends `payload` as compact JSON in a STRING message; the texts are used unchanged.
  Status send(std::string_view source, std::string_view destination, std::string_view namespace_,
              const json::Value& payload);
  // send in two steps, for a writer that has several messages at hand: appendFrame encodes the
  // message's whole frame at the end of `frames` (nothing is appended on failure), and
  // writeFrames writes such frames in one go, under writeMutex with one deadline of
  // writeTimeout, as writeMessage does for one.
  static Status appendFrame(std::string& frames, std::string_view source, std::string_view destination,
                            std::string_view namespace_, const json::Value& payload);
  Status writeFrames(std::string_view frames);
  // Writes one message as one frame.
  Status writeMessage(const CastMessage& message);
  // Reads one frame; `deadline` covers the whole frame.
  Result<CastMessage> receiveBefore(tls::Clock::time_point deadline);
  // receiveBefore(now + receiveTimeout).
  Result<CastMessage> receive();
  // True when the stream already holds the next whole frame (or a length that fails at once),
  // so that the next receive returns without waiting; false when it would wait or cannot tell.
  // For the reading thread, like receive.
  bool frameAtHand();

  // Held only while one frame's deadline is set and its bytes are written. Not re-entrant:
  // never call send or writeMessage while holding it.
  std::mutex writeMutex;

 private:
  Status writeFrame(std::string_view frame);
  Status readFull(uint8_t* buf, size_t n);

  tls::Stream& connection_;
};

}  // namespace cb::cast
