// The shared table of exchanges (hosts/exchanges/exchanges.json), each case played against
// standin.py in place of the program. Both Python front ends run the same table.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import { CastbridgeError, connect } from "../index.js";
import { projectDir } from "./helpers.mjs";

const dir = path.join(projectDir, "hosts", "exchanges");
const tablePath = path.join(dir, "exchanges.json");
const table = JSON.parse(readFileSync(tablePath, "utf8"));
// Long enough for a loaded machine; reaching it means the case has failed anyway.
const PATIENCE = 10_000;

// The table's markers, as values.
function expand(value) {
  if (Array.isArray(value)) return value.map(expand);
  if (value === null || typeof value !== "object") return value;
  const keys = Object.keys(value);
  if (keys.length === 1 && keys[0] === "$repeat") return value.$repeat[0].repeat(value.$repeat[1]);
  if (keys.length === 1 && keys[0] === "$number") return Number(value.$number);
  return Object.fromEntries(keys.map((k) => [k, expand(value[k])]));
}

// Runs one call; a synchronous throw counts as a rejection.
function invoke(conn, media, step) {
  const args = expand(step.args ?? []);
  if (step.options !== undefined) args.push(expand(step.options));
  const [target, name] = step.call.startsWith("media.") ? [media.value, step.call.slice(6)] : [conn, step.call];
  if (target === undefined) throw new Error(`${step.call} before a media controller`);
  try {
    return Promise.resolve(target[name](...args));
  } catch (error) {
    return Promise.reject(error);
  }
}

function checkOutcome(step, outcome, media, label) {
  if (step.error !== undefined) {
    assert.equal(outcome.ok, false, `${label}: resolved with ${JSON.stringify(outcome.value)}`);
    const error = outcome.error;
    if (step.error === "argument") {
      assert.ok(error instanceof TypeError || error instanceof RangeError, `${label}: ${error}`);
      return;
    }
    assert.ok(error instanceof CastbridgeError, `${label}: ${error?.stack ?? error}`);
    assert.equal(error.code ?? null, step.error.code, `${label}: ${error.message}`);
    if (step.error.message !== undefined) assert.equal(error.message, step.error.message, label);
    return;
  }
  assert.equal(outcome.ok, true, `${label}: ${outcome.error?.stack ?? outcome.error}`);
  const value = outcome.value;
  if (value !== null && typeof value === "object" && typeof value.transportId === "string" && "application" in value) {
    media.value = value;
    if (step.returns !== undefined) {
      assert.deepEqual({ transportId: value.transportId, ...(step.returns.sessionId !== undefined ? { sessionId: value.sessionId } : {}) }, step.returns, label);
    }
    return;
  }
  if ("returns" in step) assert.deepEqual(value, step.returns, label);
}

const settle = (promise) => promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));

async function until(events, kind, count) {
  const deadline = Date.now() + PATIENCE;
  while (events.filter((e) => e[0] === kind).length < count) {
    if (Date.now() > deadline) assert.fail(`fewer than ${count} ${kind} events: ${JSON.stringify(events)}`);
    await new Promise((r) => setTimeout(r, 5));
  }
}

describe("the shared table of exchanges", () => {
  for (const c of table.cases) {
    test(c.name, async (t) => {
      const conn = await connect("127.0.0.1", 8009, { binary: "python3", args: [path.join(dir, "standin.py"), tablePath, c.name] });
      const events = [];
      conn.on("receiverStatus", (status) => events.push(["receiverStatus", status]));
      if (c.subscribe !== undefined) conn.subscribe(c.subscribe, ({ namespace, payload }) => events.push(["message", namespace, payload]));
      const media = { value: undefined };
      const watched = new Set();
      const watchMedia = () => {
        const m = media.value;
        if (m === undefined || watched.has(m)) return;
        watched.add(m);
        m.on("status", (status) => events.push(["status", status]));
        m.on("ended", () => events.push(["ended"]));
      };
      const started = new Map();
      // A failed step must not leave the stand-in waiting for input, and the test run with it.
      t.after(() => conn.close());
      for (const [i, step] of c.steps.entries()) {
        const label = `step ${i + 1} ${JSON.stringify(step).slice(0, 120)}`;
        if (step.call !== undefined) {
          const outcome = settle(invoke(conn, media, step));
          if (step.as !== undefined) started.set(step.as, { step, outcome });
          else {
            checkOutcome(step, await outcome, media, label);
            watchMedia();
          }
        } else if (step.await !== undefined) {
          const { outcome } = started.get(step.await);
          checkOutcome(step, await outcome, media, label);
          watchMedia();
        } else if (step.until !== undefined) {
          await until(events, step.until, step.count ?? 1);
        }
      }
      const end = await conn.close();
      const got = end.error === undefined ? null : { code: end.error.code ?? null, message: end.error.message };
      assert.deepEqual(got, c.end ?? null, "the end");
      assert.deepEqual(events, c.events ?? [], "the events");
    });
  }
});
