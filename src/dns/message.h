// DNS messages in wire format (RFC 1035 with the mDNS additions): a decoder for whole datagrams
// and an encoder for the one-question queries the browser sends.
//
// decodeInto() reads the header, every question and every record of the three sections. Names
// may be compressed anywhere (owner names and the names inside RDATA). A name whose wire form
// (length bytes, label bytes and the terminating zero, counted over all labels reached through
// pointers) exceeds 255 octets, that follows more than 126 pointers, or that holds a label type
// 01xxxxxx or 10xxxxxx is an error; so is a record whose RDATA does not decode by the rules of its
// type. Any error fails the whole decode. Bytes after the last counted record are ignored. Header
// counts are never trusted for allocation.
//
// Names and TXT strings come out as owned texts in presentation form (see presentation.h): names
// end with "." and the root is ".".
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cb::dns {

// Record types with decoding rules of their own; every other type is checked only for its
// RDLENGTH and kept opaque.
enum : uint16_t {
  A = 1, NS = 2, CNAME = 5, SOA = 6, PTR = 12, HINFO = 13, MX = 15, TXT = 16, AAAA = 28,
  SRV = 33, OPT = 41, NSEC = 47,
};
inline constexpr uint16_t kClassIN = 1;
inline constexpr uint16_t kCacheFlush = 0x8000;  // top bit of a record's class in mDNS

struct Header {
  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;  // as written in the datagram
};

struct Question {
  std::string name;   // presentation form
  uint16_t type = 0;
  uint16_t klass = 0; // including the unicast-response bit
};

// One resource record. Only the members that belong to `type` are set; the rest keep their
// defaults.
struct Record {
  std::string name;    // owner, presentation form, ends with "."
  uint16_t type = 0;
  uint16_t klass = 0;  // including the cache-flush bit (for OPT: the UDP payload size)
  uint32_t ttl = 0;    // for OPT: extended RCODE and flags

  std::array<uint8_t, 4> a{};      // A
  std::array<uint8_t, 16> aaaa{};  // AAAA
  // PTR, CNAME, NS: the name; SRV: target; MX: exchange; SOA: primary server (MNAME);
  // NSEC: next domain name.
  std::string target;
  uint16_t priority = 0;  // SRV priority; MX preference
  uint16_t weight = 0;    // SRV
  uint16_t port = 0;      // SRV
  // TXT: the character-strings in record order, presentation form (an empty RDATA gives no
  // strings). HINFO: the CPU and OS strings.
  std::vector<std::string> txt;
  // SOA
  std::string mailbox;  // RNAME
  uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minimum = 0;
  // NSEC: the types present in the bitmaps, ascending within each window, in wire order.
  std::vector<uint16_t> types;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers, authorities, additionals;
};

// Decodes one datagram into `out`, reusing its storage (its previous contents are replaced).
// Fails on the first part that does not decode; `out` is then in an unspecified but valid state.
Status decodeInto(std::span<const uint8_t> datagram, Message& out);

// A query with one question: the given id, flags 0, QDCOUNT 1 and no records. `name` is in
// presentation form (\X and \DDD escapes understood; a final "." optional; "." is the root) and
// is written as uncompressed labels. Fails on an empty label, a label over 63 bytes, a name whose
// wire form is over 255 bytes or a malformed escape.
Result<std::vector<uint8_t>> encodeQuery(uint16_t id, std::string_view name, uint16_t qtype,
                                         uint16_t qclass);

}  // namespace cb::dns
