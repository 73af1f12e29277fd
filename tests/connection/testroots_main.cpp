// castbridge-testroots ROOTS_PEM ADDRESS PORT: the relay mode of castbridge with the trust
// anchors read from a PEM file instead of the packaged Cast roots. Test-only, never installed:
// it lets binary-level tests authenticate a fake receiver through the product's own code path.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "auth/roots.h"
#include "base/output.h"
#include "platform/arguments.h"
#include "platform/process.h"
#include "cli/entry.h"
#include "connection/connect.h"

int main(int argc, char** argv) {
  cb::platform::prepareProcess();
  cb::prepareOpenSSL();
  const std::vector<std::string> args = cb::platform::programArguments(argc, argv);
  if (args.size() != 3) cb::finish(cb::Error("usage: castbridge-testroots ROOTS_PEM ADDRESS PORT"));
  // The file is closed again before the dial, so descriptors are numbered as in castbridge.
  // C stdio in binary mode, no iostreams: their start-up would make this stand-in's memory
  // figures larger than castbridge's.
  const std::string pem = [&] {
    std::string text;
    std::FILE* f = std::fopen(args[0].c_str(), "rb");
    int err = f == nullptr ? errno : 0;
    char buf[65536];
    size_t n = 0;
    while (f != nullptr && (n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    if (f != nullptr) {
      if (std::ferror(f)) err = errno != 0 ? errno : EIO;
      std::fclose(f);
    }
    if (err != 0) cb::finish(cb::Error("reading " + args[0] + ": " + std::strerror(err)));
    return text;
  }();
  // Checked here, before the dial, so that the provider below cannot fail.
  if (auto roots = cb::auth::rootsFromPEM(pem); !roots) cb::finish(roots.error());
  cb::Result<int64_t> port = cb::parsePort(args[2]);
  if (!port) cb::finish(port.error());
  cb::finish(cb::connectWithRoots(args[1], *port,
                                  [&pem] { return std::move(*cb::auth::rootsFromPEM(pem)); }));
}
