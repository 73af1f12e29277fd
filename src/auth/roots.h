// The trust anchors: the Cast Root CA and the Eureka Root CA, compiled into the program from
// src/auth/cast_roots.pem. No system trust store is ever consulted.
#pragma once

#include <string_view>

#include "base/result.h"
#include "x509/x509.h"

namespace cb::auth {

// The packaged PEM text, byte for byte (2734 bytes, two CERTIFICATE blocks).
std::string_view castRootsPEM();

// A fresh pool of the packaged roots, Cast Root CA first; nothing is shared between calls. A
// build whose resource yields no certificate is broken: the process then writes "invalid
// packaged Cast roots" on standard error and ends with status 1 at once.
x509::CertPool castRoots();

// A pool from any PEM text by the same rules (blocks other than CERTIFICATE, blocks with headers
// and certificates that fail to parse are skipped). Fails when no certificate was added.
Result<x509::CertPool> rootsFromPEM(std::string_view pem);

namespace detail {
// castRoots() is rootsOrExit(castRootsPEM()); apart for the test of the fatal path.
x509::CertPool rootsOrExit(std::string_view pem);
}  // namespace detail

}  // namespace cb::auth
