// The package as published: versions, declared types, the packing script, and the tarballs
// installed offline into an empty project, where the examples cast to the fake receiver, join
// and watch.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { copyFileSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

import * as api from "../index.js";
import { FakeReceiver, castbridge, execFileAsync, packageDir, projectDir, scratchDir, testroots } from "./helpers.mjs";

const readJson = (file) => JSON.parse(readFileSync(file, "utf8"));
const version = readFileSync(path.join(projectDir, "VERSION"), "utf8").trim();
const pack = path.join(packageDir, "pack.mjs");

test("the checked-in package.json files carry the version of VERSION", () => {
  const main = readJson(path.join(packageDir, "package.json"));
  assert.equal(main.version, version);
  const platforms = readdirSync(path.join(packageDir, "platforms"));
  const expected = {};
  for (const dir of platforms) {
    const manifest = readJson(path.join(packageDir, "platforms", dir, "package.json"));
    assert.equal(manifest.name, `castbridge-${dir}`);
    assert.equal(manifest.version, version, manifest.name);
    const [os, cpu] = dir.split("-");
    assert.deepEqual([manifest.os, manifest.cpu], [[os], [cpu]], manifest.name);
    assert.deepEqual(manifest.files.filter((f) => f.startsWith("bin/")), [os === "win32" ? "bin/castbridge.exe" : "bin/castbridge"]);
    expected[manifest.name] = version;
  }
  assert.deepEqual(main.optionalDependencies, expected);
});

test("index.d.ts declares exactly what index.js exports", () => {
  const declarations = readFileSync(path.join(packageDir, "index.d.ts"), "utf8");
  const declared = [...declarations.matchAll(/^export declare (?:const|function|class) (\w+)/gm)].map((m) => m[1]);
  assert.deepEqual(declared.sort(), Object.keys(api).sort());
});

test("pack.mjs refuses executables that do not fit", async (t) => {
  const out = scratchDir(t);
  const cases = [
    [["--x64", castbridge], /usage/],
    [["--out", out], /at least one executable/],
    [["--out", out, "--arm64", castbridge], /not a 64-bit little-endian AArch64 ELF executable/],
    [["--out", out, "--x64", path.join(packageDir, "index.js")], /not a 64-bit little-endian x86-64 ELF executable/],
    [["--out", out, "--x64", packageDir], /is not a file/],
  ];
  for (const [args, message] of cases) {
    await assert.rejects(execFileAsync(process.execPath, [pack, ...args]), (error) => {
      assert.equal(error.code, 2, args.join(" "));
      assert.match(error.stderr, message);
      return true;
    });
  }
  assert.deepEqual(readdirSync(out), []);
});

async function run(command, args, options) {
  try {
    return await execFileAsync(command, args, { encoding: "utf8", ...options });
  } catch (error) {
    assert.fail(`${command} ${args.join(" ")} failed: ${error.stderr ?? error.message}`);
  }
}

// Runs an installed example; once its output matches `interruptWhen`, stops it as Ctrl-C would.
function runExample(cwd, file, args, env, interruptWhen) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [file, ...args], { cwd, env: { ...process.env, ...env } });
    let stdout = "";
    let stderr = "";
    child.stdout.setEncoding("utf8").on("data", (text) => {
      stdout += text;
      if (interruptWhen?.test(stdout)) child.kill("SIGINT");
    });
    child.stderr.setEncoding("utf8").on("data", (text) => (stderr += text));
    child.on("close", (status) => resolve({ status, stdout, stderr }));
  });
}

const castUntilInterrupted = (cwd, args, env) => runExample(cwd, "cast-url.mjs", args, env, /casting; Ctrl-C stops\n/);

