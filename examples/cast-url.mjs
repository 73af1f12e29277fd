#!/usr/bin/env node
// Casts one URL to a Google Cast receiver and prints its status changes until the media ends or
// Ctrl-C, which stops the media and ends the connection:
//
//   node examples/cast-url.mjs ADDRESS PORT URL [CONTENT_TYPE]
//
// CONTENT_TYPE defaults to one guessed from the URL's extension, else video/mp4.
// Testing hook: CASTBRIDGE_BINARY (a path) and CASTBRIDGE_ARGS (a JSON array of strings) become
// the binary and args options, so a test can run the example through castbridge-testroots.
import { connect } from "castbridge";

const TYPES = {
  ".mp4": "video/mp4",
  ".m4v": "video/mp4",
  ".webm": "video/webm",
  ".mkv": "video/x-matroska",
  ".m3u8": "application/x-mpegURL",
  ".mpd": "application/dash+xml",
  ".mp3": "audio/mpeg",
  ".m4a": "audio/mp4",
  ".ogg": "audio/ogg",
  ".flac": "audio/flac",
  ".jpg": "image/jpeg",
  ".png": "image/png",
};

function guessType(url) {
  let pathname = url;
  try {
    pathname = new URL(url).pathname;
  } catch {}
  const dot = pathname.lastIndexOf(".");
  return (dot >= 0 && TYPES[pathname.slice(dot).toLowerCase()]) || "video/mp4";
}

function processOptions() {
  const options = {};
  if (process.env.CASTBRIDGE_BINARY) options.binary = process.env.CASTBRIDGE_BINARY;
  if (process.env.CASTBRIDGE_ARGS) options.args = JSON.parse(process.env.CASTBRIDGE_ARGS);
  return options;
}

function describe(status) {
  if (status === null) return "no media";
  const position = typeof status.currentTime === "number" ? ` at ${status.currentTime.toFixed(1)} s` : "";
  const reason = status.idleReason ? ` (${status.idleReason})` : "";
  return `${status.playerState}${reason}${position}`;
}

async function main() {
  const [address, port, url, contentType = url && guessType(url)] = process.argv.slice(2);
  if (url === undefined) {
    process.stderr.write("usage: cast-url.mjs ADDRESS PORT URL [CONTENT_TYPE]\n");
    return 2;
  }
  // Until the media plays, Ctrl-C just ends the program; castbridge ends when its standard
  // input closes with it.
  let interrupt = () => process.exit(130);
  process.on("SIGINT", () => interrupt());
  const conn = await connect(address, port, processOptions());
  console.log(`connected from ${conn.localAddress}`);
  const media = await conn.launchMedia();

  // Every media status is an event: the reply to LOAD as well as the receiver's broadcasts.
  let settle;
  const over = new Promise((resolve) => (settle = resolve));
  let last = "";
  media.on("status", (status) => {
    const text = describe(status);
    if (text !== last) console.log(`status: ${text}`);
    last = text;
    if (status?.playerState === "IDLE" && status.idleReason) settle("idle");
  });
  media.on("ended", () => settle("ended"));
  conn.on("close", (error) => settle(error ?? new Error("by the receiver")));

  await media.load({ url, contentType });
  console.log("casting; Ctrl-C stops");
  interrupt = () => settle("interrupted");
  const why = await over;
  if (why instanceof Error) {
    console.error(`connection ended: ${why.message}`);
    return 1;
  }
  if (why === "ended") console.log("the receiver's application stopped");
  if (why === "interrupted") await media.stop();
  const { error } = await conn.close();
  if (error !== undefined) throw error;
  return 0;
}

main().then(
  (status) => process.exit(status),
  (error) => {
    console.error(`cast-url: ${error.code ? `${error.code}: ` : ""}${error.message}`);
    process.exit(1);
  },
);
