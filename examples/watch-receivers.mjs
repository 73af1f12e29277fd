#!/usr/bin/env node
// Prints the Google Cast receivers of the local network as they appear, change and go, until
// Ctrl-C; with --fcast, the FCast receivers.
//
//   node examples/watch-receivers.mjs [--fcast]
//
// Testing hook: CASTBRIDGE_BINARY and CASTBRIDGE_ARGS, as in cast-url.mjs.
import { watch } from "castbridge";

const options = { fcast: process.argv.includes("--fcast"), interval: 5000 };
if (process.env.CASTBRIDGE_BINARY) options.binary = process.env.CASTBRIDGE_BINARY;
if (process.env.CASTBRIDGE_ARGS) options.args = JSON.parse(process.env.CASTBRIDGE_ARGS);

const events = watch(options);
// Ends the browse that runs, if any; the loop below then ends.
process.on("SIGINT", () => events.close());
try {
  for await (const { kind, receiver } of events) {
    console.log(`${kind} ${receiver.displayName} (${receiver.id}) at ${receiver.address} port ${receiver.port}`);
  }
} catch (error) {
  console.error(`watch-receivers: ${error.message}`);
  process.exitCode = 1;
}
