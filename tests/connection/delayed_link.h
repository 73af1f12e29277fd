// A network with delay for binary-level relay tests: two network namespaces, the relay's and
// the receiver's, each with a tap device that a `vde_switch --hub` of its own serves, and a
// `wirefilter -d MS` between the two switches that delays every frame by MS each way (this
// kernel has no netem). The receiver's namespace can be made to drop all its traffic (nftables)
// to cut the link.
//
// Names carry the test's pid; the destructor stops the daemons and deletes the namespaces, and
// a new link first removes namespaces left behind by test processes that no longer exist.
// Needs root and Debian's vde2, nftables and iproute2.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace cb::testing {

class DelayedLink {
 public:
  static constexpr const char* programAddress = "10.79.0.1";
  static constexpr const char* receiverAddress = "10.79.0.2";

  explicit DelayedLink(std::chrono::milliseconds delay);
  ~DelayedLink();
  DelayedLink(const DelayedLink&) = delete;
  DelayedLink& operator=(const DelayedLink&) = delete;

  // Empty when the link is up, else what went wrong.
  const std::string& error() const { return error_; }

  // argv to run in the relay's or the receiver's namespace.
  std::vector<std::string> inProgram(const std::vector<std::string>& argv) const;
  std::vector<std::string> inReceiver(const std::vector<std::string>& argv) const;

  // From now on the receiver's host drops every packet it would send or receive. Empty when
  // done, else what went wrong.
  std::string partition();

  // Why these tests cannot run here (not root, a tool missing), or empty.
  static std::string unavailable();

 private:
  bool setUp(std::chrono::milliseconds delay);
  std::string program_, receiver_, dir_, error_;
  std::vector<std::string> pidFiles_;
};

}  // namespace cb::testing
