// connect(), requests and the end of a connection, with the real program and the fake receiver.
import assert from "node:assert/strict";
import { createServer } from "node:net";
import { describe, test } from "node:test";

import { CastbridgeError, connect } from "../index.js";
import { FakeReceiver, castbridge, openConnection } from "./helpers.mjs";

const TEST_NS = "urn:x-cast:com.castbridge.test";
// A namespace the fake receiver records and never answers, for replies the test sends itself.
const QUIET_NS = "urn:x-cast:com.castbridge.quiet";

// The requestId the program sent with the quiet-namespace command carrying `tag`.
async function sentRequestId(receiver, tag) {
  const frame = await receiver.waitFor((e) => e.event === "frame" && e.namespace === QUIET_NS && JSON.parse(e.payload).tag === tag);
  return JSON.parse(frame.payload).requestId;
}

// A port on loopback with nothing listening.
async function closedPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

describe("connect rejects with the error event's code and text", () => {
  const cases = [
    { args: [], packaged: true, code: "CAST_UNTRUSTED_CERTIFICATE", message: /^untrusted Cast device certificate/ },
    { args: ["--auth", "refusal"], code: "CAST_AUTHENTICATION_DECLINED", message: /^Cast receiver did not authenticate/ },
    { args: ["--auth", "wrong-signature"], code: "CAST_INVALID_AUTHENTICATION", message: /^invalid Cast authentication/ },
    { args: ["--tls-hours", "200"], code: "CAST_INVALID_AUTHENTICATION", message: /^invalid Cast authentication: TLS certificate validity/ },
    { args: ["--device", "audio-only"], code: "CAST_AUDIO_ONLY", message: /^Cast certificate is restricted to audio/ },
  ];
  for (const { args, packaged, code, message } of cases) {
    test(`${code} (${args.join(" ") || "packaged roots"})`, async (t) => {
      const receiver = await FakeReceiver.start(t, args);
      const options = packaged ? { binary: castbridge } : receiver.trusted;
      await assert.rejects(connect(receiver.host, receiver.port, options), (error) => {
        assert.ok(error instanceof CastbridgeError);
        assert.equal(error.code, code);
        assert.match(error.message, message);
        return true;
      });
    });
  }

  test("a refused TCP connection has no code", async () => {
    const port = await closedPort();
    await assert.rejects(connect("127.0.0.1", port, { binary: castbridge }), {
      name: "CastbridgeError",
      code: undefined,
      message: `dial tcp 127.0.0.1:${port}: connect: Connection refused`,
    });
  });

  test("IPv6 loopback connects and reports the local address", async (t) => {
    const receiver = await FakeReceiver.start(t, ["--family", "ipv6"]);
    const conn = await connect(receiver.host, receiver.port, receiver.trusted);
    assert.equal(conn.localAddress, "::1");
    await conn.close();
  });
});

