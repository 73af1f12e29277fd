// How the package reports the program's start and end, with the real program where it can fail
// without a receiver and with small shell stand-ins for ends the real one does not produce.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, describe, test } from "node:test";

import { CastbridgeError, connect, discover, executablePath } from "../index.js";
import { castbridge, execFileAsync, shell, waitGone } from "./helpers.mjs";

function expectError(expected) {
  return (error) => {
    assert.ok(error instanceof CastbridgeError, `not a CastbridgeError: ${error}`);
    assert.equal(error.name, "CastbridgeError");
    assert.equal(error.code, expected.code);
    if (expected.message instanceof RegExp) assert.match(error.message, expected.message);
    else assert.equal(error.message, expected.message);
    return true;
  };
}

describe("connect rejects when the program ends before it connects", () => {
  const notExecutable = path.join(mkdtempSync(path.join(tmpdir(), "castbridge-node-")), "castbridge");
  writeFileSync(notExecutable, "#!/bin/sh\n", { mode: 0o644 });
  after(() => rmSync(path.dirname(notExecutable), { recursive: true }));
  const cases = [
    {
      name: "an address the program refuses",
      address: "localhost",
      options: { binary: castbridge },
      expected: { code: undefined, message: "invalid Cast address" },
    },
    {
      name: "a port the program refuses",
      address: "127.0.0.1",
      port: "0x1",
      options: { binary: castbridge },
      expected: { code: undefined, message: 'parsePort: parsing "0x1": invalid syntax' },
    },
    {
      name: "an error event with a code",
      options: shell(`echo '{"code":"CAST_AUDIO_ONLY","error":"Cast certificate is restricted to audio","event":"error"}'; exit 1`),
      expected: { code: "CAST_AUDIO_ONLY", message: "Cast certificate is restricted to audio" },
    },
    {
      name: "an exit without an error event, with standard error",
      options: shell("echo 'something broke' >&2; exit 3"),
      expected: { code: undefined, message: "castbridge exited with status 3: something broke" },
    },
    {
      name: "an exit without any output",
      options: shell("exit 1"),
      expected: { code: undefined, message: "castbridge exited with status 1" },
    },
    {
      name: "a clean exit before connecting",
      options: shell("exit 0"),
      expected: { code: undefined, message: "castbridge exited with status 0 before it connected" },
    },
    {
      name: "death by a signal",
      options: shell("kill -KILL $$"),
      expected: { code: undefined, message: "castbridge was ended by signal SIGKILL" },
    },
    {
      name: "a missing executable",
      options: { binary: "/nonexistent/castbridge" },
      expected: { code: undefined, message: /^cannot start the castbridge executable \/nonexistent\/castbridge: / },
    },
    {
      name: "a file that is not executable",
      options: { binary: notExecutable },
      expected: { code: undefined, message: /^cannot start the castbridge executable \/.*\/castbridge: .*EACCES/ },
    },
  ];
  for (const { name, address = "127.0.0.1", port = 8009, options, expected } of cases) {
    test(name, () => assert.rejects(connect(address, port, options), expectError(expected)));
  }
});

describe("connect with a stand-in program", () => {
  test("the program gets its own arguments after the given ones", async () => {
    const echo = shell(`echo "{\\"error\\":\\"$1 $2\\",\\"event\\":\\"error\\"}"; exit 1`);
    await assert.rejects(connect("::1", 8009, echo), expectError({ code: undefined, message: "::1 8009" }));
  });

  test("an error event after connecting ends the connection with its code", async () => {
    const conn = await connect("127.0.0.1", 8009, shell(
      `echo '{"address":"127.0.0.7","event":"connected"}'; read line; ` +
      `echo '{"code":"CAST_AUDIO_ONLY","error":"late failure","event":"error"}'; exit 1`));
    const closeEvent = new Promise((resolve) => conn.once("close", resolve));
    const pending = conn.request("urn:x-cast:com.example", "receiver-0", {});
    const error = await closeEvent;
    assert.deepEqual([error.code, error.message], ["CAST_AUDIO_ONLY", "late failure"]);
    await assert.rejects(pending, expectError({ code: "CAST_AUDIO_ONLY", message: "late failure" }));
    // close() after an unclean end resolves with that end, twice alike, and never rejects.
    for (let i = 0; i < 2; i++) {
      const end = await conn.close();
      assert.deepEqual([end.status, end.signal], [1, null]);
      assert.equal(end.error, error);
    }
  });

  test("the connected event resolves with the local address", async () => {
    const conn = await connect("127.0.0.1", 8009, shell(`echo '{"address":"127.0.0.7","event":"connected"}'; read line || exit 0`));
    assert.equal(conn.localAddress, "127.0.0.7");
    await conn.close();
  });
});

