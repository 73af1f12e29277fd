// castbridge for Node.js: discovers media receivers and drives one Google Cast receiver through
// the castbridge executable, speaking only its standard input and output. Written as CommonJS so
// that require() works on every Node 20 and in Electron's main process; index.js re-exports it
// for import.
"use strict";

const { spawn } = require("node:child_process");
const { EventEmitter } = require("node:events");
const { accessSync, constants: fsConstants } = require("node:fs");
const path = require("node:path");

const namespaces = Object.freeze({
  connection: "urn:x-cast:com.google.cast.tp.connection",
  heartbeat: "urn:x-cast:com.google.cast.tp.heartbeat",
  receiver: "urn:x-cast:com.google.cast.receiver",
  media: "urn:x-cast:com.google.cast.media",
});

const DEFAULT_MEDIA_RECEIVER = "CC1AD845";

const RECEIVER = "receiver-0";
const DEFAULT_REQUEST_TIMEOUT = 10_000;
const DEFAULT_DISCOVERY_TIMEOUT = 10_000;
// After standard input ends the program closes TLS within its own write deadline; this is the
// backstop for a process that never exits.
const CLOSE_KILL_AFTER = 15_000;
const STDERR_LIMIT = 64 * 1024;
// The program ends the relay on a longer input line; refusing it here keeps the connection.
const MAX_LINE = 1048575;
// A receiver is removed from a watch once this many browses in a row have not seen it.
const MISSES_BEFORE_REMOVED = 2;
const REJECTED_REPLY_TYPES = new Set([
  "INVALID_REQUEST",
  "LAUNCH_ERROR",
  "LOAD_FAILED",
  "LOAD_CANCELLED",
  "INVALID_PLAYER_STATE",
]);
const REPEAT_MODES = new Set(["REPEAT_OFF", "REPEAT_ALL", "REPEAT_SINGLE", "REPEAT_ALL_AND_SHUFFLE"]);

const PLATFORM_PACKAGES = {
  "linux-x64": "castbridge-linux-x64",
  "linux-arm64": "castbridge-linux-arm64",
  "win32-x64": "castbridge-win32-x64",
};

