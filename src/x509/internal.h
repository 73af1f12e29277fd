// Helpers shared by the files of this module; not part of its interface.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "x509/der.h"
#include "x509/x509.h"

namespace cb::x509::detail {

using der::Span;

// Well-known OBJECT IDENTIFIER contents.
namespace oid {
#define CB_OID(name, ...) inline constexpr uint8_t name[] = {__VA_ARGS__}
CB_OID(rsaEncryption, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01);
CB_OID(md2WithRsa, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x02);
CB_OID(md5WithRsa, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x04);
CB_OID(sha1WithRsa, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x05);
CB_OID(rsaOaep, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x07);
CB_OID(mgf1, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x08);
CB_OID(rsaPss, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0a);
CB_OID(sha256WithRsa, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b);
CB_OID(sha384WithRsa, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0c);
CB_OID(sha512WithRsa, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0d);
CB_OID(sha1WithRsaOiw, 0x2b, 0x0e, 0x03, 0x02, 0x1d);
CB_OID(dsa, 0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01);
CB_OID(dsaWithSha1, 0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x03);
CB_OID(dsaWithSha256, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x02);
CB_OID(ecPublicKey, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01);
CB_OID(ecdsaWithSha1, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x01);
CB_OID(ecdsaWithSha256, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02);
CB_OID(ecdsaWithSha384, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x03);
CB_OID(ecdsaWithSha512, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x04);
CB_OID(ed25519, 0x2b, 0x65, 0x70);
CB_OID(sha1, 0x2b, 0x0e, 0x03, 0x02, 0x1a);
CB_OID(sha256, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01);
CB_OID(sha384, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02);
CB_OID(sha512, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03);
CB_OID(p192, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x01);
CB_OID(p256, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07);
CB_OID(p224, 0x2b, 0x81, 0x04, 0x00, 0x21);
CB_OID(p384, 0x2b, 0x81, 0x04, 0x00, 0x22);
CB_OID(p521, 0x2b, 0x81, 0x04, 0x00, 0x23);
CB_OID(commonName, 0x55, 0x04, 0x03);
CB_OID(organization, 0x55, 0x04, 0x0a);
CB_OID(subjectKeyId, 0x55, 0x1d, 0x0e);
CB_OID(keyUsage, 0x55, 0x1d, 0x0f);
CB_OID(subjectAltName, 0x55, 0x1d, 0x11);
CB_OID(basicConstraints, 0x55, 0x1d, 0x13);
CB_OID(nameConstraints, 0x55, 0x1d, 0x1e);
CB_OID(crlDistributionPoints, 0x55, 0x1d, 0x1f);
CB_OID(certificatePolicies, 0x55, 0x1d, 0x20);
CB_OID(authorityKeyId, 0x55, 0x1d, 0x23);
CB_OID(extKeyUsage, 0x55, 0x1d, 0x25);
CB_OID(authorityInfoAccess, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x01);
CB_OID(ipAddrBlocks, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x07);
CB_OID(autonomousSysIds, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x08);
CB_OID(subjectInfoAccess, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x0b);
CB_OID(ocsp, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01);
CB_OID(caIssuers, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x02);
CB_OID(sctList, 0x2b, 0x06, 0x01, 0x04, 0x01, 0xd6, 0x79, 0x02, 0x04, 0x02);
#undef CB_OID
}  // namespace oid

template <size_t N>
bool is(Span oidContent, const uint8_t (&expected)[N]) {
  return oidContent.size() == N && std::equal(oidContent.begin(), oidContent.end(), expected);
}

// Parses a whole Name (SEQUENCE OF RDN) element in ctx's mode.
bool parseName(Span element, Name* out, der::Context* ctx);

struct RawExtension {
  Span oid;
  bool critical = false;
  Span value;  // contents of the extnValue OCTET STRING
};

// Interprets the extensions of a version 3 certificate. Returns the fatal error text, or ""
// on success; non-fatal faults go to `deviations`.
std::string parseExtensions(const std::vector<RawExtension>& exts, Certificate* cert,
                            std::vector<std::string>* deviations);

// The bytes one certificate's signature covers, with their digest under each hash made once
// however many keys are tried on them, and the verdict for each key tried (copies of one CA
// share a key). The bytes must outlive this.
class SignedData {
 public:
  explicit SignedData(Span data) : data_(data) {}
  Span data() const { return data_; }
  Span digest(Hash hash);
  // The verdict earlier reached for the key with this SubjectPublicKeyInfo, or null.
  const Status* verdict(const Bytes& spki) const;
  void remember(const Bytes& spki, const Status& verdict);

 private:
  Span data_;
  std::array<Bytes, 4> digests_;  // by Hash; empty until made
  std::vector<std::pair<Bytes, Status>> verdicts_;  // at most one per signature check made
};

// Signature of `signedData` by `key` under `alg`; the texts of checkSignatureFrom. The algorithm
// is judged before the key.
Status checkSignature(SignatureAlgorithm alg, const PublicKey& key, SignedData& signedData, Span signature);

// checkSignatureFrom, with `child`'s signed bytes supplied by the caller.
Status checkSignatureFrom(const Certificate& child, const Certificate& parent, SignedData& childTbs);

// Domain name to its labels, last label first; false when not a usable name.
bool reverseLabels(std::string_view domain, std::vector<std::string_view>* labels);

// Ids for sequences of texts (the labels of a domain, the RDNs of a name) and for every
// beginning of each: equal sequences get equal ids, different ones different ids, the empty
// sequence 0; a sequence's id is larger than that of any of its beginnings. Sorted arrays and
// counting sorts rather than hash tables: the texts come from the peer, and these cost the same
// whatever they are.
class SequenceIds {
 public:
  // Adds a sequence; then build() once, before anything else.
  void add(const std::vector<std::string_view>& elements);
  // Adds the labels of a valid domain, last first, ASCII case folded.
  void addDomain(std::string_view domain);
  size_t elements() const { return elements_.size(); }
  void build();
  // For each element added, in order: the id of its sequence up to and including it.
  const std::vector<uint32_t>& ids() const { return ids_; }
  // For each id, the id of the sequence one element shorter (0 for 0).
  const std::vector<uint32_t>& parents() const { return parents_; }
  // The id of `elements`, or UINT32_MAX when no sequence added begins with them.
  uint32_t find(const std::vector<std::string_view>& elements) const;
  size_t depth() const { return levelStart_.size() - 1; }  // elements of the longest sequence

