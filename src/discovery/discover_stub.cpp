// Until the browser lands: the discovery modes report that they are not available.
#include "discovery/discover.h"

namespace cb {

Result<std::vector<device>> browse(std::string_view, recordFunction) {
  return Error("discovery is not available in this build");
}

Status discover(std::string_view, recordFunction) {
  return Error("discovery is not available in this build");
}

}  // namespace cb
