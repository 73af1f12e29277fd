#include "cli/entry.h"

#include <limits>
#include <string>
#include <unistd.h>

#include "base/output.h"
#include "events/events.h"
#include "events/line_encoder.h"
#include "connection/connect.h"
#include "discovery/discover.h"

namespace cb {

namespace {

std::string quoted(std::string_view text) {
  constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  out += '"';
  return out;
}

Error portError(std::string_view text, const char* why) {
  return Error("parsePort: parsing " + quoted(text) + ": " + why);
}

}  // namespace

Result<int64_t> parsePort(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return portError(text, "invalid syntax");
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return portError(text, "invalid syntax");
  }
  // Accumulate toward the sign so that the most negative value fits.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    int d = text[i] - '0';
    if (negative) {
      if (v < (kMin + d) / 10) return portError(text, "value out of range");
      v = v * 10 - d;
    } else {
      if (v > (kMax - d) / 10) return portError(text, "value out of range");
      v = v * 10 + d;
    }
  }
  return v;
}

Modes programModes() {
  return Modes{
      [](std::string_view serviceType, RecordFunction fn) { return discover(serviceType, fn); },
      [](std::string_view address, int64_t port) { return connect(address, port); },
  };
}

Status dispatch(const std::vector<std::string_view>& args, const Modes& modes) {
  if (args.size() == 1) {
    if (args[0] == "discover") return modes.discover("_googlecast._tcp", googleCastDevice);
    if (args[0] == "discover-fcast") return modes.discover("_fcast._tcp", fcastDevice);
  } else if (args.size() == 2) {
    auto port = parsePort(args[1]);
    if (!port) return port.error();
    return modes.connect(args[0], *port);
  }
  return Error(std::string(kUsageText));
}

void finish(const Status& outcome) {
  if (outcome) _exit(0);
  const Error& e = outcome.error();
  LineEncoder events(standardOutput());
  (void)events.encode(castErrorMessage(e));
  (void)standardError().write(e.text() + "\n");
  _exit(1);
}

void runEntry(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  finish(dispatch(args, programModes()));
}

}  // namespace cb
