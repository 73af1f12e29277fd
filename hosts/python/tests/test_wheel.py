"""The wheels of build_wheels.py: their bytes, and what a fresh virtual environment gets from
installing one with no index (no network)."""

import base64
import csv
import hashlib
import io
import json
import os
import platform
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import zipfile

import support

import castbridge
from support import RelayTestCase

BUILD = os.path.join(support.PACKAGE_ROOT, "build_wheels.py")
EXAMPLES = os.path.join(support.PROJECT, "examples")
EXAMPLE = os.path.join(EXAMPLES, "cast_url.py")
STANDIN = os.path.join(support.PROJECT, "hosts", "exchanges", "standin.py")
# What the program and the receiver say when remote.py pauses what another sender plays.
REMOTE_PAUSE = [
    {"sent": [1, "connection", "receiver-0", {"type": "CONNECT"}]},
    {"sent": [2, "receiver", "receiver-0", {"type": "GET_STATUS"}]},
    {"receive": ["receiver", {"type": "RECEIVER_STATUS", "requestId": 2, "status": {
        "applications": [{"appId": "CC1AD845", "transportId": "web-3", "sessionId": "s-3"}]}}]},
    {"sent": [3, "connection", "web-3", {"type": "CONNECT"}]},
    {"sent": [4, "media", "web-3", {"type": "GET_STATUS"}]},
    {"receive": ["media", {"type": "MEDIA_STATUS", "requestId": 4,
                           "status": [{"mediaSessionId": 5, "playerState": "PLAYING"}]}]},
    {"sent": [5, "media", "web-3", {"type": "PAUSE", "mediaSessionId": 5}]},
    {"receive": ["media", {"type": "MEDIA_STATUS", "requestId": 5,
                           "status": [{"mediaSessionId": 5, "playerState": "PAUSED"}]}]},
]
ARCHES = ("x86_64", "aarch64")
EPOCH = 1700000000  # 2023-11-14 22:13:20 UTC

with open(os.path.join(support.PROJECT, "VERSION")) as f:
    VERSION = f.read().strip()


