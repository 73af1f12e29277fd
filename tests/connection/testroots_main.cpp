// castbridge-testroots ROOTS_PEM ADDRESS PORT: the relay mode of castbridge with the trust
// anchors read from a PEM file instead of the packaged Cast roots. Test-only, never installed:
// it lets binary-level tests authenticate a fake receiver through the product's own code path.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "auth/roots.h"
#include "base/output.h"
#include "base/process.h"
#include "cli/entry.h"
#include "connection/connect.h"

int main(int argc, char** argv) {
  cb::prepareProcess();
  if (argc != 4) cb::finish(cb::Error("usage: castbridge-testroots ROOTS_PEM ADDRESS PORT"));
  // The file is closed again before the dial, so descriptors are numbered as in castbridge.
  const std::string pem = [&] {
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) cb::finish(cb::Error(std::string("reading ") + argv[1] + ": " + std::strerror(errno)));
    return text.str();
  }();
  // Checked here, before the dial, so that the provider below cannot fail.
  if (auto roots = cb::auth::rootsFromPEM(pem); !roots) cb::finish(roots.error());
  cb::Result<int64_t> port = cb::parsePort(argv[3]);
  if (!port) cb::finish(port.error());
  cb::finish(cb::connectWithRoots(argv[2], *port,
                                  [&pem] { return std::move(*cb::auth::rootsFromPEM(pem)); }));
}