describe("connect gives up before the connection is up, leaving no process behind", () => {
  const scratch = mkdtempSync(path.join(tmpdir(), `castbridge-node-giveup-${process.pid}-`));
  after(() => rmSync(scratch, { recursive: true, force: true }));
  // A wrapper whose own child would keep the pipes open.
  const never = (pidFile) => shell(`sleep 30 & echo $! > ${pidFile}; wait`);
  const stopped = new Error("stopped by the host");
  const cases = [
    {
      name: "the timeout passes",
      options: { timeout: 200 },
      check: expectError({ code: "CONNECT_TIMEOUT", message: "castbridge did not connect within 200 ms" }),
    },
    {
      name: "the signal aborts",
      abortAfter: 200,
      check: (error) => error === stopped,
    },
    {
      name: "the signal aborts before the timeout",
      options: { timeout: 5000 },
      abortAfter: 200,
      check: (error) => error === stopped,
    },
  ];
  for (const [i, { name, options = {}, abortAfter, check }] of cases.entries()) {
    test(name, async () => {
      const pidFile = path.join(scratch, `case-${i}`);
      const controller = new AbortController();
      const started = Date.now();
      const connecting = connect("127.0.0.1", 8009, { ...options, ...never(pidFile), signal: controller.signal });
      if (abortAfter !== undefined) setTimeout(() => controller.abort(stopped), abortAfter);
      await assert.rejects(connecting, check);
      assert.ok(Date.now() - started < 5000, "connect waited for the program it had given up on");
      await waitGone(pidFile);
    });
  }

  test("a signal aborted already starts nothing", async () => {
    const pidFile = path.join(scratch, "aborted");
    await assert.rejects(connect("127.0.0.1", 8009, { ...never(pidFile), signal: AbortSignal.abort(stopped) }), (e) => e === stopped);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(existsSync(pidFile), false);
  });

  test("a signal aborted after connecting changes nothing", async () => {
    const controller = new AbortController();
    const conn = await connect("127.0.0.1", 8009, {
      ...shell(`echo '{"address":"127.0.0.1","event":"connected"}'; read line || exit 0`),
      signal: controller.signal,
      timeout: 5000,
    });
    controller.abort(stopped);
    assert.equal(conn.closed, false);
    assert.deepEqual(await conn.close(), { status: 0, signal: null, error: undefined });
  });
});

describe("discover", () => {
  const scratch = mkdtempSync(path.join(tmpdir(), `castbridge-node-discover-${process.pid}-`));
  after(() => rmSync(scratch, { recursive: true, force: true }));
  const forkedPid = path.join(scratch, "forked");
  const cases = [
    {
      name: "resolves with the array, whatever else is printed",
      options: shell(`echo 'not json'; echo '{}'; echo '[{"id":"a","name":"A","address":"10.0.0.1","port":8009}]'; echo '[]'`),
      receivers: [{ id: "a", name: "A", address: "10.0.0.1", port: 8009, displayName: "A" }],
    },
    {
      name: "drops entries without the four fields and decodes display names",
      options: shell(`printf '%s\\n' '[1,null,{"id":"b"},{"id":"c","name":"C","address":"10.0.0.3","port":"8009"},` +
        `{"id":"d","name":"K\\\\195\\\\188che","address":"10.0.0.4","port":8009},` +
        `{"id":"e","name":"\\\\255x\\\\ y","address":"10.0.0.5","port":8009}]'`),
      receivers: [
        { id: "d", name: "K\\195\\188che", address: "10.0.0.4", port: 8009, displayName: "K\u00fcche" },
        { id: "e", name: "\\255x\\ y", address: "10.0.0.5", port: 8009, displayName: "\ufffdx y" },
      ],
    },
    {
      name: "asks for FCast receivers with discover-fcast",
      options: { fcast: true, ...shell(`[ "$1" = discover-fcast ] && echo '[]'`) },
      receivers: [],
    },
    {
      name: "asks for Google Cast receivers with discover",
      options: shell(`[ "$1" = discover ] && [ $# = 1 ] && echo '[]'`),
      receivers: [],
    },
    {
      name: "rejects with the error event",
      options: shell(`echo '{"error":"listen udp4 224.0.0.0:5353: bind: Address already in use","event":"error"}' ; exit 1`),
      expected: { code: undefined, message: "listen udp4 224.0.0.0:5353: bind: Address already in use" },
    },
    {
      name: "rejects a clean exit without a list",
      options: shell("exit 0"),
      expected: { code: undefined, message: "castbridge ended without a list of receivers" },
    },
    {
      name: "rejects an unclean exit after the list",
      options: shell("echo '[]'; exit 1"),
      expected: { code: undefined, message: "castbridge exited with status 1" },
    },
    {
      name: "rejects an error event after the list",
      options: shell(`echo '[]'; echo '{"error":"late","event":"error"}'`),
      expected: { code: undefined, message: "late" },
    },
    {
      name: "rejects a death by a signal",
      options: shell("kill -KILL $$"),
      expected: { code: undefined, message: "castbridge was ended by signal SIGKILL" },
    },
    {
      name: "rejects an exit without an error event",
      options: shell("echo 'no memory' >&2; exit 2"),
      expected: { code: undefined, message: "castbridge exited with status 2: no memory" },
    },
    {
      name: "gives up on a program that never finishes",
      options: { timeout: 200, ...shell("exec sleep 30") },
      expected: { code: undefined, message: "castbridge discover did not finish within 200 ms" },
    },
    {
      // The wrapper's own child keeps the output pipe open: the whole group has to end.
      name: "gives up on a wrapper that forks",
      options: { timeout: 300, ...shell(`sleep 30 & echo $! > ${forkedPid}; sleep 30; wait`) },
      expected: { code: undefined, message: "castbridge discover did not finish within 300 ms" },
      leftPid: forkedPid,
    },
    {
      // The wrapper is gone already; what it left holds the output pipe open.
      name: "gives up on a wrapper that exited and left a child",
      options: { timeout: 300, ...shell(`sleep 30 & echo $! > ${forkedPid}-exited; exit 0`) },
      expected: { code: undefined, message: "castbridge discover did not finish within 300 ms" },
      leftPid: `${forkedPid}-exited`,
    },
  ];
  for (const { name, options, receivers, expected, leftPid } of cases) {
    test(name, async () => {
      const started = Date.now();
      if (expected === undefined) assert.deepEqual(await discover(options), receivers);
      else await assert.rejects(discover(options), expectError(expected));
      assert.ok(Date.now() - started < 5000, "discover waited for a process it had given up on");
      if (leftPid !== undefined) await waitGone(leftPid);
    });
  }
});