def build(out_dir, arch, executable, epoch=EPOCH, licenses=None):
    env = dict(os.environ)
    env.pop("SOURCE_DATE_EPOCH", None)
    if epoch is not None:
        env["SOURCE_DATE_EPOCH"] = str(epoch)
    argv = [sys.executable, BUILD, out_dir, f"--{arch}", executable]
    if licenses is not None:
        argv += [f"--licenses-{arch}", licenses]
    return subprocess.run(argv, env=env, capture_output=True, text=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Wheels(RelayTestCase):
    @classmethod
    def setUpClass(cls):
        support.need(support.CASTBRIDGE)
        cls.arch = platform.machine()
        if cls.arch not in ARCHES:
            raise unittest.SkipTest(f"no wheel for {cls.arch}")
        cls.tmp = tempfile.mkdtemp(prefix="castbridge-wheels-")
        cls.texts = os.path.join(cls.tmp, "licenses")
        os.mkdir(cls.texts)
        with open(os.path.join(cls.texts, "OpenSSL"), "w") as f:
            f.write("the licence of a linked library\n")
        done = build(os.path.join(cls.tmp, "one"), cls.arch, support.CASTBRIDGE, licenses=cls.texts)
        if done.returncode != 0:
            raise AssertionError(done.stderr)
        cls.printed = done.stdout.splitlines()
        cls.any, cls.platform = cls.printed

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_file_names_and_contents(self):
        self.assertEqual([os.path.basename(p) for p in self.printed], [
            f"castbridge-{VERSION}-py3-none-any.whl",
            f"castbridge-{VERSION}-py3-none-manylinux_2_17_{self.arch}.whl",
        ])
        dist_info = f"castbridge-{VERSION}.dist-info"
        for path in self.printed:
            with self.subTest(wheel=os.path.basename(path)), zipfile.ZipFile(path) as whl:
                self.assertIsNone(whl.testzip())
                names = whl.namelist()
                package = [n for n in names if not n.startswith(dist_info + "/")]
                platform_wheel = "manylinux" in path
                texts = ["LICENSE", "OpenSSL"] if platform_wheel else ["LICENSE"]
                self.assertEqual(names, package + [f"{dist_info}/licenses/{n}" for n in texts]
                                 + [f"{dist_info}/{n}" for n in ("METADATA", "WHEEL", "RECORD")])
                licence = whl.read(f"{dist_info}/METADATA").decode().split("\n")[4]
                self.assertEqual(licence, "License: Apache-2.0 AND LGPL-2.1-or-later AND GPL-3.0-or-later"
                                 " WITH GCC-exception-3.1" if platform_wheel else "License: Apache-2.0")
                self.assertEqual(package, sorted(package))
                self.assertIn("castbridge/py.typed", package)
                self.assertIn("castbridge/aio.py", package)
                self.assertFalse([n for n in package if "__pycache__" in n or n.endswith(".pyc")])

                # RECORD: every other entry with its digest and size, itself without.
                rows = list(csv.reader(io.TextIOWrapper(whl.open(f"{dist_info}/RECORD"))))
                self.assertEqual([r[0] for r in rows], names)
                self.assertEqual(rows[-1], [f"{dist_info}/RECORD", "", ""])
                for name, digest, size in rows[:-1]:
                    data = whl.read(name)
                    expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest())
                    self.assertEqual(digest, "sha256=" + expected.rstrip(b"=").decode(), name)
                    self.assertEqual(int(size), len(data), name)

                for info in whl.infolist():
                    executable = info.filename == "castbridge/bin/castbridge"
                    self.assertEqual(info.external_attr >> 16, 0o100755 if executable else 0o100644,
                                     info.filename)
                    self.assertEqual(info.date_time, (2023, 11, 14, 22, 13, 20), info.filename)

                wheel = whl.read(f"{dist_info}/WHEEL").decode()
                tag = os.path.basename(path)[len(f"castbridge-{VERSION}-"):-len(".whl")]
                self.assertIn(f"\nTag: {tag}\n", wheel)
                purelib = "true" if tag == "py3-none-any" else "false"
                self.assertIn(f"\nRoot-Is-Purelib: {purelib}\n", wheel)
                metadata = whl.read(f"{dist_info}/METADATA").decode()
                for header in ("Metadata-Version: 2.1", "Name: castbridge",
                               f"Version: {VERSION}", "Requires-Python: >=3.9"):
                    self.assertIn(header + "\n", metadata.split("\n\n")[0] + "\n")
                self.assertEqual(whl.read("castbridge/_version.py").decode(),
                                 f'__version__ = "{VERSION}"\n')
                bundled = whl.read("castbridge/bin/castbridge") if tag != "py3-none-any" else None
                self.assertEqual(bundled, None if tag == "py3-none-any" else read(support.CASTBRIDGE))

    def test_the_same_input_gives_the_same_bytes(self):
        again = build(os.path.join(self.tmp, "again"), self.arch, support.CASTBRIDGE, licenses=self.texts)
        self.assertEqual(again.returncode, 0, again.stderr)
        for first, second in zip(self.printed, again.stdout.splitlines()):
            self.assertEqual(read(first), read(second), os.path.basename(first))
        undated = build(os.path.join(self.tmp, "undated"), self.arch, support.CASTBRIDGE, None)
        with zipfile.ZipFile(undated.stdout.splitlines()[1]) as whl:
            self.assertEqual({i.date_time for i in whl.infolist()}, {(1980, 1, 1, 0, 0, 0)})

    def test_an_executable_of_the_other_architecture_is_refused(self):
        other = [a for a in ARCHES if a != self.arch][0]
        out = os.path.join(self.tmp, "refused")
        done = build(out, other, support.CASTBRIDGE)
        self.assertEqual(done.returncode, 1)
        self.assertIn(f"is not an {other} executable", done.stderr)
        self.assertFalse(os.path.exists(out))

    def test_a_windows_wheel_carries_castbridge_exe(self):
        # A stand-in with just the headers that are checked: "MZ", the PE header's offset,
        # "PE\0\0", the x86-64 machine and the PE32+ magic.
        exe = bytearray(256)
        exe[:2] = b"MZ"
        exe[0x3C:0x40] = (0x40).to_bytes(4, "little")
        exe[0x40:0x46] = b"PE\0\0" + (0x8664).to_bytes(2, "little")
        exe[0x58:0x5A] = (0x20B).to_bytes(2, "little")
        stand_in = os.path.join(self.tmp, "castbridge.exe")
        with open(stand_in, "wb") as f:
            f.write(bytes(exe))
        outs = [os.path.join(self.tmp, name) for name in ("win-one", "win-two")]
        wheels = []
        for out in outs:
            done = build(out, "windows-x86_64", stand_in, licenses=self.texts)
            self.assertEqual(done.returncode, 0, done.stderr)
            wheels.append(done.stdout.splitlines())
        self.assertEqual([os.path.basename(p) for p in wheels[0]], [
            f"castbridge-{VERSION}-py3-none-any.whl", f"castbridge-{VERSION}-py3-none-win_amd64.whl"])
        self.assertEqual(read(wheels[0][1]), read(wheels[1][1]))
        dist_info = f"castbridge-{VERSION}.dist-info"
        with zipfile.ZipFile(wheels[0][1]) as whl:
            self.assertEqual(whl.read("castbridge/bin/castbridge.exe"), bytes(exe))
            self.assertNotIn("castbridge/bin/castbridge", whl.namelist())
            self.assertIn(f"{dist_info}/licenses/OpenSSL", whl.namelist())
            self.assertIn(b"Tag: py3-none-win_amd64\n", whl.read(f"{dist_info}/WHEEL"))
            self.assertIn(b"Operating System :: Microsoft :: Windows", whl.read(f"{dist_info}/METADATA"))
        # An ELF executable is not a Windows one.
        refused = build(os.path.join(self.tmp, "win-refused"), "windows-x86_64", support.CASTBRIDGE)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("is not a PE32+ x86-64 Windows executable", refused.stderr)

    def test_the_executable_looked_for_depends_on_the_platform(self):
        from castbridge import _common
        for system, name in (("win32", "castbridge.exe"), ("linux", "castbridge"), ("darwin", "castbridge")):
            with self.subTest(system=system):
                path = _common.bundled_executable(system)
                self.assertEqual(os.path.basename(path), name)
                self.assertEqual(os.path.basename(os.path.dirname(path)), "bin")
                with self.assertRaises(castbridge.CastbridgeError) as caught:
                    _common.executable(None, system)
                self.assertIn(path, str(caught.exception))

    def test_the_any_wheel_asks_for_binary(self):
        # A pure wheel is importable straight from the zip.
        script = (
            "import castbridge\n"
            "print(castbridge.__file__)\n"
            "try:\n"
            "    castbridge.connect('127.0.0.1', 8009)\n"
            "except castbridge.CastbridgeError as e:\n"
            "    print(e)\n"
            f"try:\n"
            f"    castbridge.connect('not-an-address', 8009, binary={support.CASTBRIDGE!r})\n"
            "except castbridge.CastbridgeError as e:\n"
            "    print(e)\n"
        )
        done = subprocess.run([sys.executable, "-I", "-c", f"import sys; sys.path.insert(0, "
                               f"{self.any!r})\n" + script], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        where, no_executable, with_binary = done.stdout.splitlines()
        self.assertTrue(where.startswith(self.any + os.sep), where)
        self.assertIn("no executable for this platform", no_executable)
        self.assertIn("pass binary=", no_executable)
        self.assertEqual(with_binary, "invalid Cast address")

    def test_installed_into_a_fresh_venv_it_finds_its_executable_and_runs_the_example(self):
        fake = self.fake()
        venv = os.path.join(self.tmp, "venv")
        subprocess.run([sys.executable, "-m", "venv", venv], check=True)
        python = os.path.join(venv, "bin", "python")
        env = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1")
        env.pop("PYTHONPATH", None)
        pip = subprocess.run([python, "-m", "pip", "install", "--no-index", "--no-cache-dir",
                              "--quiet", self.platform], env=env, capture_output=True, text=True)
        self.assertEqual(pip.returncode, 0, pip.stderr)

        probe = (
            "import json, os, subprocess, castbridge\n"
            "exe = os.path.join(os.path.dirname(castbridge.__file__), 'bin', 'castbridge')\n"
            "run = subprocess.run([exe], capture_output=True, text=True)\n"
            "try:\n"
            "    castbridge.connect('not-an-address', 8009)\n"
            "    error = None\n"
            "except castbridge.CastbridgeError as e:\n"
            "    error = str(e)\n"
            "print(json.dumps({'file': castbridge.__file__, 'version': castbridge.__version__,\n"
            "                  'mode': os.stat(exe).st_mode, 'out': run.stdout,\n"
            "                  'status': run.returncode, 'error': error}))\n"
        )
        done = subprocess.run([python, "-I", "-c", probe], env=env, cwd=self.tmp,
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        found = json.loads(done.stdout)
        self.assertTrue(found["file"].startswith(os.path.realpath(venv) + os.sep)
                        or found["file"].startswith(venv + os.sep), found["file"])
        self.assertEqual(found["version"], VERSION)
        self.assertEqual(found["mode"] & 0o777, 0o755)
        self.assertEqual(found["out"], '{"error":"expected discover, discover-fcast or address '
                                       'and port","event":"error"}\n')
        self.assertEqual(found["status"], 1)
        # connect() without binary= ran the bundled executable, which refused the address.
        self.assertEqual(found["error"], "invalid Cast address")

        # The example, through its testing hook, against the fake receiver; Ctrl-C stops it.
        example_env = dict(env, CASTBRIDGE_BINARY=support.TESTROOTS,
                           CASTBRIDGE_ARGS=json.dumps([fake.roots]))
        example = subprocess.Popen(
            [python, EXAMPLE, fake.host, str(fake.port), "https://example.com/a.mp4"],
            env=example_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: example.poll() is None and example.kill())
        lines = []
        for line in example.stdout:
            lines.append(line.rstrip("\n"))
            if line.startswith("PLAYING"):
                break
        example.send_signal(signal.SIGINT)
        rest, err = example.communicate(timeout=support.PATIENCE)
        lines += rest.splitlines()
        self.assertEqual(example.returncode, 0, err)
        self.assertEqual(lines, ["connected from 127.0.0.1", "PLAYING", "IDLE (CANCELLED)"])
        self.assertEqual(err, "")
        media = [f["payload"] for f in fake.wait_frames("urn:x-cast:com.google.cast.media", 2)]
        self.assertEqual([p["type"] for p in media], ["LOAD", "STOP"])
        self.assertEqual(media[0]["media"]["contentType"], "video/mp4")
        fake.wait_event(lambda e: e["event"] == "closed")

        # Joining where nothing runs launches nothing.
        idle = self.fake()
        nothing = subprocess.run(
            [python, os.path.join(EXAMPLES, "remote.py"), idle.host, str(idle.port), "pause"],
            env=dict(env, CASTBRIDGE_BINARY=support.TESTROOTS, CASTBRIDGE_ARGS=json.dumps([idle.roots])),
            capture_output=True, text=True, timeout=support.PATIENCE)
        self.assertEqual((nothing.returncode, nothing.stdout, nothing.stderr),
                         (1, "", "remote: nothing is being cast\n"))
        idle.wait_event(lambda e: e["event"] == "closed")
        self.assertEqual([f["payload"]["type"] for f in idle.frames("urn:x-cast:com.google.cast.receiver")],
                         ["GET_STATUS"])

        # Joining what another sender cast, through the stand-in that plays a table of exchanges.
        table = os.path.join(self.tmp, "remote.json")
        with open(table, "w") as f:
            json.dump({"cases": [{"name": "pause", "steps": REMOTE_PAUSE}]}, f)
        paused = subprocess.run(
            [python, os.path.join(EXAMPLES, "remote.py"), "127.0.0.1", "8009", "pause"],
            env=dict(env, CASTBRIDGE_BINARY=sys.executable,
                     CASTBRIDGE_ARGS=json.dumps([STANDIN, table, "pause"])),
            capture_output=True, text=True, timeout=support.PATIENCE)
        self.assertEqual((paused.returncode, paused.stdout, paused.stderr), (0, "PAUSED\n", ""))

        # Watching, with a stand-in for the browse; Ctrl-C while it waits for the next browse.
        listed = json.dumps([{"id": "k", "name": "K\\195\\188che", "address": "10.0.0.1", "port": 8009},
                             {"id": "b", "name": "Bedroom", "address": "10.0.0.2", "port": 8010}])
        watcher = subprocess.Popen(
            [python, os.path.join(EXAMPLES, "watch_receivers.py")],
            env=dict(env, CASTBRIDGE_BINARY="/bin/sh",
                     CASTBRIDGE_ARGS=json.dumps(["-c", f"printf '%s\\n' '{listed}'", "sh"])),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: watcher.poll() is None and watcher.kill())
        lines = [watcher.stdout.readline(), watcher.stdout.readline()]
        watcher.send_signal(signal.SIGINT)
        rest, err = watcher.communicate(timeout=support.PATIENCE)
        self.assertEqual((watcher.returncode, err), (0, ""))
        self.assertEqual(lines + [rest], ["added K\u00fcche (k) at 10.0.0.1 port 8009\n",
                                          "added Bedroom (b) at 10.0.0.2 port 8010\n", ""])


if __name__ == "__main__":
    unittest.main()