test("the packed tarballs install offline and the example casts with them", async (t) => {
  const work = scratchDir(t);
  const [out, again, app] = ["out", "again", "app"].map((name) => path.join(work, name));

  const texts = path.join(work, "licenses");
  mkdirSync(texts);
  writeFileSync(path.join(texts, "OpenSSL"), "the licence of a linked library\n");
  const packArgs = ["--x64", castbridge, "--licenses-x64", texts];
  const tarballs = (await run(process.execPath, [pack, "--out", out, ...packArgs])).stdout.trim().split("\n");
  assert.deepEqual(tarballs, [
    path.join(out, `castbridge-${version}.tgz`),
    path.join(out, `castbridge-linux-x64-${version}.tgz`),
  ]);
  await run(process.execPath, [pack, "--out", again, ...packArgs]);
  for (const file of tarballs) {
    assert.ok(readFileSync(file).equals(readFileSync(path.join(again, path.basename(file)))), `${file} differs`);
  }
  const listing = (file) => run("tar", ["tvzf", file]).then((r) => r.stdout.trim().split("\n"));
  const entry = (mode, name) => new RegExp(`^${mode} 0/0 .* package/${name}$`);
  const [mainList, x64List] = await Promise.all(tarballs.map(listing));
  assert.equal(mainList.length, 7);
  for (const name of ["index.js", "index.cjs", "index.d.ts", "index.d.cts", "README.md", "LICENSE", "package.json"]) {
    assert.ok(mainList.some((line) => entry("-rw-r--r--", name).test(line)), `${name} in ${mainList}`);
  }
  assert.ok(x64List.some((line) => entry("-rwxr-xr-x", "bin/castbridge").test(line)), x64List.join("\n"));
  for (const name of ["LICENSE", "licenses/OpenSSL"]) {
    assert.ok(x64List.some((line) => entry("-rw-r--r--", name).test(line)), `${name} in ${x64List}`);
  }

  // An empty project; npm may use no network, and its cache starts empty.
  await run("mkdir", ["-p", app]);
  writeFileSync(path.join(app, "package.json"), '{"name":"app","private":true,"type":"module"}\n');
  writeFileSync(path.join(work, "npmrc"), "");
  await run("npm", ["install", "--offline", "--no-audit", "--no-fund", "--cache", path.join(work, "cache"),
    "--userconfig", path.join(work, "npmrc"), "--registry", "http://127.0.0.1:9/", ...tarballs],
  { cwd: app, env: { ...process.env, npm_config_update_notifier: "false" } });
  assert.deepEqual(readdirSync(path.join(app, "node_modules")).filter((n) => !n.startsWith(".")).sort(), ["castbridge", "castbridge-linux-x64"]);

  const resolved = await run(process.execPath, ["--input-type=module", "-e",
    'import { executablePath } from "castbridge"; process.stdout.write(executablePath());'], { cwd: app });
  const installed = path.join(app, "node_modules", "castbridge-linux-x64", "bin", "castbridge");
  assert.equal(resolved.stdout, installed);
  assert.equal(statSync(installed).mode & 0o777, 0o755);
  await assert.rejects(execFileAsync(installed, [], { encoding: "utf8" }), (error) => {
    assert.equal(error.code, 1);
    assert.equal(error.stdout, '{"error":"expected discover, discover-fcast or address and port","event":"error"}\n');
    return true;
  });

  for (const name of ["cast-url.mjs", "remote.mjs", "watch-receivers.mjs"]) {
    copyFileSync(path.join(projectDir, "examples", name), path.join(app, name));
  }
  const url = "http://127.0.0.1:9/clip.webm";

  // The platform package's executable trusts only the real Cast roots.
  const untrusting = await FakeReceiver.start(t);
  const refused = await castUntilInterrupted(app, [untrusting.host, String(untrusting.port), url], {});
  assert.equal(refused.status, 1, refused.stderr);
  assert.match(refused.stderr, /^cast-url: CAST_UNTRUSTED_CERTIFICATE: untrusted Cast device certificate/);

  const receiver = await FakeReceiver.start(t);
  const cast = await castUntilInterrupted(app, [receiver.host, String(receiver.port), url], {
    CASTBRIDGE_BINARY: testroots,
    CASTBRIDGE_ARGS: JSON.stringify([receiver.roots]),
  });
  assert.equal(cast.status, 0, cast.stderr);
  assert.match(cast.stdout, /^connected from 127\.0\.0\.1\nstatus: PLAYING at 0\.0 s\ncasting; Ctrl-C stops\n/);
  assert.match(cast.stdout, /status: IDLE \(CANCELLED\)/);
  await receiver.waitFor((e) => e.event === "closed");
  const media = receiver.frames("urn:x-cast:com.google.cast.media").map((f) => f.payload);
  assert.deepEqual(media.map((p) => p.type), ["LOAD", "STOP"]);
  assert.deepEqual(media[0].media, { contentId: url, contentType: "video/webm", streamType: "BUFFERED" });

  // Joining where nothing runs launches nothing.
  const idle = await FakeReceiver.start(t);
  const nothing = await runExample(app, "remote.mjs", [idle.host, String(idle.port), "pause"], {
    CASTBRIDGE_BINARY: testroots,
    CASTBRIDGE_ARGS: JSON.stringify([idle.roots]),
  });
  assert.deepEqual([nothing.status, nothing.stdout, nothing.stderr], [1, "", "remote: nothing is being cast\n"]);
  await idle.waitFor((e) => e.event === "closed");
  assert.deepEqual(idle.frames("urn:x-cast:com.google.cast.receiver").map((f) => f.payload.type), ["GET_STATUS"]);

  // Joining what another sender cast, through the stand-in that plays a table of exchanges.
  const table = path.join(work, "remote.json");
  writeFileSync(table, JSON.stringify({ cases: [{ name: "pause", steps: remotePause }] }));
  const paused = await runExample(app, "remote.mjs", ["127.0.0.1", "8009", "pause"], {
    CASTBRIDGE_BINARY: "python3",
    CASTBRIDGE_ARGS: JSON.stringify([path.join(projectDir, "hosts", "exchanges", "standin.py"), table, "pause"]),
  });
  assert.deepEqual([paused.status, paused.stdout, paused.stderr], [0, "PAUSED\n", ""]);

  // Watching, with a stand-in for the browse; Ctrl-C while it waits for the next browse.
  const listed = JSON.stringify([
    { id: "k", name: "K\\195\\188che", address: "10.0.0.1", port: 8009 },
    { id: "b", name: "Bedroom", address: "10.0.0.2", port: 8010 },
  ]);
  const watched = await runExample(app, "watch-receivers.mjs", [], {
    CASTBRIDGE_BINARY: "/bin/sh",
    CASTBRIDGE_ARGS: JSON.stringify(["-c", `printf '%s\\n' '${listed}'`, "sh"]),
  }, /Bedroom.*\n/);
  assert.deepEqual([watched.status, watched.stderr], [0, ""]);
  assert.equal(watched.stdout, "added K\u00fcche (k) at 10.0.0.1 port 8009\nadded Bedroom (b) at 10.0.0.2 port 8010\n");
});

