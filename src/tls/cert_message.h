// The certificate list of a TLS Certificate handshake message, as the peer sent it.
//
//   TLS 1.2:  opaque ASN.1Cert<1..2^24-1>;  ASN.1Cert certificate_list<0..2^24-1>;
//   TLS 1.3:  opaque certificate_request_context<0..2^8-1>;
//             struct { opaque cert_data<1..2^24-1>; Extension extensions<0..2^16-1>; }
//                 certificate_list<0..2^24-1>;
//
// `msg` is the whole handshake message, its 4-byte header (type 11, 24-bit length) included.
// Success guarantees that every length fits exactly; the certificates themselves are not parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cb::tls {

[[nodiscard]] bool parseCertificateMessage(const uint8_t* msg, size_t len, bool tls13,
                                           std::vector<std::string>& certs);

}  // namespace cb::tls
