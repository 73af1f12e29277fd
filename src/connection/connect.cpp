#include "connection/connect.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "auth/authenticate.h"
#include "auth/roots.h"
#include "base/output.h"
#include "cast/transport.h"
#include "connection/address.h"
#include "connection/host_part.h"
#include "connection/line_reader.h"
#include "connection/sender_command.h"
#include "events/events.h"
#include "events/line_encoder.h"
#include "json/json.h"
#include "platform/process.h"
#include "platform/stdio.h"
#include "tls/client.h"

namespace cb {

namespace {

constexpr std::chrono::seconds dialTimeout{3};

// Everything the reader task shares with connect. Owned jointly, so that whichever of the two
// lets go last releases it: connect may return while the reader still waits in receive.
struct Relay {
  explicit Relay(std::unique_ptr<tls::TlsConnection> c)
      : connection(std::move(c)), channel(*connection), events(standardOutput()) {}

  std::unique_ptr<tls::TlsConnection> connection;
  cast::Transport channel;
  LineEncoder events;
  // Set before connect closes the connection: from then on a failed receive is the close's
  // doing and must not end the process, and no further event is begun.
  std::atomic<bool> closing{false};
  // True while the reader writes events. The process ends right after connect returns, so
  // connect waits until it is false again: a line being written must not be cut off.
  std::mutex eventMutex;
  std::condition_variable eventDone;
  bool writingEvent = false;  // guarded by eventMutex
};

// How long connect lets an event line being written finish; a host that stopped reading
// standard output must not keep the process alive for ever.
constexpr std::chrono::seconds eventFinishTimeout{5};

// Lines of events received while more frames were at hand, written together before the reader
// waits again: whole lines only, in order. Bounded so that memory stays flat.
constexpr size_t eventBatchLimit = 16 * 1024;

// The close of every way out after the dial: the closure alert within the write deadline, and
// within that deadline too the receiver's acknowledgement of every byte (see TlsConnection::
// close); then a little time for an event line being written. Its failure is connect's outcome
// when there is no earlier one: success needs nothing left that could still be lost.
Status closeRelay(Relay& relay) {
  relay.closing.store(true);
  Status closed = relay.connection->close(cast::writeTimeout);
  std::unique_lock<std::mutex> lock(relay.eventMutex);
  relay.eventDone.wait_for(lock, eventFinishTimeout, [&relay] { return !relay.writingEvent; });
  return closed;
}

// The target as the host wrote it, for the dial's errors.
std::string dialTarget(std::string_view address, int64_t port) {
  std::string host(address);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

// Writes the kept-back event lines, or fails when standard output did. After connect began to
// close, nothing more is begun: connect's outcome has the last word.
Status writeEvents(Relay& relay, std::string& lines) {
  if (lines.empty()) return ok();
  {
    std::lock_guard<std::mutex> lock(relay.eventMutex);
    if (relay.closing.load()) {
      lines.clear();
      return ok();
    }
    relay.writingEvent = true;
  }
  Status written = relay.events.writeLines(lines);
  {
    std::lock_guard<std::mutex> lock(relay.eventMutex);
    relay.writingEvent = false;
  }
  relay.eventDone.notify_all();
  // A batch that held a large line gives its memory back.
  if (lines.capacity() > 4 * eventBatchLimit) std::string().swap(lines);
  lines.clear();
  return written;
}

// Receives until the process ends. Runs detached; see Relay::closing for the closing rule.
void readerTask(std::shared_ptr<Relay> relay) {
  std::string lines;
  for (;;) {
    // Frames already at hand are turned into lines first; the lines go out before any wait.
    if (!lines.empty() && !relay->channel.frameAtHand() && !writeEvents(*relay, lines)) platform::exitProcess(1);
    Result<cast::CastMessage> m = relay->channel.receive();
    if (!m) {
      if (relay->closing.load()) return;
      // What arrived before the failure is still reported.
      (void)writeEvents(*relay, lines);
      platform::exitProcess(1);
    }
    std::string_view payload = cast::orEmpty(m->payload_utf8);
    // BINARY, empty and non-JSON payloads are not the host's business.
    if (!json::valid(payload)) continue;
    appendMessageEventLine(lines, cast::orEmpty(m->namespace_), payload);
    if (lines.size() >= eventBatchLimit && !writeEvents(*relay, lines)) platform::exitProcess(1);
  }
}

// Frames of commands whose lines were at hand together, written before stdin is read again.
constexpr size_t commandBatchLimit = 16 * 1024;

// One command line to the frame at the end of `frames`.
Status appendCommand(std::string& frames, std::string_view line) {
  Result<SenderCommand> command = readSenderCommand(line);
  if (!command) return command.error();
  if (!command->payload) return Error("missing Cast payload");
  json::Object& payload = *command->payload;
  payload["requestId"] = json::Value(command->id);
  return cast::Transport::appendFrame(frames, cast::senderID, command->destination,
                                      command->namespace_, json::Value(std::move(payload)));
}

// Stdin lines to Cast messages until the input ends. Lines are taken one at a time, in order;
// the frames of lines that were already read in are written together, and always before the
// next wait for input and before any outcome: a command is sent before connect returns.
Status relayCommands(cast::Transport& channel) {
  LineReader lines(platform::standardHandle(platform::StandardStream::input));
  std::string frames;
  auto writeFrames = [&]() -> Status {
    if (frames.empty()) return ok();
    Status s = channel.writeFrames(frames);
    if (frames.capacity() > 4 * commandBatchLimit) std::string().swap(frames);
    frames.clear();
    return s;
  };
  for (;;) {
    if (!lines.ready() || frames.size() >= commandBatchLimit) {
      if (Status s = writeFrames(); !s) return s;
    }
    Result<std::optional<std::string_view>> line = lines.next();
    Status s = ok();
    if (!line) {
      s = line.error();
    } else if (*line) {
      s = appendCommand(frames, **line);
    }
    if (!s || !line.value()) {
      // What came before the end or the fault is sent first, as line by line it would be.
      if (Status sent = writeFrames(); !sent) return sent;
      return s;
    }
  }
}

// Everything between the dial and the close.
Status authenticateAndRelay(const std::shared_ptr<Relay>& relay, const RootsProvider& roots) {
  tls::TlsConnection& connection = *relay->connection;
  if (connection.peerCertificates().empty()) return Error("tls: receiver presented no certificate");
  // Without readable validity times the certificate cannot pass the lifetime test.
  if (!connection.leafValidity())
    return Error::wrap("%w: TLS certificate validity", errInvalidAuthentication());
  auth::TlsCertificate leaf{connection.peerCertificates().front(),
                            connection.leafValidity()->notBefore,
                            connection.leafValidity()->notAfter};
  x509::CertPool pool = roots();
  if (Status s = auth::authenticateReceiver(relay->channel, leaf, pool); !s) return s.error();

  if (Status s = relay->events.encode(connectedEvent(hostPart(connection.localAddress()))); !s) {
    return s.error();
  }

  try {
    std::thread(readerTask, relay).detach();
  } catch (const std::system_error& e) {
    return Error(std::string("starting the reader task: ") + e.what());
  }
  return relayCommands(relay->channel);
}

}  // namespace

Status connectWithRoots(std::string_view address, int64_t port, const RootsProvider& roots) {
  Result<platform::Endpoint> target = castTarget(address, port);
  if (!target) return target.error();

  Result<std::unique_ptr<tls::TlsConnection>> dialed =
      tls::dial(*target, dialTarget(address, port), dialTimeout);
  if (!dialed) return dialed.error();
  auto relay = std::make_shared<Relay>(std::move(*dialed));
  Status outcome = authenticateAndRelay(relay, roots);
  // Success needs every accepted command and the closure alert acknowledged by the receiver.
  Status closed = closeRelay(*relay);
  return outcome ? closed : outcome;
}

Status connect(std::string_view address, int64_t port) {
  return connectWithRoots(address, port, [] { return auth::castRoots(); });
}

}  // namespace cb
