// Shared by the package's tests: the built executables, the fake receiver as a child process,
// and network namespaces for discovery.
import { execFile, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import { connect } from "../index.js";

export const packageDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
export const projectDir = path.resolve(packageDir, "..", "..");
export const buildDir = path.resolve(process.env.CB_BUILD_DIR ?? path.join(projectDir, "build", "gcc"));
export const castbridge = path.join(buildDir, "castbridge");
export const testroots = path.join(buildDir, "castbridge-testroots");
export const fakeReceiverPath = path.join(buildDir, "castbridge-fake-receiver");

export const execFileAsync = promisify(execFile);

export function scratchDir(t, prefix = "castbridge-node-") {
  const dir = mkdtempSync(path.join(tmpdir(), prefix));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Splits a stream into parsed JSON lines.
function jsonLines(stream, handle) {
  let partial = "";
  stream.setEncoding("utf8");
  stream.on("data", (chunk) => {
    const lines = (partial + chunk).split("\n");
    partial = lines.pop();
    for (const line of lines) if (line !== "") handle(JSON.parse(line));
  });
}

// A namespace the fake receiver records and never answers: markers for settled().
const SYNC_NS = "urn:x-cast:com.castbridge.sync";
let syncCounter = 0;

// castbridge-fake-receiver, started with `args`; every line it prints is kept in `events`.
// Its frame events and the replies reach the test by different ways, so a test that checks
// what was sent first waits with settled().
export class FakeReceiver {
  static async start(t, args = []) {
    const receiver = new FakeReceiver(args);
    t.after(() => receiver.kill());
    await receiver.waitFor((e) => e.event === "listening", 5000);
    return receiver;
  }

  constructor(args) {
    this.events = [];
    this.waiters = [];
    this.stderr = "";
    this.child = spawn(fakeReceiverPath, args, { stdio: ["pipe", "pipe", "pipe"] });
    this.exited = new Promise((resolve) => this.child.on("exit", (status) => resolve(status)));
    this.child.stderr.setEncoding("utf8");
    this.child.stderr.on("data", (text) => (this.stderr += text));
    this.child.stdin.on("error", () => {});
    this.child.on("error", (error) => {
      for (const w of this.waiters) {
        clearTimeout(w.timer);
        w.reject(new Error(`fake receiver ${fakeReceiverPath}: ${error.message}`));
      }
      this.waiters = [];
    });
    jsonLines(this.child.stdout, (event) => {
      this.events.push(event);
      if (event.event === "listening") Object.assign(this, { host: event.host, port: event.port, roots: event.roots });
      this.#check();
    });
  }

  #check() {
    this.waiters = this.waiters.filter((w) => {
      const found = this.events.find(w.predicate);
      if (found === undefined) return true;
      clearTimeout(w.timer);
      w.resolve(found);
      return false;
    });
  }

  // The first event (already seen or to come) that satisfies predicate.
  waitFor(predicate, timeout = 5000) {
    return new Promise((resolve, reject) => {
      const waiter = { predicate, resolve, reject };
      waiter.timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(`fake receiver: no matching event within ${timeout} ms; stderr: ${this.stderr}`));
      }, timeout);
      this.waiters.push(waiter);
      this.#check();
    });
  }

  // Resolves once the receiver has reported every frame that conn sent before.
  async settled(conn) {
    const tag = `sync-${++syncCounter}`;
    conn.send(SYNC_NS, "receiver-0", { tag });
    await this.waitFor((e) => e.event === "frame" && e.namespace === SYNC_NS && JSON.parse(e.payload).tag === tag);
  }

  // Frames received after authentication, with their payloads parsed; settled() markers left out.
  frames(namespace) {
    return this.events
      .filter((e) => e.event === "frame" && e.namespace !== SYNC_NS && (namespace === undefined || e.namespace === namespace))
      .map((e) => ({ ...e, payload: e.payloadType === "STRING" ? JSON.parse(e.payload) : e.payload }));
  }

  op(op) {
    this.child.stdin.write(`${JSON.stringify(op)}\n`);
  }

  // Sends a STRING message to the sender, from receiver-0 unless said otherwise.
  sendMessage(namespace, payload, { source, destination } = {}) {
    const op = { op: "send", namespace, payload: JSON.stringify(payload) };
    if (source !== undefined) op.source = source;
    if (destination !== undefined) op.destination = destination;
    this.op(op);
  }

  // Options of connect() that make castbridge trust the fake receiver's test root.
  get trusted() {
    return { binary: testroots, args: [this.roots] };
  }

  kill() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGTERM");
  }
}

// A relay to a fresh fake receiver that trusts its test root; closed after the test.
export async function openConnection(t, receiverArgs = []) {
  const receiver = await FakeReceiver.start(t, receiverArgs);
  const conn = await connect(receiver.host, receiver.port, receiver.trusted);
  t.after(() => conn.close().catch(() => {}));
  return { receiver, conn };
}

