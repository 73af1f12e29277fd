/*
 * Maps the records to and from their wire fields. Decoding runs merge over the fields in whatever
 * order they arrive, and missing then tells whether a required one is absent. Encoding asks
 * missing first and writes the fields in ascending order, which lets the transport append field 6
 * itself after a message without payloads.
 */
#include "cast/message.h"

namespace cb::cast {

using protowire::Key;
using protowire::Missing;
using protowire::Reader;
using protowire::Writer;

void merge(Reader& r, CastMessage& m) {
  for (Key k; r.next(k);) {
    // The wire type is tested along with the number, so a value is never read in the wrong form.
    if (k.wire == protowire::kBytes) {
      switch (k.field) {
        case 2: protowire::assign(m.source_id, r.bytes()); continue;
        case 3: protowire::assign(m.destination_id, r.bytes()); continue;
        case 4: protowire::assign(m.namespace_, r.bytes()); continue;
        case 6: protowire::assign(m.payload_utf8, r.bytes()); continue;
        case 7: protowire::assign(m.payload_binary, r.bytes()); continue;
        default: break;
      }
    } else if (k.wire == protowire::kVarint) {
      if (k.field == 1) {
        m.protocol_version = ProtocolVersion{r.int32()};
        continue;
      }
      if (k.field == 5) {
        m.payload_type = PayloadType{r.int32()};
        continue;
      }
    }
    // Unknown fields and known numbers of another wire type end here: field 2 sent as a varint is
    // skipped and leaves source_id as it was.
    r.skip(k.wire);
  }
}

std::string missing(const CastMessage& m) {
  return Missing()
      .field("protocol_version", m.protocol_version.has_value())
      .field("source_id", m.source_id.has_value())
      .field("destination_id", m.destination_id.has_value())
      .field("namespace", m.namespace_.has_value())
      .field("payload_type", m.payload_type.has_value())
      .name();
}

Status appendEncoded(std::string& out, const CastMessage& m) {
  // This must come first: the required fields are dereferenced below without a test, and out has
  // to stay untouched on failure.
  if (std::string path = missing(m); !path.empty()) return protowire::errRequiredNotSet(path);
  // One allocation: an upper bound of the encoded size (key, count, bytes per field).
  size_t size = 2 * 11 + 3 * 11 + m.source_id->size() + m.destination_id->size() + m.namespace_->size();
  // Eleven is one key byte, enough for field numbers up to 15, plus a varint of at most ten.
  if (m.payload_utf8) size += 11 + m.payload_utf8->size();
  if (m.payload_binary) size += 11 + m.payload_binary->size();
  out.reserve(out.size() + size);

  Writer w(out);
  w.enumValue(1, static_cast<int32_t>(*m.protocol_version));
  w.bytes(2, *m.source_id);
  w.bytes(3, *m.destination_id);
  w.bytes(4, *m.namespace_);
  w.enumValue(5, static_cast<int32_t>(*m.payload_type));
  if (m.payload_utf8) w.bytes(6, *m.payload_utf8);
  if (m.payload_binary) w.bytes(7, *m.payload_binary);
  return ok();
}

Result<CastMessage> decodeCastMessage(std::string_view bytes) {
  return protowire::decode<CastMessage>(bytes);
}

void merge(Reader& r, AuthError& m) {
  for (Key k; r.next(k);) {
    // An error_type of another wire type is skipped and does not count as set.
    if (k.field == 1 && k.wire == protowire::kVarint) {
      m.error_type = ErrorType{r.int32()};
      continue;
    }
    r.skip(k.wire);
  }
}

std::string missing(const AuthError& m) {
  return Missing().field("error_type", m.error_type.has_value()).name();
}

}  // namespace cb::cast