// What the program and the receiver say when remote.mjs pauses what another sender plays.
const remotePause = [
  { sent: [1, "connection", "receiver-0", { type: "CONNECT" }] },
  { sent: [2, "receiver", "receiver-0", { type: "GET_STATUS" }] },
  { receive: ["receiver", { type: "RECEIVER_STATUS", requestId: 2,
    status: { applications: [{ appId: "CC1AD845", transportId: "web-3", sessionId: "s-3" }] } }] },
  { sent: [3, "connection", "web-3", { type: "CONNECT" }] },
  { sent: [4, "media", "web-3", { type: "GET_STATUS" }] },
  { receive: ["media", { type: "MEDIA_STATUS", requestId: 4, status: [{ mediaSessionId: 5, playerState: "PLAYING" }] }] },
  { sent: [5, "media", "web-3", { type: "PAUSE", mediaSessionId: 5 }] },
  { receive: ["media", { type: "MEDIA_STATUS", requestId: 5, status: [{ mediaSessionId: 5, playerState: "PAUSED" }] }] },
];

test("pack.mjs writes the Windows package with castbridge.exe, and Windows looks for castbridge.exe", async (t) => {
  const work = scratchDir(t);
  // A stand-in with just the headers that are checked: "MZ", the PE header's offset, "PE\0\0",
  // the x86-64 machine and the PE32+ magic.
  const exe = Buffer.alloc(256);
  exe.write("MZ", 0, "latin1");
  exe.writeUInt32LE(0x40, 0x3c);
  exe.write("PE\0\0", 0x40, "latin1");
  exe.writeUInt16LE(0x8664, 0x44);
  exe.writeUInt16LE(0x20b, 0x58);
  const standIn = path.join(work, "castbridge.exe");
  writeFileSync(standIn, exe);
  const texts = path.join(work, "licenses");
  mkdirSync(texts);
  writeFileSync(path.join(texts, "OpenSSL"), "the licence of a linked library\n");
  const packArgs = ["--win32-x64", standIn, "--licenses-win32-x64", texts];
  const [one, two] = [path.join(work, "one"), path.join(work, "two")];
  const tarballs = (await run(process.execPath, [pack, "--out", one, ...packArgs])).stdout.trim().split("\n");
  await run(process.execPath, [pack, "--out", two, ...packArgs]);
  assert.deepEqual(tarballs, [path.join(one, `castbridge-${version}.tgz`), path.join(one, `castbridge-win32-x64-${version}.tgz`)]);
  for (const file of tarballs) assert.ok(readFileSync(file).equals(readFileSync(path.join(two, path.basename(file)))), `${file} differs`);
  const listing = (await run("tar", ["tvzf", tarballs[1]])).stdout;
  assert.match(listing, /^-rwxr-xr-x 0\/0 .* package\/bin\/castbridge\.exe$/m);
  assert.match(listing, /^-rw-r--r-- 0\/0 .* package\/licenses\/OpenSSL$/m);
  assert.doesNotMatch(listing, /package\/bin\/castbridge$/m);
  const manifest = JSON.parse((await run("tar", ["xzfO", tarballs[1], "package/package.json"])).stdout);
  assert.deepEqual([manifest.name, manifest.version, manifest.os, manifest.cpu], ["castbridge-win32-x64", version, ["win32"], ["x64"]]);
  const main = JSON.parse((await run("tar", ["xzfO", tarballs[0], "package/package.json"])).stdout);
  assert.equal(main.optionalDependencies["castbridge-win32-x64"], version);
  await assert.rejects(execFileAsync(process.execPath, [pack, "--out", path.join(work, "bad"), "--win32-x64", castbridge]), (error) => {
    assert.equal(error.code, 2);
    assert.match(error.stderr, /is not a PE32\+ x86-64 Windows executable/);
    return true;
  });

  // The choice of the executable, with the platform given: castbridge.exe of the Windows package.
  const app = path.join(work, "app");
  const installed = path.join(app, "node_modules", "castbridge-win32-x64");
  mkdirSync(path.join(installed, "bin"), { recursive: true });
  writeFileSync(path.join(installed, "package.json"), '{"name":"castbridge-win32-x64","version":"0.0.0"}\n');
  writeFileSync(path.join(installed, "bin", "castbridge.exe"), exe, { mode: 0o755 });
  const here = path.join(app, "node_modules", "castbridge");
  mkdirSync(here);
  for (const name of ["index.cjs", "index.js", "package.json"]) copyFileSync(path.join(packageDir, name), path.join(here, name));
  const chosen = await run(process.execPath, ["-e",
    'const c = require("castbridge"); process.stdout.write(c.executablePath({ platform: "win32", arch: "x64" }));'], { cwd: app });
  assert.equal(chosen.stdout, path.join(installed, "bin", "castbridge.exe"));
  const missing = await run(process.execPath, ["-e",
    'const c = require("castbridge"); try { c.executablePath({ platform: "linux", arch: "x64" }) } catch (e) { process.stdout.write(e.message) }'], { cwd: app });
  assert.match(missing.stdout, /castbridge-linux-x64 is not installed/);
});
