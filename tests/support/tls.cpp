/*
 * Recognises time-outs by error identity and dials textual targets. dialTarget splits host from
 * port, checks both, and gives one and the same error for every malformed target before any
 * connection is tried.
 */
#include "support/tls.h"

#include <string>

namespace cb::testing {

bool isTimeout(const Error& e) { return e.is(tls::timeoutError()); }

Result<std::unique_ptr<tls::TlsConnection>> dialTarget(std::string_view target,
                                                       tls::Clock::duration budget) {
  const Error invalid("dial tcp " + std::string(target) + ": invalid address");
  std::string_view host;
  std::string_view port;
  const bool v6 = !target.empty() && target.front() == '[';
  // For "[::1]:8009" the split is at 4, so the host is the 3 characters from 1 and the port starts
  // at 6.
  size_t split = v6 ? target.find("]:") : target.rfind(':');
  if (split == std::string_view::npos) return invalid;
  host = target.substr(v6 ? 1 : 0, v6 ? split - 1 : split);
  port = target.substr(split + (v6 ? 2 : 1));
  unsigned value = 0;
  // Five digits reach at most 99999, so value cannot wrap for a port that passes, and the 65535
  // test below is reliable.
  bool good = !port.empty() && port.size() <= 5;
  for (char c : port) {
    good = good && c >= '0' && c <= '9';
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!good || value > 65535) return invalid;
  Result<platform::IpAddress> ip =
      platform::parseIpAddress(host, v6 ? platform::IpFamily::v6 : platform::IpFamily::v4);
  if (!ip) return invalid;
  return tls::dial(platform::Endpoint{*ip, static_cast<uint16_t>(value)}, target, budget);
}

}  // namespace cb::testing
