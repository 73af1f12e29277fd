// castbridge-fake-receiver: a fake Cast receiver in its own process, for tests that cannot link
// the C++ test tools (the Node.js and Python host packages). Test-only, never installed.
//
//   castbridge-fake-receiver [--family ipv4|ipv6] [--auth MODE] [--device test|audio-only]
//                            [--tls-hours H] [--ping-ms N] [--address IP]
//
//   --family     listen on 127.0.0.1 (ipv4, default) or ::1 (ipv6), on a free port
//   --address    listen on this address of the family instead (a network namespace's own)
//   --auth       how the device-authentication challenge is answered: valid (default), refusal,
//                wrong-signature, unsigned, other-namespace, or silent (never answered)
//   --device     test (default) or audio-only: the device certificate carries the audio-only
//                policy, so castbridge-testroots fails with CAST_AUDIO_ONLY
//   --tls-hours  the TLS certificate's notAfter, in hours from now (default 48; may be negative)
//   --ping-ms    once authenticated, send a heartbeat PING every N ms (default 0: never)
// Options may also be written --name=value. Anything else: a message on stderr, exit status 2.
//
// Standard output, one JSON object per line, flushed per line:
//   {"event":"listening","host":"127.0.0.1","port":40123,"roots":"/tmp/.../roots.pem"}
//       first, once listening; roots is a PEM file of the test root for castbridge-testroots,
//       deleted when the tool exits
//   {"event":"authenticated"}           the challenge got a correctly signed reply (whether
//                                       castbridge accepts the chain is up to castbridge)
//   {"event":"challenge","auth":MODE}   the challenge got the reply of another --auth MODE
//                                       (silent: it got none)
//   {"event":"frame","source":S,"destination":D,"namespace":NS,"payloadType":"STRING","payload":P}
//       every other frame received, in order; P is the payload text as a JSON string (the
//       BINARY payloadType carries base64 instead)
//   {"event":"badFrame"}                a frame whose body does not decode
//   {"event":"closed","alert":true|false}
//       the peer ended the connection, with or without the TLS closure alert (also when the TLS
//       handshake failed: alert false); then exit status 0
//
// Standard input, one JSON op per line:
//   {"op":"send","namespace":NS,"source":S,"destination":D,"payload":"<text>"}
//       one STRING frame; source defaults to receiver-0, destination to sender-0
//   {"op":"ping"}                       one heartbeat PING
//   {"op":"close","alert":true|false}   end the connection (alert by default) and exit 0
// send and ping need a connection. A line that is not one of these: stderr, exit status 2. End of
// input changes nothing; SIGTERM or SIGINT ends the tool quietly with status 0.
//
// Once authenticated the tool plays the receiver of media_receiver.h; the test namespace's
// GO_AWAY drops the connection without the closure alert and exits 0.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

#include "tools/cast_frame.h"
#include "tools/fake_receiver.h"
#include "tools/media_receiver.h"
#include "tools/mini_json.h"
#include "tools/test_pki.h"

namespace cb::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Config {
  Family family = Family::kIPv4;
  std::optional<AuthReply> auth = AuthReply::kValid;  // nullopt: silent
  std::string authName = "valid";
  bool audioOnly = false;
  long tlsHours = 48;
  long pingMs = 0;
  std::string address;
};

[[noreturn]] void usage(const std::string& message) {
  std::fprintf(stderr,
               "castbridge-fake-receiver: %s\n"
               "usage: castbridge-fake-receiver [--family ipv4|ipv6] [--auth valid|refusal|"
               "wrong-signature|unsigned|other-namespace|silent] [--device test|audio-only] "
               "[--tls-hours H] [--ping-ms N] [--address IP]\n",
               message.c_str());
  std::exit(2);
}

std::optional<long> parseLong(const std::string& s, long min, long max) {
  if (s.empty() || s.size() > 12) return std::nullopt;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); j++)
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  long v = std::strtol(s.c_str(), nullptr, 10);
  if (v < min || v > max) return std::nullopt;
  return v;
}

