// discover() against the real program in a network namespace, with the project's crafted mDNS
// responder on the other end of a veth pair. The program's multicast never leaves the namespaces.
import assert from "node:assert/strict";
import { test } from "node:test";

import { CastbridgeError, discover } from "../index.js";
import { castbridge, haveRoot, makeNamespaces, scratchDir, startResponder } from "./helpers.mjs";

const skip = haveRoot() ? false : "needs root to create network namespaces";

test("discover lists the receivers the responder announces", { skip }, async (t) => {
  const dir = scratchDir(t);
  const cases = [
    {
      scenario: "complete",
      options: {},
      expected: [{ id: "abc", name: "TV", address: "10.77.0.2", port: 8009, displayName: "TV" }],
    },
    {
      // The scenario also announces a Google Cast receiver, which an FCast browse must not list.
      scenario: "fcast",
      options: { fcast: true },
      expected: [{ id: "Living Room", name: "Living Room", address: "10.77.0.2", port: 46899, displayName: "Living Room" }],
    },
  ];
  // One pair of namespaces per case, so that the 3 s browses run side by side.
  await Promise.all(
    cases.map(async ({ scenario, options, expected }) => {
      const { program, responder } = await makeNamespaces(t);
      await startResponder(t, responder, scenario, dir);
      const inProgram = { binary: "ip", args: ["netns", "exec", program, castbridge] };
      assert.deepEqual(await discover({ ...inProgram, ...options }), expected, scenario);
    }),
  );
});

test("discover rejects with the program's error when no interface can browse", { skip }, async (t) => {
  const { program } = await makeNamespaces(t, { veth: false });
  await assert.rejects(discover({ binary: "ip", args: ["netns", "exec", program, castbridge] }), (error) => {
    assert.ok(error instanceof CastbridgeError);
    assert.equal(error.code, undefined);
    assert.match(error.message, /^udp4: failed to join any of these interfaces: \[\]/);
    return true;
  });
});
