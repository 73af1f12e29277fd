// The relay mode end to end: the real binaries against the fake receiver, checking standard
// output, standard error and the exit status exactly, and every frame the receiver gets.
#include <gtest/gtest.h>

#include <thread>

#include "connection/sender_command.h"
#include "connection/relay_harness.h"

namespace cb::testing {
namespace {

// The JSON reader's own wording for a bad command line, so the tests do not restate it.
std::string readerError(const std::string& line) {
  auto r = readSenderCommand(line);
  EXPECT_FALSE(r) << line;
  return r ? "" : r.error().text();
}

void expectClosedWithAlert(FakeReceiver& rx) {
  CastFrame f;
  EXPECT_EQ(rx.read(f, 5s), ReadStatus::kClosedWithAlert);
}

// Closing stdin ends the relay: closure alert, status 0, nothing more on either stream.
void expectQuietEndOfInput(RelayUnderTest& t) {
  t.child.closeStdin();
  expectClosedWithAlert(t.rx);
  auto o = t.child.finish(10s);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
}

TEST(PackagedRoots, TestChainIsUntrusted) {
  RelayUnderTest t(FakeReceiver::Options(), /*packagedRoots=*/true);
  ASSERT_TRUE(t.rx.authenticate());
  auto o = t.child.finish(10s);
  EXPECT_EQ(o.status, 1);
  const std::string text =
      "untrusted Cast device certificate: x509: certificate signed by unknown authority";
  EXPECT_EQ(o.out, errorLine("CAST_UNTRUSTED_CERTIFICATE", text));
  EXPECT_EQ(o.err, text + "\n");
  expectClosedWithAlert(t.rx);
}

TEST(PackagedRoots, TlsCertificateLifetimeIsTestedBeforeAnyFrame) {
  const long hours96 = 96 * 3600;
  struct Case {
    const char* name;
    FakeReceiver::Options options;
  } cases[] = {
      // The start instant comes a moment after the certificate is made, so +2 s stays past
      // 96 hours by more than the one second of truncation.
      {"valid for 96 h and 1 s", optionsFor(Family::kIPv4, -3600, hours96 + 2)},
      {"not yet valid", optionsFor(Family::kIPv4, 3600, 48 * 3600)},
      {"expired", optionsFor(Family::kIPv4, -7200, -3600)},
  };
  for (const auto& c : cases) {
    RelayUnderTest t(c.options, /*packagedRoots=*/true);
    ASSERT_TRUE(t.rx.accept()) << c.name;
    expectClosedWithAlert(t.rx);
    EXPECT_TRUE(t.rx.received().empty()) << c.name;
    auto o = t.child.finish(10s);
    EXPECT_EQ(o.status, 1) << c.name;
    const std::string text = "invalid Cast authentication: TLS certificate validity";
    EXPECT_EQ(o.out, errorLine("CAST_INVALID_AUTHENTICATION", text)) << c.name;
    EXPECT_EQ(o.err, text + "\n") << c.name;
  }
}

TEST(PackagedRoots, NothingListeningIsTheDialError) {
  uint16_t port = unusedPort();
  ChildProcess child(castbridgeCommand({"127.0.0.1", std::to_string(port)}));
  auto o = child.finish(10s);
  EXPECT_EQ(o.status, 1);
  const std::string text =
      "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused";
  EXPECT_EQ(o.out, errorLine("", text));
  EXPECT_EQ(o.err, text + "\n");
}

TEST(Authentication, FailuresCarryTheirCodes) {
  const std::string invalid = "CAST_INVALID_AUTHENTICATION";
  const std::string declined = "CAST_AUTHENTICATION_DECLINED";
  struct Case {
    AuthReply reply;
    std::string code, text;
  } cases[] = {
      {AuthReply::kRefusal, declined, "Cast receiver did not authenticate"},
      {AuthReply::kEmptyBinary, declined, "Cast receiver did not authenticate"},
      {AuthReply::kOtherNamespace, invalid, "invalid Cast authentication reply"},
      {AuthReply::kCapitalSource, invalid, "invalid Cast authentication reply"},
      {AuthReply::kToEveryone, invalid, "invalid Cast authentication reply"},
      {AuthReply::kStringType, invalid, "invalid Cast authentication reply"},
      {AuthReply::kUndecodable, invalid, "invalid Cast authentication reply: unexpected EOF"},
      {AuthReply::kUnsigned, invalid,
       "invalid Cast authentication reply: proto: required field \"response.signature\" not set"},
      {AuthReply::kWrongSignature, invalid,
       "invalid Cast authentication signature: crypto/rsa: verification error"},
  };
  for (const auto& c : cases) {
    RelayUnderTest t;
    // A command already waiting on stdin must not be read while authentication fails.
    ASSERT_TRUE(t.child.write("{\"id\":1,\"payload\":{}}\n"));
    ASSERT_TRUE(t.rx.accept());
    auto nonce = t.rx.readChallenge();
    ASSERT_TRUE(nonce);
    EXPECT_EQ(nonce->size(), 16u);
    ASSERT_TRUE(t.rx.send(t.rx.authReplyFrame(c.reply, *nonce)));
    expectClosedWithAlert(t.rx);
    EXPECT_EQ(t.rx.received().size(), 1u) << c.text;  // the challenge alone
    auto o = t.child.finish(10s);
    EXPECT_EQ(o.status, 1) << c.text;
    EXPECT_EQ(o.out, errorLine(c.code, c.text));
    EXPECT_EQ(o.err, c.text + "\n");
  }
}

TEST(Authentication, ChannelFailuresDuringTheExchange) {
  struct Case {
    const char* name;
    std::string raw;  // sent instead of a reply; empty: close with the alert
    std::string text;
  } cases[] = {
      {"zero frame length", std::string(4, '\0'),
       "Cast device authentication failed: invalid Cast frame length"},
      {"frame length above 1 MiB", std::string("\x00\x10\x00\x01", 4),
       "Cast device authentication failed: invalid Cast frame length"},
      {"undecodable frame", std::string("\x00\x00\x00\x01\x07", 5),
       "Cast device authentication failed: proto: can't skip unknown wire type 7"},
      {"receiver closes", "", "Cast device authentication failed: EOF"},
  };
  for (const auto& c : cases) {
    RelayUnderTest t;
    ASSERT_TRUE(t.rx.accept());
    ASSERT_TRUE(t.rx.readChallenge());
    if (c.raw.empty()) {
      t.rx.close(true);
    } else {
      ASSERT_TRUE(t.rx.sendRaw(c.raw));
    }
    auto o = t.child.finish(10s);
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_EQ(o.out, errorLine("", c.text)) << c.name;
    EXPECT_EQ(o.err, c.text + "\n") << c.name;
  }
}

TEST(Authentication, HeartbeatsBeforeTheReplyAreAnswered) {
  RelayUnderTest t;
  ASSERT_TRUE(t.rx.accept());
  auto nonce = t.rx.readChallenge();
  ASSERT_TRUE(nonce);
  // The challenge frame, read by the receiver's own decoder.
  const CastFrame& challenge = t.rx.received().at(0);
  EXPECT_EQ(challenge.protocol_version, 0u);
  EXPECT_EQ(challenge.source_id, "sender-0");
  EXPECT_EQ(challenge.destination_id, "receiver-0");
  EXPECT_EQ(challenge.payload_type, kBinary);
  EXPECT_FALSE(challenge.payload_utf8);
  AuthChallenge fields;
  ASSERT_TRUE(decodeChallenge(challenge.payload_binary.value_or(""), fields));
  EXPECT_EQ(fields.signature_algorithm, 1u);
  EXPECT_EQ(fields.hash_algorithm, 1u);
  EXPECT_EQ(nonce->size(), 16u);
  ASSERT_TRUE(t.rx.sendString(kHeartbeatNs, "{\"type\":\"PING\"}"));
  CastFrame pong = t.nextFrame();
  EXPECT_EQ(pong.namespace_, kHeartbeatNs);
  EXPECT_EQ(pong.payload_utf8, "{\"type\":\"PONG\"}");
  ASSERT_TRUE(t.rx.send(t.rx.authReplyFrame(AuthReply::kValid, *nonce)));
  // Heartbeats of the exchange are not events: the first line is the connected event.
  EXPECT_EQ(t.child.readLine(5s), connectedLine("127.0.0.1"));
}

TEST(Relay, ConnectedOverBothFamiliesAndEndOfInputIsSuccess) {
  for (Family family : {Family::kIPv4, Family::kIPv6}) {
    RelayUnderTest t(optionsFor(family));
    t.connect();
    expectQuietEndOfInput(t);
  }
}

TEST(Relay, ConnectedOverAnIPv4MappedAddressReportsTheIPv4Address) {
  FakeReceiver rx;
  ChildProcess child(
      testRootsCommand({testRootsFile(), "::ffff:127.0.0.1", std::to_string(rx.port())}));
  ASSERT_TRUE(rx.authenticate());
  EXPECT_EQ(child.readLine(5s), connectedLine("127.0.0.1"));
}

TEST(Relay, CommandsBecomeStringMessages) {
  RelayUnderTest t;
  t.connect();
  struct Case {
    std::string line;
    std::string ns, destination, payload;
  } cases[] = {
      {"{\"id\":7,\"namespace\":\"urn:x-cast:com.google.cast.tp.heartbeat\",\"destination\":"
       "\"receiver-0\",\"payload\":{\"type\":\"PING\"}}\n",
       std::string(kHeartbeatNs), "receiver-0", "{\"requestId\":7,\"type\":\"PING\"}"},
      {"{\"payload\":{}}\n", "", "", "{\"requestId\":0}"},
      {"{\"id\":7,\"payload\":{\"requestId\":1,\"b\":1,\"B\":[{\"z\":1,\"Z\":2.50}],\"a\":\"<&>\"}}"
       "\n",
       "", "",
       "{\"B\":[{\"Z\":2.5,\"z\":1}],\"a\":\"\\u003c\\u0026\\u003e\",\"b\":1,\"requestId\":7}"},
      {"{\"ID\":8,\"NameSpace\":\"ns\",\"DESTINATION\":\"d\",\"Payload\":{\"type\":\"PING\"}}\n",
       "ns", "d", "{\"requestId\":8,\"type\":\"PING\"}"},
      {"  {\"id\":-9, \"payload\":{\"x\":null}}  \r\n", "", "", "{\"requestId\":-9,\"x\":null}"},
      {"{\"id\":9223372036854775807,\"payload\":{},\"extra\":[1]}", "", "",
       "{\"requestId\":9223372036854775807}"},  // last line, no line feed
  };
  for (const auto& c : cases) ASSERT_TRUE(t.child.write(c.line));
  t.child.closeStdin();
  for (const auto& c : cases) {
    CastFrame f = t.nextFrame();
    EXPECT_EQ(f.protocol_version, 0u);
    EXPECT_EQ(f.source_id, "sender-0");
    EXPECT_EQ(f.destination_id, c.destination);
    EXPECT_EQ(f.namespace_, c.ns);
    EXPECT_EQ(f.payload_type, kString);
    EXPECT_EQ(f.payload_utf8, c.payload) << c.line;
    EXPECT_FALSE(f.payload_binary);
  }
  expectClosedWithAlert(t.rx);
  auto o = t.child.finish(10s);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
}

TEST(Relay, BadCommandsEndTheRelay) {
  struct Case {
    std::string line;
    std::string text;  // empty: the JSON reader's error for the line
  } cases[] = {
      {"{\"id\":7}", "missing Cast payload"},
      {"{\"id\":7,\"payload\":null}", "missing Cast payload"},
      {"{\"id\":7,\"payload\":[]}", ""},
      {"", ""},
      {"   ", ""},
      {"{", ""},
      {"{\"id\":\"7\",\"payload\":{}}", ""},
      {"{\"id\":1.5,\"payload\":{}}", ""},
      {"{\"id\":7,\"payload\":{}} x", ""},
  };
  for (const auto& c : cases) {
    RelayUnderTest t;
    t.connect();
    // The command before the bad line is sent; the one after it is never read.
    ASSERT_TRUE(
        t.child.write("{\"id\":1,\"payload\":{}}\n" + c.line + "\n{\"id\":2,\"payload\":{}}\n"));
    EXPECT_EQ(t.nextFrame().payload_utf8, "{\"requestId\":1}");
    expectClosedWithAlert(t.rx);
    auto o = t.child.finish(10s);
    std::string text = c.text.empty() ? readerError(c.line) : c.text;
    EXPECT_EQ(o.status, 1) << c.line;
    EXPECT_EQ(o.out, errorLine("", text)) << c.line;
    EXPECT_EQ(o.err, text + "\n") << c.line;
  }
}

TEST(Relay, LinesUpToOneMebibyte) {
  // {"payload":{"p":"xxx…"}} padded so that the line has exactly `size` bytes before its LF.
  auto command = [](size_t size) {
    const std::string head = "{\"payload\":{\"p\":\"", tail = "\"}}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  {
    RelayUnderTest t;
    t.connect();
    std::string line = command(1048575);
    ASSERT_TRUE(t.child.write(line + "\n"));
    t.child.closeStdin();
    CastFrame f = t.nextFrame();
    EXPECT_EQ(f.payload_utf8, "{\"p\":\"" + std::string(1048575 - 20, 'x') + "\",\"requestId\":0}");
    expectClosedWithAlert(t.rx);
    EXPECT_EQ(t.child.finish(10s).status, 0);
  }
  {
    RelayUnderTest t;
    t.connect();
    ASSERT_TRUE(t.child.write(command(1048576) + "\n"));
    expectClosedWithAlert(t.rx);
    EXPECT_TRUE(t.rx.received().size() == 1);  // the challenge only
    auto o = t.child.finish(10s);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, errorLine("", "line too long"));
    EXPECT_EQ(o.err, "line too long\n");
  }
}

TEST(Relay, ReceiverMessagesBecomeEvents) {
  RelayUnderTest t;
  t.connect();
  ASSERT_TRUE(t.rx.sendString(kHeartbeatNs, "{\"type\":\"PING\"}"));
  ASSERT_TRUE(t.rx.send(binaryFrame(kReceiverId, kSenderId, "urn:x-cast:bin", "{}")));
  ASSERT_TRUE(t.rx.sendString("urn:x-cast:text", "hello"));
  ASSERT_TRUE(t.rx.sendString("urn:x-cast:text", ""));
  ASSERT_TRUE(t.rx.sendString("urn:x-cast:text", "{\"a\":1} {\"b\":2}"));
  ASSERT_TRUE(t.rx.sendString("urn:x-cast:com.google.cast.receiver",
                              " {\"type\" : \"<b>\",\n \"requestId\":1.50, \"s\":\"\\u00e9\"} ",
                              "receiver-0", "*"));
  // Addressed to another sender, on an empty namespace: relayed all the same.
  ASSERT_TRUE(t.rx.sendString("", "[true]", "receiver-0", "sender-7"));
  ASSERT_TRUE(t.rx.sendString("", "\"last\""));

  EXPECT_EQ(t.child.readLine(5s),
            "{\"event\":\"message\",\"namespace\":\"urn:x-cast:com.google.cast.tp.heartbeat\","
            "\"payload\":{\"type\":\"PING\"}}");
  EXPECT_EQ(t.child.readLine(5s),
            "{\"event\":\"message\",\"namespace\":\"urn:x-cast:com.google.cast.receiver\","
            "\"payload\":{\"type\":\"\\u003cb\\u003e\",\"requestId\":1.50,\"s\":\"\\u00e9\"}}");
  EXPECT_EQ(t.child.readLine(5s), "{\"event\":\"message\",\"namespace\":\"\",\"payload\":[true]}");
  EXPECT_EQ(t.child.readLine(5s),
            "{\"event\":\"message\",\"namespace\":\"\",\"payload\":\"last\"}");

  // The PING was answered with a PONG addressed back to its sender.
  CastFrame pong = t.nextFrame();
  EXPECT_EQ(pong.source_id, "sender-0");
  EXPECT_EQ(pong.destination_id, "receiver-0");
  EXPECT_EQ(pong.namespace_, kHeartbeatNs);
  EXPECT_EQ(pong.payload_type, kString);
  EXPECT_EQ(pong.payload_utf8, "{\"type\":\"PONG\"}");

  expectQuietEndOfInput(t);
}

// The reader keeps event lines back only while the next frame is already whole at hand: a frame
// that has only begun to arrive must not hold back the event of the one before it.
TEST(Relay, EventGoesOutWhileTheNextFrameIsIncomplete) {
  const std::string first = encodeFrame(stringFrame(kReceiverId, kSenderId, "urn:x-cast:a", "1"));
  const std::string second = encodeFrame(stringFrame(kReceiverId, kSenderId, "urn:x-cast:b", "2"));
  struct Case {
    const char* name;
    size_t sentOfSecond;
  } cases[] = {{"inside the length", 2}, {"inside the body", 9}};
  for (const auto& c : cases) {
    RelayUnderTest t;
    t.connect();
    // One TLS record: all of the first frame and the start of the second.
    ASSERT_TRUE(t.rx.sendRaw(first + second.substr(0, c.sentOfSecond))) << c.name;
    EXPECT_EQ(t.child.readLine(5s), "{\"event\":\"message\",\"namespace\":\"urn:x-cast:a\",\"payload\":1}")
        << c.name;
    ASSERT_TRUE(t.rx.sendRaw(second.substr(c.sentOfSecond))) << c.name;
    EXPECT_EQ(t.child.readLine(5s), "{\"event\":\"message\",\"namespace\":\"urn:x-cast:b\",\"payload\":2}")
        << c.name;
    expectQuietEndOfInput(t);
  }
}

TEST(Relay, BrokenChannelEndsTheProcessSilently) {
  struct Case {
    const char* name;
    std::string raw;  // sent before closing; empty: just close
    bool alert;
  } cases[] = {
      {"close with alert", "", true},
      {"close without alert", "", false},
      {"zero frame length", std::string(4, '\0'), true},
      {"frame cut short", std::string("\x00\x00\x00\x10\x08", 5), false},
      {"bad heartbeat payload",
       encodeFrame(stringFrame(kReceiverId, kSenderId, kHeartbeatNs, "PING")), true},
  };
  for (const auto& c : cases) {
    RelayUnderTest t;
    t.connect();
    ASSERT_TRUE(t.rx.sendString("urn:x-cast:a", "1"));
    EXPECT_EQ(t.child.readLine(5s),
              "{\"event\":\"message\",\"namespace\":\"urn:x-cast:a\",\"payload\":1}");
    if (!c.raw.empty()) {
      ASSERT_TRUE(t.rx.sendRaw(c.raw));
    }
    t.rx.close(c.alert);
    // Standard input stays open: the process ends by itself.
    auto o = t.child.finish(10s);
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_EQ(o.err, "") << c.name;
  }
}

TEST(Relay, HostThatStopsReadingStandardOutput) {
  {
    // Before the connected event: connect fails with the write error.
    RelayUnderTest t;
    t.child.closeStdout();
    ASSERT_TRUE(t.rx.authenticate());
    expectClosedWithAlert(t.rx);
    auto o = t.child.finish(10s);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "write: Broken pipe\n");
  }
  {
    // Afterwards the reader's failed event write ends the process without output.
    RelayUnderTest t;
    t.connect();
    t.child.closeStdout();
    ASSERT_TRUE(t.rx.sendString("urn:x-cast:a", "{}"));
    auto o = t.child.finish(10s);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "");
  }
}