Config parseArgs(int argc, char** argv) {
  Config c;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i], value;
    if (arg.rfind("--", 0) != 0) usage("unexpected argument " + arg);
    std::string name = arg.substr(0, arg.find('='));
    if (name != "--family" && name != "--auth" && name != "--device" && name != "--tls-hours" &&
        name != "--ping-ms" && name != "--address")
      usage("unknown option " + name);
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      usage("missing value for " + arg);
    }
    if (arg == "--family" && (value == "ipv4" || value == "ipv6")) {
      c.family = value == "ipv4" ? Family::kIPv4 : Family::kIPv6;
    } else if (arg == "--auth") {
      const std::pair<const char*, std::optional<AuthReply>> modes[] = {
          {"valid", AuthReply::kValid},
          {"refusal", AuthReply::kRefusal},
          {"wrong-signature", AuthReply::kWrongSignature},
          {"unsigned", AuthReply::kUnsigned},
          {"other-namespace", AuthReply::kOtherNamespace},
          {"silent", std::nullopt},
      };
      bool found = false;
      for (const auto& [mode, reply] : modes) {
        if (value == mode) {
          c.auth = reply;
          c.authName = mode;
          found = true;
        }
      }
      if (!found) usage("bad value for --auth: " + value);
    } else if (arg == "--device" && (value == "test" || value == "audio-only")) {
      c.audioOnly = value == "audio-only";
    } else if (arg == "--tls-hours" && parseLong(value, -100000, 100000)) {
      c.tlsHours = *parseLong(value, -100000, 100000);
    } else if (arg == "--address" && !value.empty()) {
      c.address = value;
    } else if (arg == "--ping-ms" && parseLong(value, 0, 86400000)) {
      c.pingMs = *parseLong(value, 0, 86400000);
    } else {
      usage("bad value for " + arg + ": " + value);
    }
  }
  return c;
}

void emit(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string base64(std::string_view bytes) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
    if (i + 1 < bytes.size()) n |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
    if (i + 2 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 2]);
    out += table[n >> 18 & 63];
    out += table[n >> 12 & 63];
    out += i + 1 < bytes.size() ? table[n >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? table[n & 63] : '=';
  }
  return out;
}

// The roots file and its private directory, removed on every way out but a crash.
std::string rootsDir, rootsPath;
void removeRoots() {
  if (!rootsPath.empty()) std::remove(rootsPath.c_str());
  if (!rootsDir.empty()) ::rmdir(rootsDir.c_str());
}

void writeRoots() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/castbridge-fake-receiver-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    std::fprintf(stderr, "castbridge-fake-receiver: mkdtemp: %s\n", std::strerror(errno));
    std::exit(1);
  }
  rootsDir = pattern;
  rootsPath = rootsDir + "/roots.pem";
  std::atexit(removeRoots);
  std::string pem = testPki().rootPem();
  std::FILE* f = std::fopen(rootsPath.c_str(), "w");
  if (!f || std::fwrite(pem.data(), 1, pem.size(), f) != pem.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "castbridge-fake-receiver: writing %s failed\n", rootsPath.c_str());
    std::exit(1);
  }
}

volatile std::sig_atomic_t stopRequested = 0;
void onStopSignal(int) { stopRequested = 1; }

// SIGTERM and SIGINT stay blocked but while waiting in ppoll with the returned mask, so the flag
// cannot be missed, and a signal during start-up still ends the tool cleanly.
sigset_t takeStopSignals() {
  sigset_t blocked, waiting;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigprocmask(SIG_BLOCK, &blocked, &waiting);
  sigdelset(&waiting, SIGTERM);
  sigdelset(&waiting, SIGINT);
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  return waiting;
}

class Tool {
 public:
  Tool(const Config& config, sigset_t waiting)
      : config_(config), waiting_(waiting), rx_(receiverOptions(config)) {}

