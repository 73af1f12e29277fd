/*
 * Encodes the challenge envelope and decodes reply envelopes field by field. Decoding runs
 * protowire::decode on a private pair of message and presence flags: the merge overloads fill it,
 * going down from the envelope into its nested records, and the missing overloads name a required
 * field that never arrived. The flags are dropped once decoding succeeds, so callers get the
 * message alone.
 */
#include "auth/records.h"

#include "protowire/wire.h"

namespace cb::auth {
namespace {

using protowire::kBytes;
using protowire::kVarint;

// Field number and wire type must both match: a known number with another wire type is skipped
// like an unknown field. When a number repeats, the last value stands.
void merge(protowire::Reader& r, AuthChallenge& m) {
  for (protowire::Key k; r.next(k);) {
    if (k.wire == kVarint && k.field == 1) {
      m.signature_algorithm = r.uint32();
      continue;
    }
    if (k.wire == kBytes && k.field == 2) {
      m.sender_nonce = std::string(r.bytes());
      continue;
    }
    if (k.wire == kVarint && k.field == 3) {
      m.hash_algorithm = r.uint32();
      continue;
    }
    r.skip(k.wire);
  }
}

// The required byte fields need presence only during decoding; the record itself keeps them
// as plain bytes.
struct ResponseSeen {
  bool signature = false;
  bool certificate = false;
};

// The flags are set but never cleared here, so they add up when the envelope carries the response
// in two pieces.
void merge(protowire::Reader& r, AuthResponse& m, ResponseSeen& seen) {
  for (protowire::Key k; r.next(k);) {
    if (k.wire == kBytes) {
      switch (k.field) {
        case 1:
          m.signature = std::string(r.bytes());
          seen.signature = true;
          continue;
        case 2:
          m.client_auth_certificate = std::string(r.bytes());
          seen.certificate = true;
          continue;
        case 3:
          m.intermediate_certificate.emplace_back(r.bytes());
          continue;
        case 5:
          m.sender_nonce = std::string(r.bytes());
          continue;
        // Leaves the switch for the skip below. The cases above continue the loop instead, as
        // their value is already consumed and a skip would eat into the next field.
        default:
          break;
      }
    } else if (k.wire == kVarint) {
      if (k.field == 4) {
        m.signature_algorithm = r.uint32();
        continue;
      }
      if (k.field == 6) {
        m.hash_algorithm = r.uint32();
        continue;
      }
    }
    r.skip(k.wire);
  }
}

std::string missing(const ResponseSeen& seen) {
  return protowire::Missing()
      .field("signature", seen.signature)
      .field("client_auth_certificate", seen.certificate)
      .name();
}

struct Decoded {
  AuthMessage message;
  ResponseSeen seen;
};

void merge(protowire::Reader& r, Decoded& d) {
  AuthMessage& m = d.message;
  for (protowire::Key k; r.next(k);) {
    if (k.wire == kBytes) {
      switch (k.field) {
        case 1:
          r.message([&](protowire::Reader& s) { merge(s, protowire::ensure(m.challenge)); });
          continue;
        case 2:
          r.message([&](protowire::Reader& s) { merge(s, protowire::ensure(m.response), d.seen); });
          continue;
        case 3:
          r.message([&](protowire::Reader& s) { cast::merge(s, protowire::ensure(m.error)); });
          continue;
        default:
          break;
      }
    }
    r.skip(k.wire);
  }
}

// A nested record is checked only when present, so an envelope without a response still decodes
// and authenticateReceiver reports it as declined.
std::string missing(const Decoded& d) {
  return protowire::Missing()
      .nested("response", d.message.response ? missing(d.seen) : "")
      .nested("error", d.message.error ? cast::missing(*d.message.error) : "")
      .name();
}

}  // namespace

// The numbers are tested for presence, not value: one set to 0 is still written.
void write(protowire::Writer& w, const AuthChallenge& c) {
  if (c.signature_algorithm) w.varint(1, *c.signature_algorithm);
  if (!c.sender_nonce.empty()) w.bytes(2, c.sender_nonce);
  if (c.hash_algorithm) w.varint(3, *c.hash_algorithm);
}

Result<AuthMessage> decodeAuthMessage(std::string_view bytes) {
  Result<Decoded> d = protowire::decode<Decoded>(bytes);
  if (!d) return d.error();
  return std::move(d->message);
}

std::string challengeEnvelope(std::string_view nonce) {
  AuthMessage m;
  m.challenge = AuthChallenge{1, std::string(nonce), 1};
  std::string out;
  protowire::Writer w(out);
  // With a 16-byte nonce the body is 2 + 18 + 2 = 22 bytes (0x16); its tag and length add 2,
  // giving 24.
  w.message(1, [&](protowire::Writer& s) { write(s, *m.challenge); });
  return out;
}

}  // namespace cb::auth