TEST(Relay, EndOfInputLetsTheEventBeingWrittenFinish) {
  // An event far larger than the pipe is half written when the host ends the relay: the
  // process must not end in the middle of that line.
  RelayUnderTest t;
  t.connect();
  const std::string payload = "\"" + std::string(1000000, 'x') + "\"";
  ASSERT_TRUE(t.rx.sendString("urn:x-cast:big", payload));
  ASSERT_TRUE(t.child.waitForOutput(1, 5s));
  t.child.closeStdin();
  expectClosedWithAlert(t.rx);
  auto o = t.child.finish(10s);
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.out == "{\"event\":\"message\",\"namespace\":\"urn:x-cast:big\",\"payload\":" +
                          payload + "}\n")
      << o.out.size() << " bytes: ..." << o.out.substr(o.out.size() > 40 ? o.out.size() - 40 : 0);
  EXPECT_EQ(o.err, "");
}

TEST(Relay, NonBlockingStandardOutputReadLate) {
  // A host may hand over a non-blocking pipe and read it late: a full pipe is waited for, so
  // lines of every size, one far larger than the pipe among them, arrive whole.
  RelayUnderTest t(FakeReceiver::Options(), /*packagedRoots=*/false, /*nonBlocking=*/{1});
  t.connect();
  std::string raw, expected;
  for (int i = 0; i < 40; i++) {
    const size_t pad = i == 20 ? 300000 : static_cast<size_t>(i) * 997 % 20000;
    std::string payload = "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(pad, 'p') + "\"}";
    raw += encodeFrame(stringFrame(kReceiverId, kSenderId, "urn:x-cast:n", payload));
    expected += "{\"event\":\"message\",\"namespace\":\"urn:x-cast:n\",\"payload\":" + payload + "}\n";
  }
  ASSERT_TRUE(t.rx.sendRaw(raw));
  std::this_thread::sleep_for(500ms);  // reading late: the pipe is full by now
  ASSERT_TRUE(t.child.waitForOutput(expected.size(), 10s));
  t.child.closeStdin();
  expectClosedWithAlert(t.rx);
  auto o = t.child.finish(10s);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out.size(), expected.size());
  EXPECT_TRUE(o.out == expected);
  EXPECT_EQ(o.err, "");
}

TEST(Relay, StartedWithStandardInputOrOutputClosed) {
  // The connection must not take over the missing descriptor: the relay fails as it would
  // on a closed one, and nothing of it reaches the receiver.
  {
    FakeReceiver rx;
    ChildProcess child(testRootsCommand({testRootsFile(), rx.host(), std::to_string(rx.port())}),
                       {0});
    ASSERT_TRUE(rx.authenticate());
    expectClosedWithAlert(rx);
    EXPECT_EQ(rx.received().size(), 1u);
    auto o = child.finish(10s);
    const std::string text = "read standard input: Bad file descriptor";
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, connectedLine("127.0.0.1") + "\n" + errorLine("", text));
    EXPECT_EQ(o.err, text + "\n");
  }
  {
    FakeReceiver rx;
    ChildProcess child(testRootsCommand({testRootsFile(), rx.host(), std::to_string(rx.port())}),
                       {1});
    ASSERT_TRUE(rx.authenticate());
    expectClosedWithAlert(rx);
    EXPECT_EQ(rx.received().size(), 1u);
    auto o = child.finish(10s);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "write: Bad file descriptor\n");
  }
}

}  // namespace
}  // namespace cb::testing
