// castbridge for Node.js: discovers media receivers and drives one Google Cast receiver through
// the castbridge executable, speaking only its standard input and output.
import { spawn } from "node:child_process";
import { EventEmitter } from "node:events";
import { accessSync, constants as fsConstants } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const require = createRequire(import.meta.url);

export const namespaces = Object.freeze({
  connection: "urn:x-cast:com.google.cast.tp.connection",
  heartbeat: "urn:x-cast:com.google.cast.tp.heartbeat",
  receiver: "urn:x-cast:com.google.cast.receiver",
  media: "urn:x-cast:com.google.cast.media",
});

export const DEFAULT_MEDIA_RECEIVER = "CC1AD845";

const RECEIVER = "receiver-0";
const DEFAULT_REQUEST_TIMEOUT = 10_000;
const DEFAULT_DISCOVERY_TIMEOUT = 10_000;
// After standard input ends the program closes TLS within its own write deadline; this is the
// backstop for a process that never exits.
const CLOSE_KILL_AFTER = 15_000;
const STDERR_LIMIT = 64 * 1024;
const REJECTED_REPLY_TYPES = new Set([
  "INVALID_REQUEST",
  "LAUNCH_ERROR",
  "LOAD_FAILED",
  "LOAD_CANCELLED",
  "INVALID_PLAYER_STATE",
]);

const PLATFORM_PACKAGES = {
  "linux-x64": "castbridge-linux-x64",
  "linux-arm64": "castbridge-linux-arm64",
};

