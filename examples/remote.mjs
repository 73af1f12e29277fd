#!/usr/bin/env node
// Controls what another sender cast, without interrupting it: joins the Default Media Receiver
// that runs on the receiver (no launch), gives one command and prints the media state.
//
//   node examples/remote.mjs ADDRESS PORT status|play|pause|stop|quit
//
// quit stops the receiver's application for every sender. Exit status 1 when nothing runs.
// Testing hook: CASTBRIDGE_BINARY and CASTBRIDGE_ARGS, as in cast-url.mjs.
import { connect } from "castbridge";

const COMMANDS = {
  status: (media) => media.status(),
  play: (media) => media.play(),
  pause: (media) => media.pause(),
  stop: (media) => media.stop(),
  quit: async (media) => (await media.stopApp(), null),
};

function processOptions() {
  const options = {};
  if (process.env.CASTBRIDGE_BINARY) options.binary = process.env.CASTBRIDGE_BINARY;
  if (process.env.CASTBRIDGE_ARGS) options.args = JSON.parse(process.env.CASTBRIDGE_ARGS);
  return options;
}

async function main() {
  const [address, port, command] = process.argv.slice(2);
  if (!Object.hasOwn(COMMANDS, command ?? "")) {
    process.stderr.write(`usage: remote.mjs ADDRESS PORT ${Object.keys(COMMANDS).join("|")}\n`);
    return 2;
  }
  const conn = await connect(address, port, { timeout: 10_000, ...processOptions() });
  try {
    const media = await conn.joinMedia();
    const status = await COMMANDS[command](media);
    if (command === "quit") console.log("stopped");
    else console.log(status === null ? "nothing loaded" : status.playerState);
    return 0;
  } catch (error) {
    if (error.code !== "APP_NOT_RUNNING") throw error;
    console.error("remote: nothing is being cast");
    return 1;
  } finally {
    await conn.close();
  }
}

main().then(
  (status) => process.exit(status),
  (error) => {
    console.error(`remote: ${error.code ? `${error.code}: ` : ""}${error.message}`);
    process.exit(1);
  },
);