 private:
  using Pair = std::pair<uint32_t, uint32_t>;
  std::string_view text(uint32_t element) const;

  std::string arena_;            // the texts of all elements
  std::vector<Pair> elements_;   // (offset, size) in arena_
  std::vector<Pair> sequences_;  // (first element, count)
  std::vector<uint32_t> texts_;  // one element per distinct text, in text order
  std::vector<uint32_t> ids_, parents_;
  // The pair of id p (the id of its first k elements, the rank of element k+1) is pairs_[p-1];
  // sequences of k+1 elements have the ids levelStart_[k]+1 to levelStart_[k+1], by pair.
  std::vector<Pair> pairs_;
  std::vector<uint32_t> levelStart_{0};
};

// Positions [begin, end) in an order of names.
struct Run {
  uint32_t begin = 0, end = 0;
};

// Names in some order, each by its position in the certificate: the smallest position in a run
// of that order, or outside a set of runs, in logarithmic time.
class RunMinimum {
 public:
  void build(std::vector<uint32_t> names);  // names[k]: the certificate position of the k-th
  size_t firstIn(Run r) const;              // npos when the run is empty
  size_t firstOutside(std::vector<Run> runs) const;

 private:
  size_t size_ = 0;
  std::vector<uint32_t> tree_;  // tree_[size_ + k] = names[k]; tree_[i] the minimum of its two below
};

// One form's names (DNS names, e-mail domains, URI hosts, directory names) ordered so that the
// names one constraint holds for form one run: depth first over the tree of their sequences, a
// node's own names first (by local part, then certificate position), then each child's run.
class NameIndex {
 public:
  // Adds a name: its sequence, its local part's id (0 when there is none), its position.
  void add(const std::vector<std::string_view>& elements, uint32_t local, uint32_t name);
  // The same for a valid domain: its labels, last first, ASCII case folded.
  void addDomain(std::string_view domain, uint32_t local, uint32_t name);
  void build();
  uint32_t find(const std::vector<std::string_view>& elements) const { return ids_.find(elements); }
  size_t depth() const { return ids_.depth(); }
  Run all() const { return {0, static_cast<uint32_t>(localAt_.size())}; }
  Run named() const;                          // names of at least one element
  Run atOrBelow(uint32_t node) const;         // a node's names and its descendants'
  Run below(uint32_t node) const;             // its descendants' only
  Run at(uint32_t node) const;                // its own only
  Run at(uint32_t node, uint32_t local) const;  // its own with this local part
  const RunMinimum& minimum() const { return minimum_; }

 private:
  struct Added {
    uint32_t elements, local, name;
  };
  SequenceIds ids_;
  std::vector<Added> names_;
  std::vector<uint32_t> start_, count_, subtree_;  // per node: run start, own names, names in its run
  std::vector<uint32_t> localAt_;                  // per position
  RunMinimum minimum_;
};

// The leaf's IP addresses ordered by size, then value: the addresses one range holds form a run.
class IpIndex {
 public:
  void add(const Bytes& address, uint32_t name);
  void build();
  Run range(const IpNet& net) const;
  const RunMinimum& minimum() const { return minimum_; }

 private:
  struct Key {
    size_t size = 0;
    uint64_t high = 0, low = 0;
    bool operator<(const Key& o) const {
      return size != o.size ? size < o.size : high != o.high ? high < o.high : low < o.low;
    }
  };
  struct Entry {
    Key key;
    uint32_t name;
  };
  static Key key(const Bytes& address, const Bytes* mask = nullptr);
  std::vector<Entry> entries_;
  RunMinimum minimum_;
};

// The names of one leaf certificate ordered for comparison, made once per verification; check()
// then tests them against the name constraints of one issuing certificate, with at most 250000
// comparisons counted ("x509: too many name constraint comparisons"), names in certificate
// order and forms in the order DNS, e-mail, IP, URI, directory. `leaf` must outlive this.
class LeafNames {
 public:
  explicit LeafNames(const Certificate& leaf);
  // The failure, or nullopt when the names satisfy `constraints`.
  std::optional<Error> check(const NameConstraints& constraints) const;

 private:
  struct Constraint {
    Run run;
    bool everything = false;  // the empty constraint
  };
  Constraint domainConstraint(const NameIndex& names, std::string_view text, bool email) const;

  static constexpr size_t kNoName = std::string::npos;
  const Certificate& leaf_;
  NameIndex dns_, emails_, uris_, directories_;
  IpIndex ips_;
  SequenceIds locals_;
  size_t firstBadDns_ = kNoName, firstBadEmail_ = kNoName, firstUriFault_ = kNoName, firstUnusableUri_ = kNoName;
  std::vector<std::string> uriFaults_, uriHosts_;
  size_t directoryCount_ = 0;
  bool subjectListed_ = false;
};

}  // namespace cb::x509::detail