class CastbridgeError extends Error {
  constructor(message, { code, reply, cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = "CastbridgeError";
    this.code = code;
    if (reply !== undefined) this.reply = reply;
  }
}

// The executable's file name inside a platform package.
function executableName(platform) {
  return platform === "win32" ? "castbridge.exe" : "castbridge";
}

// The executable of the platform package that fits this machine (or the platform given).
function executablePath({ platform = process.platform, arch = process.arch } = {}) {
  const key = `${platform}-${arch}`;
  const name = PLATFORM_PACKAGES[key];
  if (name === undefined) {
    throw new CastbridgeError(
      `castbridge has no executable for ${key} (packages exist for ` +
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
  let file = path.join(path.dirname(manifest), "bin", executableName(platform));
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

// Argument checks.

function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function checkString(value, what) {
  if (typeof value !== "string" || value === "") throw new TypeError(`${what} must be a non-empty string`);
  return value;
}

function checkOptionalObject(value, what) {
  if (value !== undefined && !isObject(value)) throw new TypeError(`${what} must be an object`);
  return value;
}

// A request's time-out: milliseconds, 0 or Infinity for none.
function checkRequestTimeout(timeout) {
  if (timeout === undefined) return DEFAULT_REQUEST_TIMEOUT;
  if (typeof timeout !== "number") throw new TypeError("timeout must be a number of milliseconds");
  if (!(timeout >= 0)) throw new RangeError("timeout must be 0 or more milliseconds (0: no limit)");
  return timeout;
}

// A time-out that must end: milliseconds, more than 0 and finite.
function checkLimit(timeout, fallback, what) {
  if (timeout === undefined) return fallback;
  if (typeof timeout !== "number") throw new TypeError(`${what} must be a number of milliseconds`);
  if (!(timeout > 0 && Number.isFinite(timeout))) throw new RangeError(`${what} must be a finite number of milliseconds above 0`);
  return timeout;
}

function checkPosition(seconds, what) {
  if (typeof seconds !== "number") throw new TypeError(`${what} must be a number of seconds`);
  if (!(Number.isFinite(seconds) && seconds >= 0)) throw new RangeError(`${what} must be finite and not negative`);
  return seconds;
}

function commandLine(options, own) {
  if (!isObject(options)) throw new TypeError("options must be an object");
  const { binary, args = [] } = options;
  if (binary !== undefined && (typeof binary !== "string" || binary === "")) {
    throw new TypeError("binary must be a path");
  }
  if (!Array.isArray(args) || !args.every((a) => typeof a === "string")) {
    throw new TypeError("args must be an array of strings");
  }
  return { file: binary ?? executablePath(), argv: [...args, ...own] };
}

// The payload as the program will get it. What JSON.stringify would quietly turn into
// something else (NaN into null, a Map into {}, a Date into a string) is refused.
function serializePayload(payload) {
  if (!isObject(payload)) throw new TypeError("payload must be a JSON object");
  const text = JSON.stringify(payload, function check(key, value) {
    const raw = this[key];
    if (typeof raw === "number" && !Number.isFinite(raw)) {
      throw new RangeError(`payload holds ${raw}, which JSON cannot carry`);
    }
    if (raw instanceof Map || raw instanceof Set) throw new TypeError("payload holds a Map or a Set, which JSON cannot carry");
    return value;
  });
  if (typeof text !== "string" || !text.startsWith("{")) throw new TypeError("payload does not serialize to a JSON object");
  return text;
}

function encodeCommand(id, namespace, destination, payload) {
  if (typeof namespace !== "string") throw new TypeError("namespace must be a string");
  if (typeof destination !== "string") throw new TypeError("destination must be a string");
  const body = serializePayload(payload);
  const line = `{"id":${id},"namespace":${JSON.stringify(namespace)},"destination":${JSON.stringify(destination)},"payload":${body}}`;
  // Measured as the program reads it: UTF-8 bytes before the line feed.
  const size = Buffer.byteLength(line, "utf8");
  if (size > MAX_LINE) throw new RangeError(`command of ${size} bytes exceeds the limit of ${MAX_LINE}`);
  return `${line}\n`;
}

// Splits a text stream into lines; the program ends every line with a line feed. Every line of
// a chunk is handled even when a listener throws; the first such error is thrown after them.
function onLines(stream, handle) {
  let partial = "";
  stream.setEncoding("utf8");
  stream.on("data", (chunk) => {
    const errors = [];
    let start = 0;
    let end = chunk.indexOf("\n");
    while (end >= 0) {
      const line = partial + chunk.slice(start, end);
      partial = "";
      handle(line, errors);
      start = end + 1;
      end = chunk.indexOf("\n", start);
    }
    partial += chunk.slice(start);
    if (errors.length > 0) throw errors[0];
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

// Ends the child and, where there are process groups, every process of its group: a wrapper
// that forked must not keep the pipes (and the caller) waiting.
// The group is ended even when the child itself has exited: what it left may still hold the
// pipes. A group's id is not given to a new process while the group has members.
function killGroup(child) {
  if (process.platform !== "win32" && child.pid !== undefined) {
    try {
      process.kill(-child.pid, "SIGKILL");
      return;
    } catch {
      // no such group any more, or no process groups: the child alone
    }
  }
  if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
}

// Runs the program and reports its end once: the error event it printed, else how it exited.
function run(file, argv, stdin, onEvent, onEnd) {
  // Its own process group: a Ctrl-C in the host's terminal is for the host to handle, which may
  // still want to stop the media before it closes the relay; and the group can be ended whole.
  const child = spawn(file, argv, { stdio: [stdin, "pipe", "pipe"], detached: true, windowsHide: true });
  let finalEvent;
  let ended = false;
  const end = (error, status, signal) => {
    if (ended) return;
    ended = true;
    onEnd(error, finalEvent, status ?? null, signal ?? null);
  };
  child.on("error", (error) => {
    // Errors after a successful start (a failed kill) change nothing about the end.
    if (child.pid === undefined) end(startError(file, error));
  });
  const stderr = collectStderr(child.stderr);
  onLines(child.stdout, (line, errors) => {
    const event = parseLine(line);
    if (event === undefined) return;
    if (isObject(event) && event.event === "error") {
      finalEvent = event;
      return;
    }
    onEvent(event, errors);
  });
  child.on("close", (status, signal) => {
    if (finalEvent !== undefined) end(errorFromEvent(finalEvent), status, signal);
    else if (status === 0) end(undefined, status, signal);
    else end(exitError(status, signal, stderr.value), status, signal);
  });
  return child;
}

// Drops entries that do not have the four fields; adds the display name.
function receiversFrom(list) {
  const out = [];
  for (const entry of list) {
    if (!isObject(entry)) continue;
    const { id, name, address, port } = entry;
    if (typeof id !== "string" || typeof name !== "string" || typeof address !== "string") continue;
    if (!Number.isInteger(port)) continue;
    out.push({ id, name, address, port, displayName: unescapeDns(name) });
  }
  return out;
}

// Undoes the DNS presentation escapes (\DDD is a byte, \X is X); bytes that are not UTF-8
// become U+FFFD.
function unescapeDns(name) {
  const s = Buffer.from(name, "utf8");
  const out = [];
  const digit = (b) => b >= 0x30 && b <= 0x39;
  let i = 0;
  while (i < s.length) {
    if (s[i] === 0x5c && i + 1 < s.length) {
      if (i + 3 < s.length && digit(s[i + 1]) && digit(s[i + 2]) && digit(s[i + 3])) {
        const value = (s[i + 1] - 0x30) * 100 + (s[i + 2] - 0x30) * 10 + (s[i + 3] - 0x30);
        if (value < 256) {
          out.push(value);
          i += 4;
          continue;
        }
      }
      out.push(s[i + 1]);
      i += 2;
    } else {
      out.push(s[i]);
      i += 1;
    }
  }
  return Buffer.from(out).toString("utf8");
}

function browse(file, argv, timeout, track) {
  return new Promise((resolve, reject) => {
    let receivers;
    let settled = false;
    const settle = (error) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      track?.(undefined);
      if (error !== undefined) reject(error);
      else resolve(receiversFrom(receivers));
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
    track?.(() => {
      killGroup(child);
      settle(new CastbridgeError("castbridge discover was stopped", { code: "STOPPED" }));
    });
    // Rejects at once: a process that ignores the kill must not hold the caller.
    const timer = setTimeout(() => {
      killGroup(child);
      settle(new CastbridgeError(`castbridge discover did not finish within ${timeout} ms`));
    }, timeout);
  });
}

function discoverArguments(options) {
  if (!isObject(options)) throw new TypeError("options must be an object");
  const { fcast = false } = options;
  if (typeof fcast !== "boolean") throw new TypeError("fcast must be true or false");
  const timeout = checkLimit(options.timeout, DEFAULT_DISCOVERY_TIMEOUT, "timeout");
  return { ...commandLine(options, [fcast ? "discover-fcast" : "discover"]), timeout };
}

async function discover(options = {}) {
  const { file, argv, timeout } = discoverArguments(options);
  return browse(file, argv, timeout);
}

// Continuous discovery as an async iterator of { kind, receiver }.
function watch(options = {}) {
  const { file, argv, timeout } = discoverArguments(options);
  const interval = options.interval ?? 0;
  if (typeof interval !== "number" || !(interval >= 0 && Number.isFinite(interval))) {
    throw new RangeError("interval must be a finite number of milliseconds, 0 or more");
  }
  const known = new Map();
  const misses = new Map();
  const queue = [];
  let stopBrowse;
  let closed = false;
  let first = true;
  let wake;

  const update = (receivers) => {
    const seen = new Map();
    for (const r of receivers) if (!seen.has(r.id)) seen.set(r.id, r);
    for (const [id, r] of seen) {
      const old = known.get(id);
      if (old === undefined) queue.push({ kind: "added", receiver: r });
      else if (old.name !== r.name || old.address !== r.address || old.port !== r.port) queue.push({ kind: "changed", receiver: r });
      known.set(id, r);
      misses.set(id, 0);
    }
    for (const [id, r] of [...known]) {
      if (seen.has(id)) continue;
      misses.set(id, misses.get(id) + 1);
      if (misses.get(id) >= MISSES_BEFORE_REMOVED) {
        known.delete(id);
        misses.delete(id);
        queue.push({ kind: "removed", receiver: r });
      }
    }
  };

  const iterator = {
    async next() {
      while (queue.length === 0) {
        if (closed) return { done: true, value: undefined };
        if (!first && interval > 0) {
          await new Promise((resolve) => {
            const timer = setTimeout(resolve, interval);
            wake = () => {
              clearTimeout(timer);
              resolve();
            };
          });
          wake = undefined;
          if (closed) return { done: true, value: undefined };
        }
        first = false;
        let found;
        try {
          found = await browse(file, argv, timeout, (stop) => (stopBrowse = stop));
        } catch (error) {
          if (closed) return { done: true, value: undefined };
          throw error;
        }
        update(found);
      }
      return { done: false, value: queue.shift() };
    },
    async return() {
      iterator.close();
      return { done: true, value: undefined };
    },
    close() {
      closed = true;
      queue.length = 0;
      stopBrowse?.();
      wake?.();
    },
    [Symbol.asyncIterator]() {
      return iterator;
    },
  };
  return iterator;
}

function connect(address, port, options = {}) {
  return new Promise((resolve, reject) => {
    if (typeof address !== "string") throw new TypeError("address must be a string");
    if (typeof port !== "number" && typeof port !== "string") {
      throw new TypeError("port must be a number or a string");
    }
    const { file, argv } = commandLine(options, [address, String(port)]);
    const timeout = options.timeout === undefined ? undefined : checkLimit(options.timeout, undefined, "timeout");
    const { signal } = options;
    if (signal !== undefined && !(signal instanceof AbortSignal)) throw new TypeError("signal must be an AbortSignal");
    if (signal?.aborted) throw signal.reason;
    new Connection(CONSTRUCT, file, argv, resolve, reject, timeout, signal);
  });
}

const CONSTRUCT = Symbol("construct");

function closedError(endError, fromEvent) {
  if (endError === undefined) return new CastbridgeError("connection closed", { code: "CONNECTION_CLOSED" });
  if (fromEvent) {
    return new CastbridgeError(endError.message, { code: endError.code ?? "CONNECTION_CLOSED", cause: endError });
  }
  return new CastbridgeError(`connection closed: ${endError.message}`, { code: "CONNECTION_CLOSED", cause: endError });
}

function sessionEndedError(transportId) {
  return new CastbridgeError(`the media session on ${transportId} has ended`, { code: "SESSION_ENDED" });
}

function rejection(payload) {
  if (!REJECTED_REPLY_TYPES.has(payload.type)) return undefined;
  const reason = payload.reason;
  const message = typeof reason === "string" && reason !== "" ? `${payload.type}: ${reason}` : payload.type;
  return new CastbridgeError(message, { code: payload.type, reply: payload });
}

function runningApplication(status, appId) {
  const apps = isObject(status) ? status.applications : undefined;
  if (!Array.isArray(apps)) return undefined;
  return apps.find((a) => isObject(a) && a.appId === appId && typeof a.transportId === "string");
}

// Calls a listener; what it throws is kept for the line reader, which throws it after the
// chunk's other lines have been handled.
function emitSafely(emitter, errors, name, ...args) {
  try {
    emitter.emit(name, ...args);
  } catch (error) {
    errors.push(error);
  }
}

class Connection extends EventEmitter {
  #child;
  #nextId = 1;
  #pending = new Map();
  #virtual = new Set();
  #media = new Map(); // transportId -> { mediaSessionId, ended, controllers }
  #subscriptions = new Map(); // namespace -> Set of listeners
  #mediaSessionId;
  #open = false;
  #ended = false;
  #endError;
  #endFromEvent = false;
  #end;
  #finished;
  #closing = false;

  constructor(token, file, argv, resolve, reject, timeout, signal) {
    if (token !== CONSTRUCT) throw new TypeError("use connect() to open a Connection");
    super();
    this.localAddress = undefined;
    let finish;
    this.#finished = new Promise((r) => (finish = r));
    let settled = false;
    const giveUp = (error) => {
      if (settled) return;
      settled = true;
      cleanup();
      killGroup(this.#child);
      reject(error);
    };
    const timer = timeout === undefined ? undefined : setTimeout(
      () => giveUp(new CastbridgeError(`castbridge did not connect within ${timeout} ms`, { code: "CONNECT_TIMEOUT" })),
      timeout,
    );
    const onAbort = () => giveUp(signal.reason);
    signal?.addEventListener("abort", onAbort, { once: true });
    const cleanup = () => {
      clearTimeout(timer);
      signal?.removeEventListener("abort", onAbort);
    };
    this.#child = run(
      file,
      argv,
      "pipe",
      (event, errors) => {
        if (isObject(event) && event.event === "connected" && !this.#open) {
          this.#open = true;
          this.localAddress = event.address;
          if (!settled) {
            settled = true;
            cleanup();
            resolve(this);
          }
          return;
        }
        this.#onEvent(event, errors);
      },
      (error, finalEvent, status, signalName) => {
        this.#ended = true;
        this.#endError = error;
        this.#endFromEvent = finalEvent !== undefined;
        this.#end = { status, signal: signalName, error };
        finish(this.#end);
        if (!settled) {
          settled = true;
          cleanup();
          reject(error ?? new CastbridgeError("castbridge exited with status 0 before it connected"));
          return;
        }
        if (!this.#open) return;
        for (const [id, pending] of this.#pending) {
          this.#pending.delete(id);
          clearTimeout(pending.timer);
          pending.reject(closedError(error, this.#endFromEvent));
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

  #onEvent(event, errors) {
    if (!isObject(event) || event.event !== "message") return;
    const { namespace, payload } = event;
    if (isObject(payload)) {
      const requestId = payload.requestId;
      const pending = Number.isInteger(requestId) && requestId > 0 ? this.#pending.get(requestId) : undefined;
      if (pending !== undefined) {
        this.#pending.delete(requestId);
        clearTimeout(pending.timer);
        const error = rejection(payload);
        if (error !== undefined) pending.reject(error);
        else pending.resolve(payload);
      }
      this.#observe(namespace, payload, errors);
    }
    emitSafely(this, errors, "message", { namespace, payload });
    const listeners = this.#subscriptions.get(namespace);
    if (listeners !== undefined) {
      for (const listener of [...listeners]) {
        try {
          listener({ namespace, payload });
        } catch (error) {
          errors.push(error);
        }
      }
    }
  }

  #observe(namespace, payload, errors) {
    if (namespace === namespaces.media && payload.type === "MEDIA_STATUS") {
      if (!Array.isArray(payload.status)) return;
      const entry = isObject(payload.status[0]) ? payload.status[0] : null;
      const id = entry?.mediaSessionId;
      const hasId = Number.isInteger(id);
      if (hasId) this.#mediaSessionId = id;
      // The program does not say which application sent it: with one media application per
      // receiver, it is the one each live controller follows.
      for (const media of this.#media.values()) {
        if (media.ended) continue;
        if (hasId) media.mediaSessionId = id;
        for (const controller of media.controllers) emitSafely(controller, errors, "status", entry);
      }
    } else if (namespace === namespaces.receiver && payload.type === "RECEIVER_STATUS") {
      if (!isObject(payload.status)) return;
      emitSafely(this, errors, "receiverStatus", payload.status);
      const apps = Array.isArray(payload.status.applications) ? payload.status.applications : [];
      const running = new Set(apps.filter(isObject).map((a) => a.transportId));
      for (const [transport, media] of this.#media) {
        if (!media.ended && !running.has(transport)) this.#endMedia(transport, errors);
      }
    } else if (namespace === namespaces.connection && payload.type === "CLOSE") {
      // Only applications close virtual connections; the program does not say which.
      for (const [transport, media] of this.#media) if (!media.ended) this.#endMedia(transport, errors);
    }
  }

  #endMedia(transport, errors) {
    const media = this.#media.get(transport);
    media.ended = true;
    this.#virtual.delete(transport);
    for (const [id, pending] of this.#pending) {
      if (pending.transport !== transport) continue;
      this.#pending.delete(id);
      clearTimeout(pending.timer);
      pending.reject(sessionEndedError(transport));
    }
    for (const controller of media.controllers) emitSafely(controller, errors, "ended");
  }

  // Writes one command (after a CONNECT to its destination, with openVirtual, unless one went
  // before) and returns its id. What the program would refuse is refused here, taking no id.
  #write(namespace, destination, payload, { openVirtual = false, transport } = {}) {
    let id = this.#nextId;
    let data = "";
    if (openVirtual && !this.#virtual.has(destination)) {
      data = encodeCommand(id, namespaces.connection, destination, { type: "CONNECT" });
      id += 1;
    }
    data += encodeCommand(id, namespace, destination, payload);
    if (this.#ended || this.#closing) throw closedError(this.#endError, this.#endFromEvent);
    if (transport !== undefined && this.#media.get(transport)?.ended) throw sessionEndedError(transport);
    if (openVirtual || (namespace === namespaces.connection && payload.type === "CONNECT")) this.#virtual.add(destination);
    this.#nextId = id + 1;
    this.#child.stdin.write(data);
    return id;
  }

  // Sends a command and awaits nothing; returns its request id.
  send(namespace, destination, payload) {
    return this.#write(namespace, destination, payload);
  }

  request(namespace, destination, payload, options) {
    return this.#request(namespace, destination, payload, options);
  }

  #request(namespace, destination, payload, options = {}, how = {}) {
    return new Promise((resolve, reject) => {
      if (!isObject(options)) throw new TypeError("options must be an object");
      const timeout = checkRequestTimeout(options.timeout);
      const id = this.#write(namespace, destination, payload, how);
      let timer;
      if (timeout > 0 && Number.isFinite(timeout)) {
        timer = setTimeout(() => {
          this.#pending.delete(id);
          reject(new CastbridgeError(`no reply to request ${id} within ${timeout} ms`, { code: "REQUEST_TIMEOUT" }));
        }, timeout);
      }
      this.#pending.set(id, { resolve, reject, timer, transport: how.transport });
    });
  }

  // Calls listener({ namespace, payload }) for the messages of one namespace; returns the
  // function that unsubscribes.
  subscribe(namespace, listener) {
    if (typeof namespace !== "string") throw new TypeError("namespace must be a string");
    if (typeof listener !== "function") throw new TypeError("listener must be a function");
    let set = this.#subscriptions.get(namespace);
    if (set === undefined) this.#subscriptions.set(namespace, (set = new Set()));
    const entry = (message) => listener(message);
    set.add(entry);
    return () => {
      set.delete(entry);
      if (set.size === 0 && this.#subscriptions.get(namespace) === set) this.#subscriptions.delete(namespace);
    };
  }

  async #receiverRequest(payload, options) {
    return this.#request(namespaces.receiver, RECEIVER, payload, options, { openVirtual: true });
  }

  async receiverStatus(options) {
    return (await this.#receiverRequest({ type: "GET_STATUS" }, options)).status;
  }

  async setVolume(level, options) {
    if (typeof level !== "number") throw new TypeError("volume level must be a number");
    if (!(level >= 0 && level <= 1)) throw new RangeError("volume level must be from 0 to 1");
    return (await this.#receiverRequest({ type: "SET_VOLUME", volume: { level } }, options)).status;
  }

  async setMuted(muted, options) {
    if (typeof muted !== "boolean") throw new TypeError("muted must be true or false");
    return (await this.#receiverRequest({ type: "SET_VOLUME", volume: { muted } }, options)).status;
  }

  async launchMedia({ appId = DEFAULT_MEDIA_RECEIVER, timeout } = {}) {
    checkString(appId, "appId");
    const reply = await this.#receiverRequest({ type: "LAUNCH", appId }, { timeout });
    const app = runningApplication(reply.status, appId);
    if (app === undefined) {
      throw new CastbridgeError(`the receiver reported no running application ${appId}`, { reply });
    }
    return this.#controller(app);
  }

  // Attaches to the application that runs already, without LAUNCH: other senders go on.
  async joinMedia({ appId = DEFAULT_MEDIA_RECEIVER, timeout } = {}) {
    checkString(appId, "appId");
    const status = await this.receiverStatus({ timeout });
    const app = runningApplication(status, appId);
    if (app === undefined) {
      throw new CastbridgeError(`the receiver runs no application ${appId}`, {
        code: "APP_NOT_RUNNING",
        reply: isObject(status) ? status : undefined,
      });
    }
    const controller = this.#controller(app);
    await controller.status({ timeout });
    return controller;
  }

  #controller(app) {
    const transport = app.transportId;
    // Controllers of one application share its state: a second one (joining again, say)
    // follows the session from now on, and so does the first.
    let media = this.#media.get(transport);
    if (media === undefined) this.#media.set(transport, (media = { controllers: [] }));
    media.mediaSessionId = undefined;
    media.ended = false;
    const controller = new MediaController(CONSTRUCT, app, {
      request: (payload, options) => this.#request(namespaces.media, transport, payload, options, { openVirtual: true, transport }),
      receiverRequest: (payload, options) => this.#receiverRequest(payload, options),
      state: media,
    });
    media.controllers.push(controller);
    // The virtual connection makes the application send this sender its broadcasts.
    this.#write(namespaces.connection, transport, { type: "CONNECT" });
    return controller;
  }

  // Ends standard input and resolves with the end ({ status, signal, error }); never rejects.
  close() {
    if (!this.#closing && !this.#ended) {
      this.#closing = true;
      this.#child.stdin.end();
      const child = this.#child;
      setTimeout(() => {
        if (!this.#ended) killGroup(child);
      }, CLOSE_KILL_AFTER).unref();
    }
    return this.#finished;
  }
}

function trackIds(ids) {
  if (!Array.isArray(ids) || !ids.every(Number.isInteger)) throw new TypeError("activeTrackIds must be an array of integers");
  return ids;
}

const MEDIA_KEYS = ["url", "contentId", "contentType", "streamType", "metadata", "tracks", "textTrackStyle"];
const LOAD_KEYS = new Set([...MEDIA_KEYS, "autoplay", "currentTime", "activeTrackIds", "customData"]);
const QUEUE_ITEM_KEYS = new Set([...MEDIA_KEYS, "autoplay", "startTime"]);

// A misspelt option would otherwise be left out of the command without a word.
function checkKeys(options, known, what) {
  const unknown = Object.keys(options).filter((k) => !known.has(k));
  if (unknown.length > 0) throw new TypeError(`unknown ${what} option${unknown.length > 1 ? "s" : ""}: ${unknown.join(", ")}`);
}

function mediaInformation(options, what) {
  if (!isObject(options)) throw new TypeError(`${what} must be an object`);
  const { url, contentId = url, contentType, streamType = "BUFFERED", metadata, tracks, textTrackStyle } = options;
  if (typeof contentId !== "string" || contentId === "") throw new TypeError(`${what} needs a url`);
  if (typeof contentType !== "string") throw new TypeError(`${what} needs a contentType`);
  if (typeof streamType !== "string") throw new TypeError("streamType must be a string");
  const media = { contentId, contentType, streamType };
  if (checkOptionalObject(metadata, "metadata") !== undefined) media.metadata = metadata;
  if (tracks !== undefined) {
    if (!Array.isArray(tracks) || !tracks.every(isObject)) throw new TypeError("tracks must be an array of objects");
    media.tracks = tracks;
  }
  if (checkOptionalObject(textTrackStyle, "textTrackStyle") !== undefined) media.textTrackStyle = textTrackStyle;
  return media;
}

class MediaController extends EventEmitter {
  #do;

  constructor(token, application, how) {
    if (token !== CONSTRUCT) throw new TypeError("use Connection.launchMedia() or joinMedia() for a MediaController");
    super();
    this.#do = how;
    this.application = application;
    this.transportId = application.transportId;
    this.sessionId = typeof application.sessionId === "string" ? application.sessionId : undefined;
  }

  get mediaSessionId() {
    return this.#do.state.mediaSessionId;
  }

  get ended() {
    return this.#do.state.ended;
  }

  async #command(payload, options) {
    const reply = await this.#do.request(payload, options);
    return Array.isArray(reply.status) && isObject(reply.status[0]) ? reply.status[0] : null;
  }

  #session(type, extra, options, needed = true) {
    if (this.ended) throw sessionEndedError(this.transportId);
    const mediaSessionId = this.mediaSessionId;
    if (mediaSessionId === undefined) {
      if (!needed) return this.#command({ type, ...extra }, options);
      throw new CastbridgeError(`${type} needs a media session: load media first`);
    }
    return this.#command({ type, mediaSessionId, ...extra }, options);
  }

  async load(options = {}, requestOptions) {
    const media = mediaInformation(options, "load");
    checkKeys(options, LOAD_KEYS, "load");
    const { autoplay = true, currentTime = 0, activeTrackIds, customData } = options;
    if (typeof autoplay !== "boolean") throw new TypeError("autoplay must be true or false");
    const payload = { type: "LOAD", media, autoplay, currentTime: checkPosition(currentTime, "currentTime") };
    if (activeTrackIds !== undefined) payload.activeTrackIds = trackIds(activeTrackIds);
    if (checkOptionalObject(customData, "customData") !== undefined) payload.customData = customData;
    return this.#command(payload, requestOptions);
  }

  async queueLoad(items, { startIndex = 0, repeatMode = "REPEAT_OFF", timeout } = {}) {
    if (!Array.isArray(items) || items.length === 0) throw new TypeError("queueLoad needs a non-empty array of items");
    const entries = items.map((item) => {
      const entry = { media: mediaInformation(item, "a queue item"), autoplay: item.autoplay ?? true };
      checkKeys(item, QUEUE_ITEM_KEYS, "queue item");
      if (typeof entry.autoplay !== "boolean") throw new TypeError("autoplay must be true or false");
      if (item.startTime !== undefined) entry.startTime = checkPosition(item.startTime, "startTime");
      return entry;
    });
    if (!Number.isInteger(startIndex)) throw new TypeError("startIndex must be an integer");
    if (startIndex < 0 || startIndex >= entries.length) throw new RangeError(`startIndex ${startIndex} is outside the ${entries.length} items`);
    if (!REPEAT_MODES.has(repeatMode)) throw new RangeError(`repeatMode must be one of ${[...REPEAT_MODES].join(", ")}`);
    return this.#command({ type: "QUEUE_LOAD", items: entries, startIndex, repeatMode }, { timeout });
  }

  async queueNext(options) {
    return this.#session("QUEUE_UPDATE", { jump: 1 }, options);
  }

  async queuePrevious(options) {
    return this.#session("QUEUE_UPDATE", { jump: -1 }, options);
  }

  async play(options) {
    return this.#session("PLAY", {}, options);
  }

  async pause(options) {
    return this.#session("PAUSE", {}, options);
  }

  async seek(currentTime, options) {
    return this.#session("SEEK", { currentTime: checkPosition(currentTime, "seek position") }, options);
  }

  async stop(options) {
    return this.#session("STOP", {}, options);
  }

  // Before any media session, asks for the status of whatever the application plays.
  async status(options) {
    return this.#session("GET_STATUS", {}, options, false);
  }

  // Stops the application for every sender; resolves with the receiver's status.
  async stopApp(options) {
    const payload = { type: "STOP" };
    if (this.sessionId !== undefined) payload.sessionId = this.sessionId;
    return (await this.#do.receiverRequest(payload, options)).status;
  }
}

module.exports = {
  CastbridgeError,
  Connection,
  DEFAULT_MEDIA_RECEIVER,
  MediaController,
  connect,
  discover,
  executablePath,
  namespaces,
  watch,
};
