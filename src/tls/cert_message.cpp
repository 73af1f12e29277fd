/*
 * Cuts a TLS Certificate message into its certificates through nested cursors, each bounded by the
 * field it was taken from: body, then list, then entries. With TLS 1.3 the request context and
 * each entry's extensions are measured and stepped over.
 */
#include "tls/cert_message.h"

#include <utility>

namespace cb::tls {

namespace {

// A bounded reader: every take either succeeds inside the input or fails and changes nothing.
struct Cursor {
  const uint8_t* p;
  size_t left;

  bool number(size_t bytes, size_t& out) {
    if (left < bytes) return false;
    out = 0;
    // Big-endian: 00 01 2C gives 300.
    for (size_t i = 0; i < bytes; ++i) out = out << 8 | p[i];
    p += bytes;
    left -= bytes;
    return true;
  }
  bool sub(size_t bytes, Cursor& out) {
    if (left < bytes) return false;
    out = Cursor{p, bytes};
    p += bytes;
    left -= bytes;
    return true;
  }
  // A field with a length prefix of `prefix` bytes.
  bool vector(size_t prefix, Cursor& out) {
    size_t n;
    return number(prefix, n) && sub(n, out);
  }
};

constexpr size_t certificateType = 11;

}  // namespace

bool parseCertificateMessage(const uint8_t* msg, size_t len, bool tls13,
                             std::vector<std::string>& certs) {
  Cursor in{msg, len};
  size_t type;
  Cursor body, list;
  // Bytes after the body are refused, so the buffer must hold exactly one message.
  if (!in.number(1, type) || type != certificateType || !in.vector(3, body) || in.left != 0) {
    return false;
  }
  if (tls13) {
    Cursor context;
    if (!body.vector(1, context)) return false;
  }
  if (!body.vector(3, list) || body.left != 0) return false;
  std::vector<std::string> out;
  while (list.left > 0) {
    Cursor cert;
    // An empty certificate fails the parse, while an empty list succeeds with no certificates.
    if (!list.vector(3, cert) || cert.left == 0) return false;
    out.emplace_back(reinterpret_cast<const char*>(cert.p), cert.left);
    if (tls13) {
      Cursor extensions;
      if (!list.vector(2, extensions)) return false;
    }
  }
  // Replaced only on success; a failed parse leaves the caller's vector as it was.
  certs = std::move(out);
  return true;
}

}  // namespace cb::tls
