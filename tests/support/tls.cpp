#include "support/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace cb::testing {

bool isTimeout(const Error& e) { return e.is(tls::timeoutError()); }

Result<std::unique_ptr<tls::TlsConnection>> dialTarget(std::string_view target,
                                                       tls::Clock::duration budget) {
  tls::SocketAddress remote;  // left empty (no family) when the text does not parse
  std::string host;
  std::string_view port;
  const bool v6 = !target.empty() && target.front() == '[';
  size_t split = v6 ? target.find("]:") : target.rfind(':');
  if (split != std::string_view::npos) {
    host = std::string(target.substr(v6 ? 1 : 0, v6 ? split - 1 : split));
    port = target.substr(split + (v6 ? 2 : 1));
  }
  unsigned value = 0;
  bool good = !port.empty() && port.size() <= 5;
  for (char c : port) {
    good = good && c >= '0' && c <= '9';
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (good && value <= 65535) {
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&remote.storage);
      if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) == 1) {
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(value));
        remote.length = sizeof(sockaddr_in6);
      }
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&remote.storage);
      if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1) {
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(value));
        remote.length = sizeof(sockaddr_in);
      }
    }
  }
  return tls::dial(remote, target, budget);
}

}  // namespace cb::testing
