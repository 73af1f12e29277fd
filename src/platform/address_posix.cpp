/*
 * Looks the name up on every call, so a renamed interface shows its current name.
 */
#include <net/if.h>

#include <string>

#include "platform/address.h"

namespace cb::platform {

std::string interfaceName(uint32_t index) {
  char name[IF_NAMESIZE];
  if (::if_indextoname(index, name) != nullptr) return std::string(name);
  return std::to_string(index);
}

}  // namespace cb::platform
