#!/usr/bin/env node
// Writes the npm tarballs of castbridge and of its platform packages:
//
//   node hosts/node/pack.mjs --out DIR [--x64 EXECUTABLE] [--arm64 EXECUTABLE]
//                            [--win32-x64 EXECUTABLE]
//                            [--licenses-x64 DIR] [--licenses-arm64 DIR]
//                            [--licenses-win32-x64 DIR]
//
// castbridge-VERSION.tgz always, and castbridge-linux-ARCH-VERSION.tgz (or, for Windows,
// castbridge-win32-x64-VERSION.tgz with bin/castbridge.exe) for each executable given.
// Every package carries the project's LICENSE; a platform package also carries, under licenses/,
// the files of the directory given for it: the licence texts of what its executable links in.
// VERSION comes from the project's VERSION file and is written into every package.json packed.
// Each package is staged in a fresh directory with normalised modes (0644, executables and
// directories 0755) and packed by `npm pack` offline with scripts off; npm fixes the entries'
// times and owners and the gzip header, so the same inputs give the same bytes with the same
// npm and zlib. The tarballs' paths are printed, one per line.
import { execFileSync } from "node:child_process";
import {
  chmodSync,
  closeSync,
  copyFileSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readFileSync,
  readdirSync,
  readSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..", "..");

// The executables each platform package may hold: ELF machine numbers for Linux, the PE
// machine number for Windows. The key is the option's name.
const PLATFORMS = {
  x64: { dir: "linux-x64", format: "elf", machine: 62, label: "x86-64", exe: "castbridge" },
  arm64: { dir: "linux-arm64", format: "elf", machine: 183, label: "AArch64", exe: "castbridge" },
  "win32-x64": { dir: "win32-x64", format: "pe", machine: 0x8664, label: "x86-64", exe: "castbridge.exe" },
};

class PackError extends Error {}

// Thrown, not exited, so that the staging directory is removed on the way out.
function fail(message) {
  throw new PackError(message);
}

function readVersion() {
  const version = readFileSync(path.join(root, "VERSION"), "utf8").trim();
  if (!/^\d+\.\d+\.\d+(-[0-9A-Za-z.-]+)?$/.test(version)) fail(`VERSION holds no version: ${JSON.stringify(version)}`);
  return version;
}

// A swapped pair of executables would otherwise ship silently to the wrong machines.
function readHead(file, length, position = 0) {
  const buffer = Buffer.alloc(length);
  let fd;
  try {
    fd = openSync(file, "r");
    readSync(fd, buffer, 0, length, position);
  } catch (error) {
    fail(`cannot read ${file}: ${error.message}`);
  } finally {
    if (fd !== undefined) closeSync(fd);
  }
  return buffer;
}

function checkExecutable(file, platform) {
  let isFile = false;
  try {
    isFile = statSync(file).isFile();
  } catch (error) {
    fail(`cannot read ${file}: ${error.message}`);
  }
  if (!isFile) fail(`${file} is not a file`);
  if (platform.format === "pe") {
    // "MZ", the offset of the PE header at 0x3c, then "PE\0\0", the machine and, in the
    // optional header, the PE32+ magic 0x20b.
    const dos = readHead(file, 64);
    const offset = dos.readUInt32LE(0x3c);
    const pe = readHead(file, 26, offset);
    const ok = dos[0] === 0x4d && dos[1] === 0x5a && pe.readUInt32LE(0) === 0x4550 &&
      pe.readUInt16LE(4) === platform.machine && pe.readUInt16LE(24) === 0x20b;
    if (!ok) fail(`${file} is not a PE32+ ${platform.label} Windows executable`);
    return;
  }
  const header = readHead(file, 20);
  const elf = header.subarray(0, 4).equals(Buffer.from([0x7f, 0x45, 0x4c, 0x46]));
  if (!elf || header[4] !== 2 || header[5] !== 1 || header.readUInt16LE(18) !== platform.machine) {
    fail(`${file} is not a 64-bit little-endian ${platform.label} ELF executable`);
  }
}

// The files of a licence directory as staging entries under licenses/, sorted by name.
function licenceTexts(dir) {
  if (dir === undefined) return [];
  let names;
  try {
    names = readdirSync(dir).filter((name) => statSync(path.join(dir, name)).isFile());
  } catch (error) {
    fail(`cannot read the licence directory ${dir}: ${error.message}`);
  }
  return names.sort().map((name) => [`licenses/${name}`, path.join(dir, name), 0o644]);
}

function readJson(file) {
  return JSON.parse(readFileSync(file, "utf8"));
}

function stage(dir, files, manifest) {
  mkdirSync(dir, { mode: 0o755 });
  chmodSync(dir, 0o755);
  for (const [name, source, mode] of files) {
    const target = path.join(dir, name);
    mkdirSync(path.dirname(target), { recursive: true, mode: 0o755 });
    chmodSync(path.dirname(target), 0o755);
    copyFileSync(source, target);
    chmodSync(target, mode);
  }
  const target = path.join(dir, "package.json");
  writeFileSync(target, `${JSON.stringify(manifest, null, 2)}\n`);
  chmodSync(target, 0o644);
}

function npmPack(dir, out, cache) {
  const args = ["pack", "--json", "--offline", "--ignore-scripts", "--pack-destination", out, "--cache", cache];
  let output;
  try {
    output = execFileSync("npm", args, {
      cwd: dir,
      encoding: "utf8",
      stdio: ["ignore", "pipe", "inherit"],
      env: { ...process.env, npm_config_update_notifier: "false", npm_config_fund: "false" },
    });
  } catch (error) {
    fail(`npm pack failed in ${dir}: ${error.message}`);
  }
  return path.join(out, JSON.parse(output)[0].filename);
}

function main() {
  const { values } = parseArgs({
    options: {
      out: { type: "string" },
      x64: { type: "string" },
      arm64: { type: "string" },
      "win32-x64": { type: "string" },
      "licenses-x64": { type: "string" },
      "licenses-arm64": { type: "string" },
      "licenses-win32-x64": { type: "string" },
    },
  });
  if (values.out === undefined) {
    fail("usage: pack.mjs --out DIR [--x64 EXECUTABLE] [--arm64 EXECUTABLE] [--win32-x64 EXECUTABLE]");
  }
  const platforms = Object.keys(PLATFORMS).filter((arch) => values[arch] !== undefined);
  if (platforms.length === 0) fail("give at least one executable (--x64, --arm64 or --win32-x64)");
  for (const arch of platforms) checkExecutable(values[arch], PLATFORMS[arch]);

  const version = readVersion();
  const out = path.resolve(values.out);
  mkdirSync(out, { recursive: true });
  const work = mkdtempSync(path.join(tmpdir(), "castbridge-pack-"));
  try {
    const cache = path.join(work, "npm-cache");
    const tarballs = [];

    const main = readJson(path.join(here, "package.json"));
    main.version = version;
    for (const name of Object.keys(main.optionalDependencies)) main.optionalDependencies[name] = version;
    delete main.scripts;
    const licence = ["LICENSE", path.join(root, "LICENSE"), 0o644];
    stage(
      path.join(work, "castbridge"),
      [
        // The CommonJS declarations are the ES module's, under the name TypeScript looks for.
        ...main.files
          .filter((name) => name !== "LICENSE")
          .map((name) => [name, path.join(here, name === "index.d.cts" ? "index.d.ts" : name), 0o644]),
        licence,
      ],
      main,
    );
    tarballs.push(npmPack(path.join(work, "castbridge"), out, cache));

    for (const arch of platforms) {
      const source = path.join(here, "platforms", PLATFORMS[arch].dir);
      const manifest = readJson(path.join(source, "package.json"));
      manifest.version = version;
      const dir = path.join(work, PLATFORMS[arch].dir);
      stage(
        dir,
        [
          ["README.md", path.join(source, "README.md"), 0o644],
          [`bin/${PLATFORMS[arch].exe}`, values[arch], 0o755],
          licence,
          ...licenceTexts(values[`licenses-${arch}`]),
        ],
        manifest,
      );
      tarballs.push(npmPack(dir, out, cache));
    }
    for (const file of tarballs) process.stdout.write(`${file}\n`);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

try {
  main();
} catch (error) {
  if (!(error instanceof PackError)) throw error;
  process.stderr.write(`pack.mjs: ${error.message}\n`);
  process.exit(2);
}
