// watch() over stand-ins for the program that answer differently on each browse, counted in a
// file, and stand-ins that never finish, to see that stopping leaves no process behind.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { CastbridgeError, watch } from "../index.js";
import { scratchDir, shell, waitGone } from "./helpers.mjs";

const entry = (id, address) => ({ id, name: id.toUpperCase(), address, port: 8009 });
const receiver = (id, address) => ({ ...entry(id, address), displayName: id.toUpperCase() });

// Browse n prints browses[n]; every later browse runs `after`.
function browsing(counter, browses, after = "exec sleep 30") {
  const cases = browses.map((list, i) => `${i}) echo '${JSON.stringify(list)}';;`).join(" ");
  return shell(`n=$(cat ${counter} 2>/dev/null || echo 0); echo $((n+1)) > ${counter}; case $n in ${cases} *) ${after};; esac`);
}

const browseCount = (counter) => (existsSync(counter) ? Number(readFileSync(counter, "utf8")) : 0);

test("watch reports added, changed and removed after two browses without it", async (t) => {
  const counter = path.join(scratchDir(t), "n");
  const a = entry("a", "10.0.0.1");
  const a2 = entry("a", "10.0.0.9");
  const b = entry("b", "10.0.0.2");
  // The repeated entry and the malformed one change nothing.
  const browses = [[a, b, a, { id: "c" }], [a2], [a2], [], []];
  const expected = [
    { kind: "added", receiver: receiver("a", "10.0.0.1") },
    { kind: "added", receiver: receiver("b", "10.0.0.2") },
    { kind: "changed", receiver: receiver("a", "10.0.0.9") },
    { kind: "removed", receiver: receiver("b", "10.0.0.2") },
    { kind: "removed", receiver: receiver("a", "10.0.0.9") },
  ];
  const seen = [];
  const events = watch(browsing(counter, browses));
  for await (const event of events) {
    seen.push(event);
    if (seen.length === expected.length) break;
  }
  assert.deepEqual(seen, expected);
  // Leaving the loop started no further browse, and the watch stays ended.
  assert.equal(browseCount(counter), browses.length);
  assert.deepEqual(await events.next(), { done: true, value: undefined });
  assert.equal(browseCount(counter), browses.length);
});

test("leaving the loop with events still queued ends the watch", async (t) => {
  const counter = path.join(scratchDir(t), "n");
  const events = watch(browsing(counter, [[entry("a", "10.0.0.1"), entry("b", "10.0.0.2")]]));
  for await (const event of events) {
    assert.equal(event.receiver.id, "a");
    break;
  }
  assert.deepEqual(await events.next(), { done: true, value: undefined });
  assert.equal(browseCount(counter), 1);
});

test("close() ends the browse that runs, and the watch", async (t) => {
  const dir = scratchDir(t);
  const counter = path.join(dir, "n");
  const pidFile = path.join(dir, "pid");
  // The second browse never finishes, and its wrapper's own child would keep the pipe open.
  const events = watch(browsing(counter, [[entry("a", "10.0.0.1")]], `sleep 30 & echo $! > ${pidFile}; wait`));
  assert.equal((await events.next()).value.kind, "added");
  const waiting = events.next();
  await waitForFile(pidFile);
  const started = Date.now();
  events.close();
  assert.deepEqual(await waiting, { done: true, value: undefined });
  assert.ok(Date.now() - started < 5000, "close() waited for the browse");
  await waitGone(pidFile);
  assert.deepEqual(await events.next(), { done: true, value: undefined });
  assert.equal(browseCount(counter), 2);
});

test("close() during the interval between browses ends the watch without another browse", async (t) => {
  const counter = path.join(scratchDir(t), "n");
  const events = watch({ ...browsing(counter, [[entry("a", "10.0.0.1")]]), interval: 60_000 });
  assert.equal((await events.next()).value.kind, "added");
  const waiting = events.next();
  setTimeout(() => events.close(), 100);
  assert.deepEqual(await waiting, { done: true, value: undefined });
  assert.equal(browseCount(counter), 1);
});

test("a browse that fails rejects next() with the program's error", async () => {
  const events = watch(shell(`echo '{"error":"no interface can browse","event":"error"}'; exit 1`));
  await assert.rejects(events.next(), (error) => error instanceof CastbridgeError && error.message === "no interface can browse");
  events.close();
});

test("watch checks its options before anything starts", () => {
  const cases = [
    [{ interval: -1 }, RangeError],
    [{ interval: Infinity }, RangeError],
    [{ interval: "1" }, RangeError],
    [{ timeout: 0 }, RangeError],
    [{ fcast: "yes" }, TypeError],
    [{ binary: 7 }, TypeError],
  ];
  for (const [options, kind] of cases) assert.throws(() => watch({ binary: "/bin/false", ...options }), kind, JSON.stringify(options));
});

async function waitForFile(file) {
  const deadline = Date.now() + 10_000;
  while (!existsSync(file) || readFileSync(file, "utf8").trim() === "") {
    assert.ok(Date.now() < deadline, `${file} never appeared`);
    await new Promise((r) => setTimeout(r, 10));
  }
}
