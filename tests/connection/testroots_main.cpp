// castbridge-testroots ROOTS_PEM ADDRESS PORT: the relay mode of castbridge with the trust
// anchors read from a PEM file instead of the packaged Cast roots. Test-only, never installed:
// it lets binary-level tests authenticate a fake receiver through the product's own code path.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "auth/roots.h"
#include "base/output.h"
#include "platform/process.h"
#include "cli/entry.h"
#include "connection/connect.h"

int main(int argc, char** argv) {
  cb::platform::prepareProcess();
  if (argc != 4) cb::finish(cb::Error("usage: castbridge-testroots ROOTS_PEM ADDRESS PORT"));
  // The file is closed again before the dial, so descriptors are numbered as in castbridge.
  // Plain read(2), no iostreams: their start-up would make this stand-in's memory figures
  // larger than castbridge's.
  const std::string pem = [&] {
    std::string text;
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    char buf[65536];
    ssize_t n = fd < 0 ? -1 : 0;
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    int err = errno;
    if (fd >= 0) close(fd);
    if (n < 0) cb::finish(cb::Error(std::string("reading ") + argv[1] + ": " + std::strerror(err)));
    return text;
  }();
  // Checked here, before the dial, so that the provider below cannot fail.
  if (auto roots = cb::auth::rootsFromPEM(pem); !roots) cb::finish(roots.error());
  cb::Result<int64_t> port = cb::parsePort(argv[3]);
  if (!port) cb::finish(port.error());
  cb::finish(cb::connectWithRoots(argv[2], *port,
                                  [&pem] { return std::move(*cb::auth::rootsFromPEM(pem)); }));
}
