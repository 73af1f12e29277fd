// A plain reference for the name-constraint check, for the recipe fuzzer to compare the
// verifier's with: every name against every constraint, in certificate order, each comparison
// on the texts themselves. Far too slow for hostile input, and simple enough to trust.
#pragma once

#include <optional>
#include <string>

#include "x509/x509.h"

namespace fuzzref {

// The failure text, or nullopt when the leaf's names satisfy `constraints`.
std::optional<std::string> checkNameConstraints(const cb::x509::Certificate& leaf,
                                                const cb::x509::NameConstraints& constraints);

}  // namespace fuzzref
