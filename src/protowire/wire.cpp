/*
 * Decodes varints, skips unwanted values and fills in nested record lengths. The reading side
 * shares one cursor and one kept error, so a skip moves through the same bounds checks as a normal
 * read. Groups are walked in a loop that hands only non-group values back to skip(), so the two
 * never recurse into each other further.
 */
#include "protowire/wire.h"

#include "base/quote.h"

namespace cb::protowire {

const Error& errUnexpectedEOF() {
  static const Error e("unexpected EOF");
  return e;
}

Error errUnknownWireType(unsigned wire) {
  return Error("proto: can't skip unknown wire type " + std::to_string(wire));
}

Error errRequiredNotSet(std::string_view path) {
  return Error("proto: required field " + quoteText(path) + " not set");
}

uint64_t Reader::varintSlow() {
  if (err_) return 0;
  const char* p = p_;
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (p == end_) break;
    uint8_t b = static_cast<uint8_t>(*p++);
    // Nine bytes carry 63 bits, so the tenth can add only bit 63.
    if (i == 9 && b > 1) break;  // more than 64 bits
    // Low group first: AC 02 gives 0x2C + (2 << 7) = 300.
    v |= uint64_t{b & 0x7fu} << (7 * i);
    if (b < 0x80) {
      p_ = p;
      return v;
    }
  }
  // p_ has not moved, so the cursor still stands at the varint's first byte.
  err_ = errUnexpectedEOF();
  return 0;
}

void Reader::skip(uint8_t wire) {
  if (err_) return;
  switch (wire) {
    case kVarint:
      varint();
      return;
    case kFixed64:
    case kFixed32: {
      size_t n = wire == kFixed64 ? 8 : 4;
      if (static_cast<size_t>(end_ - p_) < n) {
        err_ = errUnexpectedEOF();
        return;
      }
      p_ += n;
      return;
    }
    case kBytes:
      bytes();
      return;
    case kStartGroup:
      skipGroup();
      return;
    default:
      err_ = errUnknownWireType(wire);
      return;
  }
}

void Reader::skipGroup() {
  // The start key has been read. Nesting is tracked by a counter, not by recursion: each end
  // key closes the innermost open group, whatever its number.
  uint64_t depth = 1;
  Key k;
  while (depth > 0) {
    if (!next(k)) {
      if (!err_) err_ = errUnexpectedEOF();  // the input ended inside the group
      return;
    }
    if (k.wire == kStartGroup) {
      ++depth;
    } else if (k.wire == kEndGroup) {
      --depth;
    } else {
      skip(k.wire);
      if (err_) return;
    }
  }
}

void Writer::finishLength(size_t at) {
  size_t n = out_.size() - at - 1;
  size_t width = varintSize(n);
  // A 300-byte record needs two length bytes: it shifts up by one and the length becomes AC 02.
  if (width > 1) out_.insert(at + 1, width - 1, '\0');
  // Taken after the insert, which may reallocate the string.
  char* p = out_.data() + at;
  for (size_t i = 0; i + 1 < width; ++i) {
    *p++ = static_cast<char>(static_cast<uint8_t>(n) | 0x80);
    n >>= 7;
  }
  *p = static_cast<char>(n);
}

}  // namespace cb::protowire
