#include "cli/entry.h"

#include "base/output.h"

namespace cb {

int runEntry(int, char**) {
  ignoreSigpipe();
  (void)standardError().write("expected discover, discover-fcast or address and port\n");
  return 1;
}

}  // namespace cb
