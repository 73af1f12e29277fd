#include "dns/message.h"

#include <algorithm>

#include "dns/presentation.h"

namespace cb::dns {
namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxNameWire = 255;
constexpr int kMaxPointers = 126;
// The longest presentation form of a name within kMaxNameWire: at most 254 label bytes of four
// characters each, with their full stops.
constexpr size_t kMaxNameText = 4 * 254 + 127;
// Smallest possible question (root name + type + class) and record (plus TTL and RDLENGTH):
// used to cap reservations by what the datagram can actually hold.
constexpr size_t kMinQuestion = 5;
constexpr size_t kMinRecord = 11;

// Decoding fails under floods of junk; shared error values keep that cheap.
const Error& errTruncated() { static const Error e("dns: message truncated"); return e; }
const Error& errNameLength() { static const Error e("dns: name exceeds 255 octets"); return e; }
const Error& errPointers() { static const Error e("dns: too many compression pointers"); return e; }
const Error& errLabelType() { static const Error e("dns: reserved label type"); return e; }
const Error& errRdata() { static const Error e("dns: malformed record data"); return e; }

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> m) : msg_(m.data()), size_(m.size()) {}

  // Reads the name at `pos` into `out`; `next` becomes the offset just after the name's bytes
  // in place (after the first pointer when it is compressed). Every pointer counts towards the
  // limit, so loops end there.
  Status name(size_t pos, std::string& out, size_t& next) const {
    // The text is built here and stored once: names are decoded for every record, and most
    // records of a large answer repeat the same few.
    char text[kMaxNameText];
    char* end = text;
    size_t wire = 1;  // the terminating zero
    int pointers = 0;
    bool jumped = false;
    Reached first{};  // where the first pointer led, to remember what follows from there
    for (;;) {
      if (pos >= size_) return errTruncated();
      uint8_t len = msg_[pos];
      switch (len & 0xC0) {
        case 0x00:
          if (len == 0) {
            if (!jumped) next = pos + 1;
            return finish(first, text, end, wire, pointers, out);
          }
          wire += len + 1u;
          if (wire > kMaxNameWire) return errNameLength();
          if (len + 1u > size_ - pos) return errTruncated();
          end = writeLabel(end, {reinterpret_cast<const char*>(msg_ + pos + 1), len});
          *end++ = '.';
          pos += len + 1u;
          break;
        case 0xC0:
          if (pos + 1 >= size_) return errTruncated();
          if (++pointers > kMaxPointers) return errPointers();
          if (!jumped) next = pos + 2;
          pos = static_cast<size_t>(len & 0x3F) << 8 | msg_[pos + 1];
          if (!jumped) first = {pos, static_cast<size_t>(end - text), wire, pointers};
          jumped = true;
          // A suffix read before gives the same text and counts. Only when the whole name then
          // stays within both limits is it used; otherwise the walk goes on and fails where it
          // would have failed anyway.
          if (const Suffix* known = suffixAt(pos);
              known && wire + known->wire <= kMaxNameWire && pointers + known->pointers <= kMaxPointers) {
            end = std::copy_n(known->text, known->length, end);
            return finish(first, text, end, wire + known->wire, pointers + known->pointers, out);
          }
          break;
        default:
          return errLabelType();
      }
    }
  }

  // A name that must end exactly at `end` (the end of RDATA).
  Status nameUntil(size_t pos, size_t end, std::string& out, size_t& next) const {
    if (pos >= end) return errRdata();
    if (Status s = name(pos, out, next); !s) return s;
    if (next > end) return errRdata();
    return ok();
  }

  Status question(size_t& pos, Question& q) const {
    if (Status s = name(pos, q.name, pos); !s) return s;
    if (size_ - pos < 4) return errTruncated();
    q.type = be16(msg_ + pos);
    q.klass = be16(msg_ + pos + 2);
    pos += 4;
    return ok();
  }

  Status record(size_t& pos, Record& r) const {
    if (Status s = name(pos, r.name, pos); !s) return s;
    if (size_ - pos < 10) return errTruncated();
    r.type = be16(msg_ + pos);
    r.klass = be16(msg_ + pos + 2);
    r.ttl = be32(msg_ + pos + 4);
    uint16_t rdlen = be16(msg_ + pos + 8);
    pos += 10;
    if (rdlen > size_ - pos) return errTruncated();
    size_t end = pos + rdlen;
    Status s = rdata(r, pos, end);
    pos = end;
    return s;
  }

 private:
  Status rdata(Record& r, size_t pos, size_t end) const {
    const uint8_t* p = msg_ + pos;
    size_t len = end - pos;
    size_t next = 0;
    switch (r.type) {
      case A:
        if (len != 4) return errRdata();
        std::copy_n(p, 4, r.a.begin());
        return ok();
      case AAAA:
        if (len != 16) return errRdata();
        std::copy_n(p, 16, r.aaaa.begin());
        return ok();
      case PTR:
      case CNAME:
      case NS:
        if (Status s = nameUntil(pos, end, r.target, next); !s) return s;
        return next == end ? ok() : Status(errRdata());
      case MX:
        if (len < 3) return errRdata();
        r.priority = be16(p);
        if (Status s = nameUntil(pos + 2, end, r.target, next); !s) return s;
        return next == end ? ok() : Status(errRdata());
      case SRV:
        if (len < 7) return errRdata();
        r.priority = be16(p);
        r.weight = be16(p + 2);
        r.port = be16(p + 4);
        if (Status s = nameUntil(pos + 6, end, r.target, next); !s) return s;
        return next == end ? ok() : Status(errRdata());
      case SOA: {
        if (Status s = nameUntil(pos, end, r.target, next); !s) return s;
        if (Status s = nameUntil(next, end, r.mailbox, next); !s) return s;
        if (end - next != 20) return errRdata();
        const uint8_t* q = msg_ + next;
        r.serial = be32(q);
        r.refresh = be32(q + 4);
        r.retry = be32(q + 8);
        r.expire = be32(q + 12);
        r.minimum = be32(q + 16);
        return ok();
      }
      case TXT:
        // An empty RDATA is accepted as holding no strings: some responders send it for services
        // without keys, and dropping their whole datagram would hide them.
        return strings(pos, end, r.txt, 0);
      case HINFO:
        return strings(pos, end, r.txt, 2);
      case NSEC: {
        if (Status s = nameUntil(pos, end, r.target, next); !s) return s;
        // Windows stand in increasing order, each with 1 to 32 bitmap bytes.
        size_t i = next;
        int lastWindow = -1;
        while (i < end) {
          if (end - i < 2) return errRdata();
          uint8_t window = msg_[i];
          uint8_t blen = msg_[i + 1];
          if (window <= lastWindow || blen == 0 || blen > 32 || blen > end - i - 2) return errRdata();
          lastWindow = window;
          for (uint8_t b = 0; b < blen; ++b) {
            uint8_t bits = msg_[i + 2 + b];
            for (int bit = 0; bit < 8; ++bit) {
              if (bits & (0x80 >> bit)) r.types.push_back(static_cast<uint16_t>(window << 8 | (b * 8 + bit)));
            }
          }
          i += 2u + blen;
        }
        return ok();
      }
      case OPT: {
        size_t i = pos;
        while (i < end) {
          if (end - i < 4) return errRdata();
          uint16_t olen = be16(msg_ + i + 2);
          if (olen > end - i - 4) return errRdata();
          i += 4u + olen;
        }
        return ok();
      }
      default:
        return ok();  // opaque; RDLENGTH was checked against the message
    }
  }

  // Character-strings filling [pos, end) exactly; `exact` > 0 demands that many.
  Status strings(size_t pos, size_t end, std::vector<std::string>& out, size_t exact) const {
    while (pos < end) {
      size_t n = msg_[pos];
      if (n > end - pos - 1) return errRdata();
      out.emplace_back();
      appendTxtString(out.back(), {reinterpret_cast<const char*>(msg_ + pos + 1), n});
      pos += 1 + n;
    }
    if (exact != 0 && out.size() != exact) return errRdata();
    return ok();
  }

  // The state of a name's walk just after a pointer led to `at`.
  struct Reached {
    size_t at = SIZE_MAX;
    size_t textLength = 0;
    size_t wire = 0;
    int pointers = 0;
  };

  // What a name reads from one offset on, once a pointer has led there.
  struct Suffix {
    size_t at = SIZE_MAX;
    size_t wire = 0;    // octets of its labels
    int pointers = 0;   // pointers followed after reaching it
    size_t length = 0;  // of text
    char text[kMaxNameText];
  };

  const Suffix* suffixAt(size_t at) const {
    for (size_t i = 0; i < std::min(stored_, kSuffixes); ++i) {
      if (suffixes_[i].at == at) return &suffixes_[i];
    }
    return nullptr;
  }

  // Ends a name read without error: stores its text, and remembers the part after its first
  // pointer unless that is known already.
  Status finish(const Reached& first, const char* text, const char* end, size_t wire,
                      int pointers, std::string& out) const {
    if (first.at != SIZE_MAX && !suffixAt(first.at)) {
      Suffix& s = suffixes_[stored_++ % kSuffixes];
      s.at = first.at;
      s.wire = wire - first.wire;
      s.pointers = pointers - first.pointers;
      s.length = static_cast<size_t>(end - text) - first.textLength;
      std::copy_n(text + first.textLength, s.length, s.text);
    }
    if (end == text) {
      out.assign(".");
    } else {
      out.assign(text, end);
    }
    return ok();
  }

  static constexpr size_t kSuffixes = 8;

  const uint8_t* msg_;
  size_t size_;
  mutable Suffix suffixes_[kSuffixes];
  mutable size_t stored_ = 0;
};

