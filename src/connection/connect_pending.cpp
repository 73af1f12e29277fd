// Stand-in used only while the layers under the relay are still missing from the tree.
#include "connection/connect.h"

#include "connection/address.h"

namespace cb {

Status connect(std::string_view address, int64_t port) {
  if (!isCastTarget(address, port)) return Error("invalid Cast address");
  return Error("relay mode is not available in this build");
}

}  // namespace cb
