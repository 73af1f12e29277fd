/*
 * Writes and reads by hand the small part of the protobuf wire format that the fake receiver
 * speaks. Encoders append key and value pairs to a string; a nested message is built in its own
 * string first, because its length goes in front. Decoders walk the bytes with a Reader and copy
 * known fields into optionals. encodeFrame adds the length prefix, while decodeBody expects it to
 * be gone already.
 */
#include "tools/cast_frame.h"

namespace cb::testing {

// The low seven bits go first, and a set top bit says that more bytes follow: 300 becomes AC 02.
// Zero still yields one byte.
void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void appendBytesField(std::string& out, uint32_t field, std::string_view bytes) {
  // The key holds the field number above three bits of wire type, so field 2 with type 2 gives
  // 0x12.
  appendVarint(out, uint64_t{field} << 3 | 2);
  appendVarint(out, bytes.size());
  out.append(bytes);
}

void appendVarintField(std::string& out, uint32_t field, uint64_t v) {
  appendVarint(out, uint64_t{field} << 3);
  appendVarint(out, v);
}

namespace {

// A bounded cursor over protobuf bytes.
struct Reader {
  // The unread rest. Reads take from its front, and a failed read may already have taken some of
  // it.
  std::string_view in;

  bool varint(uint64_t& v) {
    v = 0;
    // At most ten bytes with shifts 0 to 63, so no shift reaches the width of v; a tenth byte with
    // its top bit set fails.
    for (int shift = 0; shift < 70; shift += 7) {
      if (in.empty()) return false;
      auto b = static_cast<uint8_t>(in.front());
      in.remove_prefix(1);
      v |= uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool bytes(std::string_view& v) {
    uint64_t n;
    // Checked before taking, so a huge announced length fails instead of being cut to what is
    // there.
    if (!varint(n) || n > in.size()) return false;
    v = in.substr(0, n);
    in.remove_prefix(n);
    return true;
  }
  bool skip(uint32_t wireType) {
    uint64_t v;
    std::string_view s;
    switch (wireType) {
      case 0: return varint(v);
      case 1:
        if (in.size() < 8) return false;
        in.remove_prefix(8);
        return true;
      case 2: return bytes(s);
      case 5:
        if (in.size() < 4) return false;
        in.remove_prefix(4);
        return true;
      default: return false;
    }
  }
};

// Calls onField(number, wireType, reader) for each field; the callback consumes the value or
// returns false to have it skipped.
template <typename F>
bool forEachField(std::string_view bytes, F onField) {
  // The consumed flag tells whether the value was taken: left unset, the value is skipped by its
  // wire type. A false from onField ends the walk as a failure. Empty input succeeds without a
  // call.
  Reader r{bytes};
  while (!r.in.empty()) {
    uint64_t key;
    if (!r.varint(key)) return false;
    auto field = static_cast<uint32_t>(key >> 3);
    auto wire = static_cast<uint32_t>(key & 7);
    bool consumed = false;
    if (!onField(field, wire, r, consumed)) return false;
    if (!consumed && !r.skip(wire)) return false;
  }
  return true;
}

}  // namespace

CastFrame stringFrame(std::string_view source, std::string_view destination, std::string_view ns,
                      std::string_view utf8) {
  CastFrame f;
  f.protocol_version = 0;
  f.source_id = std::string(source);
  f.destination_id = std::string(destination);
  f.namespace_ = std::string(ns);
  f.payload_type = kString;
  f.payload_utf8 = std::string(utf8);
  return f;
}

CastFrame binaryFrame(std::string_view source, std::string_view destination, std::string_view ns,
                      std::string_view bytes) {
  CastFrame f = stringFrame(source, destination, ns, "");
  // stringFrame leaves an empty but present text, which encodeBody would write as field 6 with
  // length 0.
  f.payload_utf8.reset();
  f.payload_type = kBinary;
  f.payload_binary = std::string(bytes);
  return f;
}

std::string encodeBody(const CastFrame& f) {
  std::string out;
  if (f.protocol_version) appendVarintField(out, 1, *f.protocol_version);
  if (f.source_id) appendBytesField(out, 2, *f.source_id);
  if (f.destination_id) appendBytesField(out, 3, *f.destination_id);
  if (f.namespace_) appendBytesField(out, 4, *f.namespace_);
  if (f.payload_type) appendVarintField(out, 5, *f.payload_type);
  if (f.payload_utf8) appendBytesField(out, 6, *f.payload_utf8);
  if (f.payload_binary) appendBytesField(out, 7, *f.payload_binary);
  return out;
}

std::string encodeFrame(const CastFrame& f) {
  std::string body = encodeBody(f);
  auto n = static_cast<uint32_t>(body.size());
  // A body of 300 bytes gets the prefix 00 00 01 2C.
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + body;
}

bool decodeBody(std::string_view body, CastFrame& out) {
  out = CastFrame{};
  return forEachField(body, [&](uint32_t field, uint32_t wire, Reader& r, bool& consumed) {
    std::string_view s;
    uint64_t v;
    // A known number with another wire type is skipped like an unknown field. A repeated field
    // overwrites the earlier value, and on failure out keeps what was decoded so far.
    if (wire == 0 && (field == 1 || field == 5)) {
      consumed = true;
      if (!r.varint(v)) return false;
      (field == 1 ? out.protocol_version : out.payload_type) = v;
    } else if (wire == 2 && field >= 2 && field <= 7 && field != 5) {
      consumed = true;
      if (!r.bytes(s)) return false;
      // Indexed by field number minus 2, so field 6 lands in slot 4. The null slot is field 5,
      // which the condition above excludes.
      std::optional<std::string>* slots[] = {&out.source_id,    &out.destination_id,
                                             &out.namespace_,   nullptr,
                                             &out.payload_utf8, &out.payload_binary};
      *slots[field - 2] = std::string(s);
    }
    return true;
  });
}

bool decodeChallenge(std::string_view bytes, AuthChallenge& out) {
  out = AuthChallenge{};
  // Empty input walks without error, so success also needs field 1 to have been seen; an empty
  // challenge inside it counts.
  bool seen = false;
  bool ok = forEachField(bytes, [&](uint32_t field, uint32_t wire, Reader& r, bool& consumed) {
    if (field != 1 || wire != 2) return true;
    consumed = true;
    std::string_view inner;
    if (!r.bytes(inner)) return false;
    seen = true;
    return forEachField(inner, [&](uint32_t f, uint32_t w, Reader& ir, bool& c) {
      uint64_t v;
      std::string_view s;
      if (w == 0 && (f == 1 || f == 3)) {
        c = true;
        if (!ir.varint(v)) return false;
        (f == 1 ? out.signature_algorithm : out.hash_algorithm) = v;
      } else if (w == 2 && f == 2) {
        c = true;
        if (!ir.bytes(s)) return false;
        out.sender_nonce = std::string(s);
      }
      return true;
    });
  });
  return ok && seen;
}

std::string encodeResponseEnvelope(const AuthResponse& r) {
  std::string inner;
  if (r.signature) appendBytesField(inner, 1, *r.signature);
  if (r.client_auth_certificate) appendBytesField(inner, 2, *r.client_auth_certificate);
  for (const auto& c : r.intermediate_certificate) appendBytesField(inner, 3, c);
  if (r.signature_algorithm) appendVarintField(inner, 4, *r.signature_algorithm);
  if (r.sender_nonce) appendBytesField(inner, 5, *r.sender_nonce);
  if (r.hash_algorithm) appendVarintField(inner, 6, *r.hash_algorithm);
  std::string out;
  appendBytesField(out, 2, inner);
  return out;
}

// A zero errorType is written too, giving 1A 02 08 00: field 3, two bytes long, holding field 1
// with value 0.
std::string encodeErrorEnvelope(uint64_t errorType) {
  std::string inner;
  appendVarintField(inner, 1, errorType);
  std::string out;
  appendBytesField(out, 3, inner);
  return out;
}

}  // namespace cb::testing