export class CastbridgeError extends Error {
  constructor(message, { code, reply, cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = "CastbridgeError";
    this.code = code;
    if (reply !== undefined) this.reply = reply;
  }
}

// The executable of the platform package that fits this machine.
export function executablePath() {
  const platform = `${process.platform}-${process.arch}`;
  const name = PLATFORM_PACKAGES[platform];
  if (name === undefined) {
    throw new CastbridgeError(
      `castbridge has no executable for ${platform} (packages exist for ` +
        `${Object.keys(PLATFORM_PACKAGES).join(", ")}); pass the binary option`,
    );
  }
  let manifest;
  try {
    manifest = require.resolve(`${name}/package.json`);
  } catch {
    throw new CastbridgeError(
      `the platform package ${name} is not installed; install it next to castbridge ` +
        `(npm includes it as an optional dependency unless optional dependencies are omitted), ` +
        `or pass the binary option`,
    );
  }
  let file = path.join(path.dirname(manifest), "bin", "castbridge");
  // In an Electron app the package sits in the asar archive, from which nothing can be
  // executed; the packager's asarUnpack puts the real file beside it.
  const asar = `${path.sep}app.asar${path.sep}`;
  if (file.includes(asar)) file = file.replace(asar, `${path.sep}app.asar.unpacked${path.sep}`);
  try {
    accessSync(file, fsConstants.X_OK);
  } catch {
    throw new CastbridgeError(`the platform package ${name} has no executable at ${file}`);
  }
  return file;
}

function commandLine(options, own) {
  const { binary, args = [] } = options;
  if (binary !== undefined && typeof binary !== "string") {
    throw new TypeError("binary must be a path");
  }
  if (!Array.isArray(args) || !args.every((a) => typeof a === "string")) {
    throw new TypeError("args must be an array of strings");
  }
  return { file: binary ?? executablePath(), argv: [...args, ...own] };
}

// Splits a text stream into lines; the program ends every line with a line feed.
function onLines(stream, handle) {
  let partial = "";
  stream.setEncoding("utf8");
  stream.on("data", (chunk) => {
    let start = 0;
    let end = chunk.indexOf("\n");
    while (end >= 0) {
      const line = partial + chunk.slice(start, end);
      partial = "";
      handle(line);
      start = end + 1;
      end = chunk.indexOf("\n", start);
    }
    partial += chunk.slice(start);
  });
}

function parseLine(line) {
  try {
    return JSON.parse(line);
  } catch {
    return undefined;
  }
}

function collectStderr(stream) {
  const text = { value: "" };
  stream.setEncoding("utf8");
  stream.on("data", (chunk) => {
    if (text.value.length < STDERR_LIMIT) text.value += chunk.slice(0, STDERR_LIMIT - text.value.length);
  });
  return text;
}

function errorFromEvent(event) {
  return new CastbridgeError(String(event.error ?? "castbridge failed"), {
    code: typeof event.code === "string" ? event.code : undefined,
  });
}

function exitError(status, signal, stderr) {
  let message = signal
    ? `castbridge was ended by signal ${signal}`
    : `castbridge exited with status ${status}`;
  const detail = stderr.trim();
  if (detail !== "") message += `: ${detail}`;
  return new CastbridgeError(message);
}

function startError(file, error) {
  return new CastbridgeError(`cannot start the castbridge executable ${file}: ${error.message}`, {
    cause: error,
  });
}

// Runs the program and reports its end once: the error event it printed, else how it exited.
function run(file, argv, stdin, onEvent, onEnd) {
  // Its own process group: a Ctrl-C in the host's terminal is for the host to handle, which may
  // still want to stop the media before it closes the relay.
  const child = spawn(file, argv, { stdio: [stdin, "pipe", "pipe"], detached: true });
  let finalEvent;
  let ended = false;
  const end = (error) => {
    if (ended) return;
    ended = true;
    onEnd(error, finalEvent);
  };
  child.on("error", (error) => {
    // Errors after a successful start (a failed kill) change nothing about the end.
    if (child.pid === undefined) end(startError(file, error));
  });
  const stderr = collectStderr(child.stderr);
  onLines(child.stdout, (line) => {
    const event = parseLine(line);
    if (event === undefined) return;
    if (event !== null && !Array.isArray(event) && event.event === "error") {
      finalEvent = event;
      return;
    }
    onEvent(event);
  });
  child.on("close", (status, signal) => {
    if (finalEvent !== undefined) end(errorFromEvent(finalEvent));
    else if (status === 0) end(undefined);
    else end(exitError(status, signal, stderr.value));
  });
  return child;
}

export function discover(options = {}) {
  return new Promise((resolve, reject) => {
    const { fcast = false, timeout = DEFAULT_DISCOVERY_TIMEOUT } = options;
    const { file, argv } = commandLine(options, [fcast ? "discover-fcast" : "discover"]);
    let receivers;
    let settled = false;
    const settle = (error) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (error !== undefined) reject(error);
      else resolve(receivers);
    };
    const child = run(
      file,
      argv,
      "ignore",
      (event) => {
        if (Array.isArray(event) && receivers === undefined) receivers = event;
      },
      (error) => {
        if (error === undefined && receivers === undefined) {
          error = new CastbridgeError("castbridge ended without a list of receivers");
        }
        settle(error);
      },
    );
    // Rejects at once: a process that ignores the kill must not hold the caller.
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      settle(new CastbridgeError(`castbridge discover did not finish within ${timeout} ms`));
    }, timeout);
  });
}

export function connect(address, port, options = {}) {
  return new Promise((resolve, reject) => {
    if (typeof address !== "string") throw new TypeError("address must be a string");
    if (typeof port !== "number" && typeof port !== "string") {
      throw new TypeError("port must be a number or a string");
    }
    const { file, argv } = commandLine(options, [address, String(port)]);
    new Connection(CONSTRUCT, file, argv, resolve, reject);
  });
}

const CONSTRUCT = Symbol("construct");

function checkCommand(namespace, destination, payload) {
  if (typeof namespace !== "string") throw new TypeError("namespace must be a string");
  if (typeof destination !== "string") throw new TypeError("destination must be a string");
  if (payload === null || typeof payload !== "object" || Array.isArray(payload)) {
    throw new TypeError("payload must be a JSON object");
  }
}