  [[noreturn]] void run() {
    emit("{\"event\":\"listening\",\"host\":" + quoteJson(rx_.host()) +
         ",\"port\":" + std::to_string(rx_.port()) + ",\"roots\":" + quoteJson(rootsPath) + "}");

    for (;;) {
      pollfd fds[2];
      nfds_t n = 0;
      int stdinSlot = -1, netSlot = -1;
      if (stdinOpen_) {
        stdinSlot = static_cast<int>(n);
        fds[n++] = {0, POLLIN, 0};
      }
      int net = accepted_ ? rx_.connectionFd() : rx_.listenerFd();
      if (net >= 0) {
        netSlot = static_cast<int>(n);
        fds[n++] = {net, POLLIN, 0};
      }
      timespec timeout{}, *timeoutPtr = nullptr;
      if (auto due = nextDue()) {
        auto left = std::max<Clock::duration>(*due - Clock::now(), Clock::duration::zero());
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timeout = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        timeoutPtr = &timeout;
      }
      int r = ::ppoll(fds, n, timeoutPtr, &waiting_);
      if (stopRequested) std::exit(0);
      if (r < 0 && errno != EINTR) {
        std::fprintf(stderr, "castbridge-fake-receiver: poll: %s\n", std::strerror(errno));
        std::exit(1);
      }
      if (r > 0 && stdinSlot >= 0 && fds[stdinSlot].revents) readStdin();
      if (r > 0 && netSlot >= 0 && fds[netSlot].revents) {
        if (accepted_) {
          readFrames();
        } else {
          acceptPeer();
        }
      }
      sendDue();
    }
  }

 private:
  static FakeReceiver::Options receiverOptions(const Config& c) {
    FakeReceiver::Options o;
    o.family = c.family;
    o.address = c.address;
    o.notAfterOffset = c.tlsHours * 3600;
    o.notBeforeOffset = std::min(-3600L, o.notAfterOffset - 3600);
    o.device = c.audioOnly ? testPki().audioOnlyDevice : testPki().device;
    o.intermediates = {testPki().intermediate.der};
    return o;
  }

  void acceptPeer() {
    accepted_ = true;
    if (!rx_.accept(milliseconds(5000))) {
      emit("{\"event\":\"closed\",\"alert\":false}");
      std::exit(0);
    }
  }

  // Drains every frame already readable: OpenSSL may hold several after one readable event.
  void readFrames() {
    for (;;) {
      CastFrame f;
      switch (rx_.read(f, milliseconds(0))) {
        case ReadStatus::kFrame: onFrame(f); break;
        case ReadStatus::kBadFrame: emit("{\"event\":\"badFrame\"}"); break;
        case ReadStatus::kClosedWithAlert:
          emit("{\"event\":\"closed\",\"alert\":true}");
          std::exit(0);
        case ReadStatus::kClosedWithoutAlert:
        case ReadStatus::kError:
          emit("{\"event\":\"closed\",\"alert\":false}");
          std::exit(0);
        case ReadStatus::kTimeout: return;
      }
    }
  }

  void onFrame(const CastFrame& f) {
    AuthChallenge challenge;
    if (!challengeSeen_ && f.namespace_ == kDeviceAuthNs && f.payload_type == kBinary &&
        decodeChallenge(f.payload_binary.value_or(""), challenge)) {
      challengeSeen_ = true;
      return answerChallenge(challenge.sender_nonce.value_or(""));
    }
    bool binary = f.payload_type != kString;
    emit("{\"event\":\"frame\",\"source\":" + quoteJson(f.source_id.value_or("")) +
         ",\"destination\":" + quoteJson(f.destination_id.value_or("")) +
         ",\"namespace\":" + quoteJson(f.namespace_.value_or("")) + ",\"payloadType\":" +
         (binary ? "\"BINARY\",\"payload\":" + quoteJson(base64(f.payload_binary.value_or("")))
                 : "\"STRING\",\"payload\":" + quoteJson(f.payload_utf8.value_or(""))) +
         "}");
    if (!authenticated_ || binary) return;
    Reaction reaction = media_.handle(f.source_id.value_or(""), f.destination_id.value_or(""),
                                      f.namespace_.value_or(""), f.payload_utf8.value_or(""));
    if (reaction.goAway) {
      rx_.close(false);
      std::exit(0);
    }
    // Equal due times keep their order: the multimap inserts after equal keys.
    auto now = Clock::now();
    for (auto& m : reaction.messages) pending_.emplace(now + m.delay, std::move(m));
    sendDue();
  }

  void answerChallenge(const std::string& nonce) {
    if (config_.auth) sendFrame(rx_.authReplyFrame(*config_.auth, nonce));
    if (config_.auth == AuthReply::kValid) {
      authenticated_ = true;
      emit("{\"event\":\"authenticated\"}");
      if (config_.pingMs > 0) nextPing_ = Clock::now() + milliseconds(config_.pingMs);
    } else {
      emit("{\"event\":\"challenge\",\"auth\":" + quoteJson(config_.authName) + "}");
    }
  }