test("options are checked before anything starts", async () => {
  const cases = [
    [() => connect(undefined, 8009, { binary: castbridge }), /address/],
    [() => connect("127.0.0.1", null, { binary: castbridge }), /port/],
    [() => connect("127.0.0.1", 8009, { binary: castbridge, args: "--x" }), /args/],
    [() => discover({ binary: 7 }), /binary/],
  ];
  for (const [call, message] of cases) await assert.rejects(call(), { name: "TypeError", message });
});

test("without a platform package, the error names the package to install", async () => {
  // In the source tree no platform package is installed.
  assert.throws(executablePath, expectError({ code: undefined, message: /castbridge-linux-(x64|arm64) is not installed/ }));
  await assert.rejects(connect("127.0.0.1", 8009), expectError({ code: undefined, message: /castbridge-linux-/ }));
  await assert.rejects(discover(), expectError({ code: undefined, message: /castbridge-linux-/ }));
});

describe("faults that must stay mended", () => {
  // A stand-in that connects, then for each line it reads prints the reply with that line's id.
  const echoing = shell(
    `echo '{"address":"127.0.0.1","event":"connected"}'; ` +
    `while read -r line; do id=\${line#*\\"id\\":}; id=\${id%%,*}; ` +
    `echo "{\\"event\\":\\"message\\",\\"namespace\\":\\"urn:x-cast:com.example\\",\\"payload\\":{\\"requestId\\":$id}}"; done`);

  test("a throwing message listener loses no line: every reply of a chunk resolves", async () => {
    const script = `
      import { connect } from ${JSON.stringify(new URL("../index.js", import.meta.url).href)};
      const thrown = [];
      process.on("uncaughtException", (e) => thrown.push(e.message));
      const conn = await connect("127.0.0.1", 8009, ${JSON.stringify(echoing)});
      conn.on("message", () => { throw new Error("listener"); });
      const replies = await Promise.all(Array.from({ length: 20 }, () =>
        conn.request("urn:x-cast:com.example", "receiver-0", {}, { timeout: 5000 }).then(() => "ok", (e) => e.code)));
      await conn.close();
      process.stdout.write(JSON.stringify({ replies, thrown: thrown.length > 0 }));
    `;
    const { stdout } = await execFileAsync(process.execPath, ["--input-type=module", "-e", script]);
    const { replies, thrown } = JSON.parse(stdout);
    assert.deepEqual(replies, Array(20).fill("ok"));
    assert.equal(thrown, true, "the listener's error still reaches the host");
  });

  test("payloads that do not serialize to the JSON object they look like are refused", async () => {
    const conn = await connect("127.0.0.1", 8009, echoing);
    const cases = [new Date(0), new Map([["a", 1]]), { m: new Map() }, { s: new Set([1]) }, { n: NaN }, { n: [Infinity] },
      { toJSON: () => [1] }, Object.assign(Object.create(null), { toJSON: () => "x" })];
    for (const [i, payload] of cases.entries()) {
      assert.throws(() => conn.send("urn:x-cast:com.example", "receiver-0", payload), (e) => e instanceof TypeError || e instanceof RangeError, `case ${i}`);
    }
    assert.equal(conn.send("urn:x-cast:com.example", "receiver-0", { when: new Date(0) }), 1);
    await conn.close();
  });
});

test("the declarations map each event to its listener, with no catch-all overload", () => {
  const text = readFileSync(new URL("../index.d.ts", import.meta.url), "utf8");
  assert.doesNotMatch(text, /on\(event: string/);
  assert.doesNotMatch(text, /\(\.\.\.args: any\[\]\)/);
  for (const name of ["message", "close", "receiverStatus", "status", "ended"]) assert.match(text, new RegExp(`^  ${name}: \\(`, "m"));
});
