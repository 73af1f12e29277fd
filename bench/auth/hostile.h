// Authentication replies built to be as costly to verify as one Cast frame allows. Each holds a
// usable RSA 2048 device certificate (so verification reaches the chain search) and
// intermediates that never lead to a trusted root: the outcome is always a refusal, only its
// cost differs. Certificates come from the test factory of tests/x509.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "testpki.h"

namespace hostile {

struct Reply {
  std::string device;                      // DER
  std::vector<std::string> intermediates;  // DER, in the order sent
  testpki::Key deviceKey;                  // signs the reply in the binary-level run
  // Bytes of the certificates in the encoded reply; the frame adds the signature and less
  // than a kilobyte of envelope.
  size_t bytes() const;
};

struct Case {
  const char* name;
  const char* what;
  std::function<Reply()> build;
};

// Every case, each under the frame limit. Building the large ones takes a second or so.
const std::vector<Case>& cases();

// The room a reply's certificates may take in one 1 MiB frame body.
inline constexpr size_t kFrameBudget = 1048576 - 1024;

}  // namespace hostile
