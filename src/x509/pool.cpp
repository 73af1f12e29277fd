/*
 * Keeps the certificates in one vector and finds possible issuers through maps from key bytes to
 * positions in it, which stay right because add only ever appends.
 */
#include "x509/x509.h"

namespace cb::x509 {

namespace {
template <typename B>
std::string key(const B& b) { return std::string(b.begin(), b.end()); }
const std::vector<size_t> kNoCandidates;
}  // namespace

void CertPool::add(std::shared_ptr<const Certificate> cert) {
  if (!cert) return;
  auto [seen, added] = byFingerprint_.try_emplace(key(cert->fingerprint), certs_.size());
  // A matching fingerprint alone drops nothing: the DER must match too, otherwise the certificate
  // is still stored and indexed.
  if (!added && certs_[seen->second]->der == cert->der) return;
  const size_t index = certs_.size();
  bySubject_[key(cert->subject.der)].push_back(index);
  if (!cert->subjectKeyId.empty()) bySki_[key(cert->subjectKeyId)].push_back(index);
  certs_.push_back(std::move(cert));
}

const std::vector<size_t>& CertPool::candidates(const Certificate& child) const {
  if (!child.authorityKeyId.empty()) {
    auto it = bySki_.find(key(child.authorityKeyId));
    if (it != bySki_.end() && !it->second.empty()) return it->second;
  }
  auto it = bySubject_.find(key(child.issuer.der));
  return it == bySubject_.end() ? kNoCandidates : it->second;
}

}  // namespace cb::x509