  std::optional<Clock::time_point> nextDue() const {
    std::optional<Clock::time_point> due = nextPing_;
    if (!pending_.empty() && (!due || pending_.begin()->first < *due))
      due = pending_.begin()->first;
    return due;
  }

  void sendDue() {
    auto now = Clock::now();
    while (!pending_.empty() && pending_.begin()->first <= now) {
      OutMessage m = std::move(pending_.begin()->second);
      pending_.erase(pending_.begin());
      sendString(m.source, m.destination, m.ns, m.payload);
    }
    if (nextPing_ && *nextPing_ <= now) {
      sendPing();
      nextPing_ = now + milliseconds(config_.pingMs);
    }
  }

  void sendPing() {
    sendString(std::string(kReceiverId), std::string(kSenderId), std::string(kHeartbeatNs),
               "{\"type\":\"PING\"}");
  }

  void sendString(const std::string& source, const std::string& destination,
                  const std::string& ns, const std::string& payload) {
    sendFrame(stringFrame(source, destination, ns, payload));
  }

  // After a failed write (the peer reset the connection, or stopped reading for 10 s) nothing
  // is sent any more, but what the connection still holds is read and reported as usual: a
  // peer that reset it after its last bytes were acknowledged sent them all, and the reads end
  // with the end of stream that tells how it closed.
  void sendFrame(const CastFrame& frame) {
    if (rx_.connectionFd() < 0 || writeFailed_) return;
    if (!rx_.send(frame)) writeFailed_ = true;
  }

  [[noreturn]] void badOp(const std::string& line, const char* why) {
    std::fprintf(stderr, "castbridge-fake-receiver: %s: %s\n", why, line.c_str());
    std::exit(2);
  }

  void readStdin() {
    char buf[65536];
    ssize_t got = ::read(0, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (got <= 0) {
      stdinOpen_ = false;
      if (!input_.empty()) onOp(std::exchange(input_, ""));
      return;
    }
    input_.append(buf, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t lf; (lf = input_.find('\n', start)) != std::string::npos; start = lf + 1)
      onOp(input_.substr(start, lf - start));
    input_.erase(0, start);
    if (input_.size() > (8u << 20)) badOp("(not shown)", "input line longer than 8 MiB");
  }

  void onOp(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) return;
    std::optional<Json> op = parseJson(line);
    if (!op || !op->isObject()) badOp(line, "not a JSON object");
    auto name = op->stringAt("op").value_or("");
    if (name == "close") {
      const Json* alert = op->find("alert");
      if (alert && alert->kind != Json::Kind::kBool) badOp(line, "alert must be true or false");
      rx_.close(!alert || alert->boolean);
      std::exit(0);
    }
    if (name != "send" && name != "ping") badOp(line, "unknown op");
    if (!accepted_ || rx_.connectionFd() < 0) badOp(line, "no connection yet");
    if (name == "ping") return sendPing();
    auto ns = op->stringAt("namespace");
    auto payload = op->stringAt("payload");
    if (!ns || !payload) badOp(line, "send needs namespace and payload strings");
    const Json* source = op->find("source");
    const Json* destination = op->find("destination");
    if ((source && source->kind != Json::Kind::kText) ||
        (destination && destination->kind != Json::Kind::kText))
      badOp(line, "source and destination must be strings");
    sendString(source ? source->text : std::string(kReceiverId),
               destination ? destination->text : std::string(kSenderId), *ns, *payload);
  }

  Config config_;
  sigset_t waiting_;
  FakeReceiver rx_;
  MediaReceiver media_;
  bool stdinOpen_ = true;
  bool accepted_ = false;
  bool challengeSeen_ = false;
  bool authenticated_ = false;
  bool writeFailed_ = false;
  std::string input_;
  std::multimap<Clock::time_point, OutMessage> pending_;
  std::optional<Clock::time_point> nextPing_;
};

}  // namespace
}  // namespace cb::testing

int main(int argc, char** argv) {
  // A closed standard descriptor would be reused by a socket and then read as input.
  for (int fd = 0; fd < 3; fd++)
    if (fcntl(fd, F_GETFD) < 0) ::open("/dev/null", O_RDWR);
  cb::testing::Config config = cb::testing::parseArgs(argc, argv);
  sigset_t waiting = cb::testing::takeStopSignals();
  cb::testing::writeRoots();
  cb::testing::Tool tool(config, waiting);
  tool.run();
}
