/*
 * Assembles one message for a service and takes each instance by index, relying on take() to yield
 * one for every index below size().
 */
#include "support/mdns.h"

namespace cb::mdns {

std::vector<AssembledInstance> assemble(const dns::Message& message, std::string_view service) {
  AssembledMessage assembled(message, service);
  std::vector<AssembledInstance> out;
  out.reserve(assembled.size());
  for (size_t i = 0; i < assembled.size(); ++i) out.push_back(*assembled.take(i));
  return out;
}

}  // namespace cb::mdns
