// Error values: an immutable text plus the zero, one or two errors it wraps.
//
// Errors are compared by identity: a copy of an Error is the same error, a new Error with the
// same text is not. `is(kind)` searches the whole wrapping tree, the first inner error first.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cb {

class Error {
 public:
  // A new error with this text that wraps nothing.
  explicit Error(std::string text);

  // Builds the text from `format`, putting inner errors' texts where "%w" stands (in order),
  // and keeps the inner errors reachable. A format with fewer "%w" than errors keeps the extra
  // errors reachable without printing them.
  static Error wrap(std::string_view format, const Error& inner);
  static Error wrap(std::string_view format, const Error& first, const Error& second);

  const std::string& text() const { return node_->text; }
  const std::vector<Error>& wrapped() const { return node_->inner; }

  // True when this error is `kind` or wraps it at any depth.
  bool is(const Error& kind) const;

  // Identity, not text equality.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> inner;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  static Error wrapAll(std::string_view format, std::vector<Error> inner);
  std::shared_ptr<const Node> node_;
};

}  // namespace cb