describe("requests", () => {
  test("several in flight resolve with their own replies, arriving out of order", async (t) => {
    const { receiver, conn } = await openConnection(t);
    const resolved = [];
    const delays = [400, 0, 200];
    const replies = await Promise.all(
      delays.map((delayMs, i) =>
        conn.request(TEST_NS, "receiver-0", { type: "ECHO", delayMs, tag: `t${i}` }).then((reply) => {
          resolved.push(reply.tag);
          return reply;
        }),
      ),
    );
    assert.deepEqual(resolved, ["t1", "t2", "t0"], "the replies did not arrive out of order");
    await receiver.settled(conn);
    const sent = receiver.frames(TEST_NS).map((f) => f.payload);
    assert.deepEqual(sent.map((p) => [p.tag, p.requestId]), [["t0", 1], ["t1", 2], ["t2", 3]]);
    for (const [i, reply] of replies.entries()) {
      assert.deepEqual([reply.type, reply.tag, reply.requestId], ["ECHO_REPLY", `t${i}`, i + 1]);
    }
  });

  test("a broadcast or a reply to another request does not resolve a request", async (t) => {
    const { receiver, conn } = await openConnection(t);
    const messages = [];
    conn.on("message", (m) => messages.push(m));
    const pending = conn.request(QUIET_NS, "receiver-0", { tag: "wanted" });
    const id = await sentRequestId(receiver, "wanted");
    receiver.sendMessage(QUIET_NS, { which: "broadcast", requestId: 0 }, { destination: "*" });
    receiver.sendMessage(QUIET_NS, { which: "other", requestId: id + 1 });
    receiver.sendMessage(QUIET_NS, { which: "reply", requestId: id });
    assert.deepEqual(await pending, { which: "reply", requestId: id });
    assert.deepEqual(
      messages.filter((m) => m.namespace === QUIET_NS).map((m) => m.payload.which),
      ["broadcast", "other", "reply"],
    );
  });

  test("a reply whose type reports a failure rejects with that type as code", async (t) => {
    const { receiver, conn } = await openConnection(t);
    const cases = [
      { type: "INVALID_REQUEST", reason: "INVALID_COMMAND", message: "INVALID_REQUEST: INVALID_COMMAND" },
      { type: "LAUNCH_ERROR", reason: "NOT_FOUND", message: "LAUNCH_ERROR: NOT_FOUND" },
      { type: "LOAD_FAILED", message: "LOAD_FAILED" },
      { type: "LOAD_CANCELLED", message: "LOAD_CANCELLED" },
      { type: "INVALID_PLAYER_STATE", reason: "PLAYBACK", message: "INVALID_PLAYER_STATE: PLAYBACK" },
      { type: "MEDIA_STATUS" },
    ];
    for (const { type, reason, message } of cases) {
      const pending = conn.request(QUIET_NS, "receiver-0", { tag: type });
      const reply = { type, requestId: await sentRequestId(receiver, type) };
      if (reason !== undefined) reply.reason = reason;
      receiver.sendMessage(QUIET_NS, reply);
      if (message === undefined) {
        assert.deepEqual(await pending, reply);
        continue;
      }
      await assert.rejects(pending, (error) => {
        assert.ok(error instanceof CastbridgeError, type);
        assert.deepEqual([error.code, error.message, error.reply], [type, message, reply]);
        return true;
      });
    }
  });

  test("a request without a reply times out; its late reply is only a message", async (t) => {
    const { receiver, conn } = await openConnection(t);
    const messages = [];
    conn.on("message", (m) => messages.push(m));
    await assert.rejects(conn.request(QUIET_NS, "receiver-0", { tag: "late" }, { timeout: 100 }), {
      name: "CastbridgeError",
      code: "REQUEST_TIMEOUT",
      message: "no reply to request 1 within 100 ms",
    });
    receiver.sendMessage(QUIET_NS, { which: "late", requestId: await sentRequestId(receiver, "late") });
    const echo = await conn.request(TEST_NS, "receiver-0", { type: "ECHO", delayMs: 0 });
    assert.equal(echo.requestId, 2);
    assert.ok(messages.some((m) => m.payload.which === "late"));
  });

  test("every message event reaches the listeners, heartbeats included", async (t) => {
    const { receiver, conn } = await openConnection(t);
    const seen = new Promise((resolve) => {
      const messages = [];
      conn.on("message", (m) => {
        messages.push(m);
        if (m.payload?.type === "DONE") resolve(messages);
      });
    });
    receiver.op({ op: "ping" });
    // Payloads that are JSON but no object cannot be replies, yet they are messages.
    receiver.sendMessage(QUIET_NS, [1, { requestId: 1 }]);
    receiver.sendMessage(QUIET_NS, "text");
    receiver.sendMessage(QUIET_NS, null);
    receiver.sendMessage("urn:x-cast:com.example.custom", { type: "DONE", nested: { list: [1, 2.5, "x"] } });
    assert.deepEqual(await seen, [
      { namespace: "urn:x-cast:com.google.cast.tp.heartbeat", payload: { type: "PING" } },
      { namespace: QUIET_NS, payload: [1, { requestId: 1 }] },
      { namespace: QUIET_NS, payload: "text" },
      { namespace: QUIET_NS, payload: null },
      { namespace: "urn:x-cast:com.example.custom", payload: { type: "DONE", nested: { list: [1, 2.5, "x"] } } },
    ]);
  });

  test("bad arguments throw before anything is sent", async (t) => {
    const { receiver, conn } = await openConnection(t);
    const cases = [
      [() => conn.send(7, "receiver-0", {}), /namespace/],
      [() => conn.send(QUIET_NS, undefined, {}), /destination/],
      [() => conn.send(QUIET_NS, "receiver-0", null), /payload/],
      [() => conn.send(QUIET_NS, "receiver-0", [1]), /payload/],
      [() => conn.send(QUIET_NS, "receiver-0", "{}"), /payload/],
    ];
    for (const [call, message] of cases) assert.throws(call, { name: "TypeError", message });
    await assert.rejects(conn.request(QUIET_NS, "receiver-0", "{}"), { name: "TypeError" });
    // The next command still gets the first id: nothing was written.
    conn.send(QUIET_NS, "receiver-0", { tag: "first" });
    assert.equal(await sentRequestId(receiver, "first"), 1);
  });
});