function closedError(endError) {
  if (endError === undefined) return new CastbridgeError("connection closed", { code: "CONNECTION_CLOSED" });
  return new CastbridgeError(endError.message, {
    code: endError.code ?? "CONNECTION_CLOSED",
    cause: endError,
  });
}

export class Connection extends EventEmitter {
  #child;
  #nextId = 1;
  #pending = new Map();
  #virtual = new Set();
  #mediaSessionId;
  #open = false;
  #ended = false;
  #endError;
  #finished;
  #closing = false;

  constructor(token, file, argv, resolve, reject) {
    if (token !== CONSTRUCT) throw new TypeError("use connect() to open a Connection");
    super();
    this.localAddress = undefined;
    let finish;
    this.#finished = new Promise((r) => (finish = r));
    this.#child = run(
      file,
      argv,
      "pipe",
      (event) => this.#onEvent(event, resolve),
      (error) => {
        this.#ended = true;
        this.#endError = error;
        finish(error);
        if (!this.#open) {
          reject(error ?? new CastbridgeError("castbridge ended before it connected"));
          return;
        }
        for (const [id, pending] of this.#pending) {
          this.#pending.delete(id);
          clearTimeout(pending.timer);
          pending.reject(closedError(error));
        }
        this.emit("close", error);
      },
    );
    // A write after the program has gone fails with EPIPE; the end is reported by the exit.
    this.#child.stdin.on("error", () => {});
  }

  // The mediaSessionId of the last MEDIA_STATUS seen on this connection.
  get mediaSessionId() {
    return this.#mediaSessionId;
  }

  get closed() {
    return this.#ended;
  }

  #onEvent(event, resolveConnect) {
    if (event === null || typeof event !== "object") return;
    if (event.event === "connected" && !this.#open) {
      this.#open = true;
      this.localAddress = event.address;
      resolveConnect(this);
      return;
    }
    if (event.event !== "message") return;
    const { namespace, payload } = event;
    // Any JSON value is a message; only objects can be replies.
    const isObject = payload !== null && typeof payload === "object" && !Array.isArray(payload);
    if (isObject && namespace === namespaces.media && payload.type === "MEDIA_STATUS") {
      const id = Array.isArray(payload.status) ? payload.status[0]?.mediaSessionId : undefined;
      if (id !== undefined && id !== null) this.#mediaSessionId = id;
    }
    const requestId = isObject ? payload.requestId : undefined;
    const pending = requestId !== 0 ? this.#pending.get(requestId) : undefined;
    if (pending !== undefined) {
      this.#pending.delete(requestId);
      clearTimeout(pending.timer);
      if (REJECTED_REPLY_TYPES.has(payload.type)) {
        const reason = payload.reason;
        const message = reason === undefined ? payload.type : `${payload.type}: ${reason}`;
        pending.reject(new CastbridgeError(message, { code: payload.type, reply: payload }));
      } else {
        pending.resolve(payload);
      }
    }
    this.emit("message", { namespace, payload });
  }

  #write(namespace, destination, payload) {
    checkCommand(namespace, destination, payload);
    if (this.#ended || this.#closing) throw closedError(this.#endError);
    const id = this.#nextId++;
    this.#child.stdin.write(`${JSON.stringify({ id, namespace, destination, payload })}\n`);
    return id;
  }

  send(namespace, destination, payload) {
    this.#write(namespace, destination, payload);
  }

  request(namespace, destination, payload, { timeout = DEFAULT_REQUEST_TIMEOUT } = {}) {
    return new Promise((resolve, reject) => {
      const id = this.#write(namespace, destination, payload);
      let timer;
      if (timeout > 0 && Number.isFinite(timeout)) {
        timer = setTimeout(() => {
          this.#pending.delete(id);
          reject(
            new CastbridgeError(`no reply to request ${id} within ${timeout} ms`, {
              code: "REQUEST_TIMEOUT",
            }),
          );
        }, timeout);
      }
      this.#pending.set(id, { resolve, reject, timer });
    });
  }

  // Opens the virtual connection to a destination once per connection.
  #openVirtual(destination) {
    if (this.#virtual.has(destination)) return;
    this.send(namespaces.connection, destination, { type: "CONNECT" });
    this.#virtual.add(destination);
  }

  async #receiverRequest(payload, options) {
    this.#openVirtual(RECEIVER);
    return this.request(namespaces.receiver, RECEIVER, payload, options);
  }

  async receiverStatus(options) {
    return (await this.#receiverRequest({ type: "GET_STATUS" }, options)).status;
  }

  async setVolume(level, options) {
    if (typeof level !== "number") throw new TypeError("volume level must be a number");
    if (!(level >= 0 && level <= 1)) throw new RangeError("volume level must be from 0 to 1");
    return (await this.#receiverRequest({ type: "SET_VOLUME", volume: { level } }, options)).status;
  }

  async launchMedia({ appId = DEFAULT_MEDIA_RECEIVER, timeout } = {}) {
    const reply = await this.#receiverRequest({ type: "LAUNCH", appId }, { timeout });
    const apps = reply.status?.applications;
    const app = Array.isArray(apps) ? apps.find((a) => a?.appId === appId) : undefined;
    if (app === undefined || typeof app.transportId !== "string") {
      throw new CastbridgeError(`the receiver reported no running application ${appId}`, {
        reply,
      });
    }
    this.#openVirtual(app.transportId);
    return new MediaController(CONSTRUCT, this, app);
  }

  close() {
    if (!this.#closing && !this.#ended) {
      this.#closing = true;
      this.#child.stdin.end();
      const child = this.#child;
      setTimeout(() => {
        if (!this.#ended) child.kill("SIGKILL");
      }, CLOSE_KILL_AFTER).unref();
    }
    return this.#finished.then((error) => {
      if (error !== undefined) throw error;
    });
  }
}