void reset(Record& r) {
  r.name.clear();
  r.type = r.klass = 0;
  r.ttl = 0;
  r.a = {};
  r.aaaa = {};
  r.target.clear();
  r.priority = r.weight = r.port = 0;
  r.txt.clear();
  r.mailbox.clear();
  r.serial = r.refresh = r.retry = r.expire = r.minimum = 0;
  r.types.clear();
}

// Reuses the elements already in `v` so that repeated decodes into one Message keep their
// string buffers.
template <typename T, typename Fn>
Status section(std::vector<T>& v, uint16_t count, size_t minSize, size_t& pos, size_t size, Fn&& one) {
  size_t cap = std::min<size_t>(count, (size - pos) / minSize);
  if (v.capacity() < cap) v.reserve(cap);
  size_t used = 0;
  for (; used < count; ++used) {
    if (used == v.size()) v.emplace_back();
    if (Status s = one(pos, v[used]); !s) {
      v.resize(used);
      return s;
    }
  }
  v.resize(used);
  return ok();
}

}  // namespace

Status decodeInto(std::span<const uint8_t> datagram, Message& out) {
  if (datagram.size() < kHeaderSize) return errTruncated();
  const uint8_t* p = datagram.data();
  out.header = {be16(p), be16(p + 2), be16(p + 4), be16(p + 6), be16(p + 8), be16(p + 10)};
  Decoder d(datagram);
  size_t pos = kHeaderSize;
  size_t size = datagram.size();
  auto onQuestion = [&d](size_t& at, Question& q) { return d.question(at, q); };
  auto onRecord = [&d](size_t& at, Record& r) {
    reset(r);
    return d.record(at, r);
  };
  if (Status s = section(out.questions, out.header.qdcount, kMinQuestion, pos, size, onQuestion); !s) return s;
  if (Status s = section(out.answers, out.header.ancount, kMinRecord, pos, size, onRecord); !s) return s;
  if (Status s = section(out.authorities, out.header.nscount, kMinRecord, pos, size, onRecord); !s) return s;
  if (Status s = section(out.additionals, out.header.arcount, kMinRecord, pos, size, onRecord); !s) return s;
  return ok();
}

