#include "cast/transport.h"

#include <memory>
#include <span>

namespace cb::cast {

const Error& errEOF() {
  static const Error e("EOF");
  return e;
}

const Error& errInvalidFrameLength() {
  static const Error e("invalid Cast frame length");
  return e;
}

namespace {

const Error& errFrameTooLong() {
  static const Error e("Cast message too long for a frame");
  return e;
}

const json::Value& pongPayload() {
  static const json::Value v(json::Object{{"type", json::Value("PONG")}});
  return v;
}

// Puts the body length into the four bytes at `at`, the frame's start, which runs to the end.
Status putLength(std::string& frames, size_t at) {
  size_t n = frames.size() - at - 4;
  if (n > UINT32_MAX) return errFrameTooLong();  // the length field could not describe it
  frames[at] = static_cast<char>(n >> 24);
  frames[at + 1] = static_cast<char>(n >> 16);
  frames[at + 2] = static_cast<char>(n >> 8);
  frames[at + 3] = static_cast<char>(n);
  return ok();
}

}  // namespace

Status Transport::appendFrame(std::string& frames, std::string_view source, std::string_view destination,
                              std::string_view namespace_, const json::Value& payload) {
  CastMessage m;
  m.protocol_version = ProtocolVersion::CASTV2_1_0;
  m.source_id.emplace(source);
  m.destination_id.emplace(destination);
  m.namespace_.emplace(namespace_);
  m.payload_type = PayloadType::STRING;
  // payload_utf8 is the last field present, so the JSON is written straight into the frame
  // after fields 1 to 5 (its length put in front afterwards): a payload of up to a MiB then
  // exists once, not twice.
  const size_t at = frames.size();
  frames.append(4, '\0');
  Status s = appendEncoded(frames, m);
  if (s) {
    protowire::Writer(frames).message(6, [&](protowire::Writer&) { s = json::appendEncoded(frames, payload); });
  }
  if (s) s = putLength(frames, at);
  if (!s) frames.resize(at);
  return s;
}

Status Transport::send(std::string_view source, std::string_view destination,
                       std::string_view namespace_, const json::Value& payload) {
  std::string frame;
  if (auto s = appendFrame(frame, source, destination, namespace_, payload); !s) return s;
  return writeFrame(frame);
}

Status Transport::writeFrames(std::string_view frames) { return writeFrame(frames); }

Status Transport::writeMessage(const CastMessage& message) {
  // Length and body in one buffer, encoded before the lock is taken.
  std::string frame(4, '\0');
  if (auto s = appendEncoded(frame, message); !s) return s;
  if (auto s = putLength(frame, 0); !s) return s;
  return writeFrame(frame);
}

Status Transport::writeFrame(std::string_view frame) {
  std::lock_guard<std::mutex> lock(writeMutex);
  // Time spent waiting for the lock does not count against the deadline.
  if (auto s = connection_.setWriteDeadline(tls::Clock::now() + writeTimeout); !s) return s;
  const auto* p = reinterpret_cast<const uint8_t*>(frame.data());
  size_t left = frame.size();
  while (left > 0) {
    Result<size_t> w = connection_.write(p, left);
    if (!w) return w.error();
    if (*w == 0) return protowire::errUnexpectedEOF();
    size_t done = *w < left ? *w : left;
    p += done;
    left -= done;
  }
  return ok();
}

Status Transport::readFull(uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    Result<size_t> r = connection_.read(buf + got, n - got);
    if (!r) return r.error();
    if (*r == 0) return got == 0 ? errEOF() : protowire::errUnexpectedEOF();
    got += *r < n - got ? *r : n - got;
  }
  return ok();
}

Result<CastMessage> Transport::receiveBefore(tls::Clock::time_point deadline) {
  if (auto s = connection_.setReadDeadline(deadline); !s) return s.error();

  uint8_t head[4];
  if (auto s = readFull(head, 4); !s) return s.error();
  uint32_t length = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
  if (length == 0 || length > maxFrameLength) return errInvalidFrameLength();

  // Exactly the announced length, and only once it has passed the bounds.
  auto body = std::make_unique_for_overwrite<uint8_t[]>(length);
  if (auto s = readFull(body.get(), length); !s) return s.error();

  Result<CastMessage> m = decodeCastMessage(std::string_view(reinterpret_cast<const char*>(body.get()), length));
  body.reset();
  if (!m) return m;

  if (m->namespace_ && *m->namespace_ == heartbeatNamespace) {
    HeartbeatPayload hb;
    if (auto s = json::decodeRecord(orEmpty(m->payload_utf8), {{"type", &hb.type}}); !s) return s.error();
    if (hb.type == "PING") {
      if (auto s = send(orEmpty(m->destination_id), orEmpty(m->source_id), *m->namespace_, pongPayload()); !s) {
        return s.error();
      }
    }
  }
  return m;
}

bool Transport::frameAtHand() {
  std::span<const uint8_t> bytes = connection_.atHand();
  if (bytes.size() < 4) return false;
  uint32_t length = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
  if (length == 0 || length > maxFrameLength) return true;
  return bytes.size() - 4 >= length;
}

Result<CastMessage> Transport::receive() { return receiveBefore(tls::Clock::now() + receiveTimeout); }

}  // namespace cb::cast