export class MediaController {
  #connection;

  constructor(token, connection, application) {
    if (token !== CONSTRUCT) throw new TypeError("use Connection.launchMedia() for a MediaController");
    this.#connection = connection;
    this.application = application;
    this.transportId = application.transportId;
    this.sessionId = application.sessionId;
  }

  get mediaSessionId() {
    return this.#connection.mediaSessionId;
  }

  async #command(payload, options) {
    const reply = await this.#connection.request(namespaces.media, this.transportId, payload, options);
    return Array.isArray(reply.status) && reply.status.length > 0 ? reply.status[0] : null;
  }

  #session(type, extra, options) {
    const mediaSessionId = this.#connection.mediaSessionId;
    if (mediaSessionId === undefined) {
      throw new CastbridgeError(`${type} needs a media session: load media first`);
    }
    return this.#command({ type, mediaSessionId, ...extra }, options);
  }

  async load(
    { url, contentId = url, contentType, streamType = "BUFFERED", autoplay = true, currentTime = 0, metadata } = {},
    options,
  ) {
    if (typeof contentId !== "string" || contentId === "") throw new TypeError("load needs a url");
    if (typeof contentType !== "string") throw new TypeError("load needs a contentType");
    const media = { contentId, contentType, streamType };
    if (metadata !== undefined) media.metadata = metadata;
    return this.#command({ type: "LOAD", media, autoplay, currentTime }, options);
  }

  async play(options) {
    return this.#session("PLAY", {}, options);
  }

  async pause(options) {
    return this.#session("PAUSE", {}, options);
  }

  async seek(currentTime, options) {
    if (typeof currentTime !== "number" || !Number.isFinite(currentTime) || currentTime < 0) {
      throw new RangeError("seek needs a position in seconds, 0 or more");
    }
    return this.#session("SEEK", { currentTime }, options);
  }

  async stop(options) {
    return this.#session("STOP", {}, options);
  }

  // Before any media session, asks for the status of whatever the application plays.
  async status(options) {
    const mediaSessionId = this.#connection.mediaSessionId;
    const payload = mediaSessionId === undefined ? { type: "GET_STATUS" } : { type: "GET_STATUS", mediaSessionId };
    return this.#command(payload, options);
  }
}