describe("the end of a connection", () => {
  test("close() ends the relay cleanly and settles what is pending", async (t) => {
    const { receiver, conn } = await openConnection(t);
    const closeEvents = [];
    conn.on("close", (error) => closeEvents.push(error));
    const pending = conn.request(QUIET_NS, "receiver-0", { tag: "pending" });
    await sentRequestId(receiver, "pending");
    await conn.close();
    await assert.rejects(pending, { name: "CastbridgeError", code: "CONNECTION_CLOSED", message: "connection closed" });
    assert.deepEqual(closeEvents, [undefined]);
    assert.equal(conn.closed, true);
    await conn.close();
    await assert.rejects(conn.request(QUIET_NS, "receiver-0", {}), { code: "CONNECTION_CLOSED" });
    assert.throws(() => conn.send(QUIET_NS, "receiver-0", {}), { code: "CONNECTION_CLOSED" });
    const closed = await receiver.waitFor((e) => e.event === "closed");
    assert.equal(closed.alert, true);
    assert.deepEqual(closeEvents, [undefined]);
  });

  const ends = [
    { name: "goes away without a word", end: (r, conn) => conn.send(TEST_NS, "receiver-0", { type: "GO_AWAY" }) },
    { name: "closes the connection with the closure alert", end: (r) => r.op({ op: "close", alert: true }) },
    { name: "closes the connection without the closure alert", end: (r) => r.op({ op: "close", alert: false }) },
  ];
  for (const { name, end } of ends) {
    test(`a receiver that ${name} ends the connection with an error`, async (t) => {
      const { receiver, conn } = await openConnection(t);
      const closeEvent = new Promise((resolve) => conn.once("close", resolve));
      const pending = conn.request(QUIET_NS, "receiver-0", { tag: "pending" });
      await sentRequestId(receiver, "pending");
      end(receiver, conn);
      const error = await closeEvent;
      assert.ok(error instanceof CastbridgeError);
      assert.deepEqual([error.code, error.message], [undefined, "castbridge exited with status 1"]);
      await assert.rejects(pending, (e) => {
        assert.deepEqual([e.code, e.message, e.cause], ["CONNECTION_CLOSED", `connection closed: ${error.message}`, error]);
        return true;
      });
      const closed = await conn.close();
      assert.deepEqual(closed, { status: 1, signal: null, error });
    });
  }

  test("a command longer than the program takes is refused before sending and the connection stays", async (t) => {
    const { receiver, conn } = await openConnection(t);
    const pending = conn.request(TEST_NS, "receiver-0", { type: "ECHO", delayMs: 300, tag: "in flight" });
    // The line as sent, in UTF-8: 600000 two-byte characters are too many, 400000 fit.
    const overhead = `{"id":2,"namespace":"${QUIET_NS}","destination":"receiver-0","payload":{"pad":""}}`.length;
    for (const pad of ["x".repeat(1 << 20), "\u00e9".repeat(600000), "x".repeat(1048576 - overhead)]) {
      await assert.rejects(conn.request(QUIET_NS, "receiver-0", { pad }), { name: "RangeError", message: /exceeds the limit of 1048575/ });
      assert.throws(() => conn.send(QUIET_NS, "receiver-0", { pad }), { name: "RangeError" });
    }
    assert.equal((await pending).tag, "in flight");
    // The longest line the program takes goes through, with the next id.
    assert.equal(conn.send(QUIET_NS, "receiver-0", { pad: "x".repeat(1048575 - overhead) }), 2);
    assert.equal(conn.send(QUIET_NS, "receiver-0", { pad: "\u00e9".repeat(400000) }), 3);
    await receiver.settled(conn);
    const quiet = receiver.frames(QUIET_NS).map((f) => f.payload.pad.length);
    assert.deepEqual(quiet, [1048575 - overhead, 400000]);
    assert.equal(conn.closed, false);
  });
});