Result<std::vector<uint8_t>> encodeQuery(uint16_t id, std::string_view name, uint16_t qtype, uint16_t qclass) {
  std::vector<uint8_t> out(kHeaderSize, 0);
  out[0] = static_cast<uint8_t>(id >> 8);
  out[1] = static_cast<uint8_t>(id);
  out[5] = 1;  // QDCOUNT

  auto badEscape = [] { return Error("dns: bad escape in name"); };
  auto digit = [&name](size_t k) { return k < name.size() && name[k] >= '0' && name[k] <= '9'; };
  size_t i = 0;
  while (name != ".") {
    size_t lenAt = out.size();
    out.push_back(0);
    size_t labelLen = 0;
    while (i < name.size() && name[i] != '.') {
      uint8_t b = static_cast<uint8_t>(name[i]);
      if (b != '\\') {
        ++i;
      } else if (i + 1 >= name.size()) {
        return badEscape();
      } else if (!digit(i + 1)) {
        b = static_cast<uint8_t>(name[i + 1]);
        i += 2;
      } else {
        if (!digit(i + 2) || !digit(i + 3)) return badEscape();
        int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
        if (v > 255) return badEscape();
        b = static_cast<uint8_t>(v);
        i += 4;
      }
      if (++labelLen > 63) return Error("dns: label longer than 63 bytes");
      out.push_back(b);
    }
    if (labelLen == 0) return Error("dns: empty label in name");
    out[lenAt] = static_cast<uint8_t>(labelLen);
    if (out.size() - kHeaderSize + 1 > kMaxNameWire) return Error("dns: name exceeds 255 octets");
    if (i == name.size()) break;   // relative form without the final "."
    if (++i == name.size()) break; // the final "."
  }
  out.push_back(0);
  out.push_back(static_cast<uint8_t>(qtype >> 8));
  out.push_back(static_cast<uint8_t>(qtype));
  out.push_back(static_cast<uint8_t>(qclass >> 8));
  out.push_back(static_cast<uint8_t>(qclass));
  return out;
}

}  // namespace cb::dns