// Network namespaces for discovery tests: a program side and a responder side joined by a veth
// pair (10.77.0.1 and 10.77.0.2, fd77::1 and fd77::2). Names carry the pid; pairs left by test
// processes that no longer exist are removed first.
const NS_PREFIX = "cbnode-";

async function ip(...args) {
  return execFileAsync("ip", args);
}

async function removeStaleNamespaces() {
  let names = [];
  try {
    names = readdirSync("/run/netns");
  } catch {
    return;
  }
  for (const name of names) {
    const match = new RegExp(`^${NS_PREFIX}[a-z]+-(\\d+)-`).exec(name);
    if (match === null || Number(match[1]) === process.pid) continue;
    try {
      process.kill(Number(match[1]), 0);
    } catch (error) {
      if (error.code === "ESRCH") await ip("netns", "del", name).catch(() => {});
    }
  }
}

let namespaceCounter = 0;

export async function makeNamespaces(t, { veth = true } = {}) {
  await removeStaleNamespaces();
  const suffix = `${process.pid}-${namespaceCounter++}`;
  const program = `${NS_PREFIX}p-${suffix}`;
  const responder = `${NS_PREFIX}r-${suffix}`;
  t.after(async () => {
    await ip("netns", "del", program).catch(() => {});
    if (veth) await ip("netns", "del", responder).catch(() => {});
  });
  const inNs = (ns, ...argv) => ip("netns", "exec", ns, ...argv);
  await ip("netns", "add", program);
  // Duplicate address detection would hold the IPv6 addresses back for a second or more.
  await inNs(program, "sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0");
  if (!veth) return { program };
  await ip("netns", "add", responder);
  await inNs(responder, "sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0");
  await inNs(program, "ip", "link", "add", "cbv0", "type", "veth", "peer", "name", "cbv1", "netns", responder);
  await inNs(program, "ip", "addr", "add", "10.77.0.1/24", "dev", "cbv0");
  await inNs(program, "ip", "-6", "addr", "add", "fd77::1/64", "dev", "cbv0", "nodad");
  await inNs(responder, "ip", "addr", "add", "10.77.0.2/24", "dev", "cbv1");
  await inNs(responder, "ip", "-6", "addr", "add", "fd77::2/64", "dev", "cbv1", "nodad");
  await inNs(program, "ip", "link", "set", "cbv0", "up");
  await inNs(responder, "ip", "link", "set", "cbv1", "up");
  // The running flag follows the carrier, which the kernel reports a moment after "up".
  const operUp = async (ns, dev) => (await inNs(ns, "cat", `/sys/class/net/${dev}/operstate`)).stdout === "up\n";
  for (let i = 0; i < 250; i++) {
    if ((await operUp(program, "cbv0")) && (await operUp(responder, "cbv1"))) return { program, responder };
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error("veth pair did not come up");
}

// The project's crafted mDNS responder, playing one scenario in the responder namespace.
export async function startResponder(t, ns, scenario, dir) {
  const ready = path.join(dir, `${scenario}.ready`);
  const child = spawn(
    "ip",
    ["netns", "exec", ns, "python3", path.join(projectDir, "tests", "mdns", "tools", "responder.py"),
      "--interface", "cbv1", "--scenario", scenario, "--log", path.join(dir, `${scenario}.log`), "--ready", ready],
    { stdio: ["ignore", "ignore", "pipe"] },
  );
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const stop = () => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
  };
  t.after(stop);
  for (let i = 0; i < 250 && !existsSync(ready); i++) {
    if (child.exitCode !== null) throw new Error(`responder failed: ${stderr}`);
    await new Promise((r) => setTimeout(r, 20));
  }
  if (!existsSync(ready)) throw new Error(`responder not ready: ${stderr}`);
  return stop;
}

export function haveRoot() {
  return process.getuid?.() === 0;
}

// A stand-in that runs `script` with the program's arguments as $1, $2...
export const shell = (script) => ({ binary: "/bin/sh", args: ["-c", script, "sh"] });

// Whether a process still runs; a zombie counts as gone.
export function alive(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  try {
    return readFileSync(`/proc/${pid}/stat`, "utf8").split(")").pop().trim().split(" ")[0] !== "Z";
  } catch {
    return false;
  }
}

// Resolves once the process whose pid the file holds has ended; fails after `patience` ms.
export async function waitGone(pidFile, patience = 10_000) {
  let text = "";
  const deadline = Date.now() + patience;
  while ((text = existsSync(pidFile) ? readFileSync(pidFile, "utf8").trim() : "") === "") {
    if (Date.now() > deadline) throw new Error(`no pid in ${pidFile}`);
    await new Promise((r) => setTimeout(r, 10));
  }
  const pid = Number(text);
  while (alive(pid)) {
    if (Date.now() > deadline) throw new Error(`process ${pid} outlived its parent`);
    await new Promise((r) => setTimeout(r, 10));
  }
}
