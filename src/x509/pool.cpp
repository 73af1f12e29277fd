#include "x509/x509.h"

namespace cb::x509 {

namespace {
std::string key(const Bytes& b) { return std::string(b.begin(), b.end()); }
}  // namespace

void CertPool::add(std::shared_ptr<const Certificate> cert) {
  if (!cert) return;
  std::string subject = key(cert->subject.der);
  auto it = bySubject_.find(subject);
  if (it != bySubject_.end()) {
    for (size_t i : it->second)
      if (certs_[i]->der == cert->der) return;
  }
  const size_t index = certs_.size();
  bySubject_[std::move(subject)].push_back(index);
  if (!cert->subjectKeyId.empty()) bySki_[key(cert->subjectKeyId)].push_back(index);
  certs_.push_back(std::move(cert));
}

std::vector<size_t> CertPool::candidates(const Certificate& child) const {
  if (!child.authorityKeyId.empty()) {
    auto it = bySki_.find(key(child.authorityKeyId));
    if (it != bySki_.end() && !it->second.empty()) return it->second;
  }
  auto it = bySubject_.find(key(child.issuer.der));
  return it == bySubject_.end() ? std::vector<size_t>{} : it->second;
}

}  // namespace cb::x509
