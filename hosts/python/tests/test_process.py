"""Starting castbridge and reading how it ended, before any receiver is involved: the real
program with arguments it refuses, and shell stand-ins for ends it never shows on loopback."""

import asyncio
import os
import socket
import stat
import tempfile
import unittest

import support  # noqa: F401  (puts the package on the path)

import castbridge
import castbridge.aio
from castbridge import CastbridgeError


def sh(script: str):
    """Options that run a shell script in place of castbridge; "$@" holds its arguments."""
    return {"binary": "/bin/sh", "args": ["-c", script, "sh"]}


def connect_sync(address, port, **options):
    castbridge.connect(address, port, **options).close()


def connect_async(address, port, **options):
    async def run():
        conn = await castbridge.aio.connect(address, port, **options)
        await conn.close()

    asyncio.run(run())


FRONT_ENDS = {"sync": connect_sync, "asyncio": connect_async}


def closed_port() -> int:
    """A loopback port that refuses connections: bound, never listening."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    return port, s


class ConnectFailures(unittest.TestCase):
    def test_each_way_of_failing_has_its_code_and_text(self):
        support.need(support.CASTBRIDGE)
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        not_executable = os.path.join(tmp.name, "castbridge")
        with open(not_executable, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(not_executable, stat.S_IRUSR | stat.S_IWUSR)
        port, holder = closed_port()
        self.addCleanup(holder.close)
        real = {"binary": support.CASTBRIDGE}
        missing = "/nonexistent/castbridge"
        event = '{"code":"CAST_AUDIO_ONLY","error":"Cast certificate is restricted to audio","event":"error"}'
        cases = [
            # (address, port, options, code, message)
            ("127.0.0.1", 8009, {"binary": missing}, None,
             f"cannot start castbridge executable {missing}: No such file or directory"),
            ("127.0.0.1", 8009, {"binary": not_executable}, None,
             f"cannot start castbridge executable {not_executable}: Permission denied"),
            ("fe80::1%eth0", 8009, real, None, "invalid Cast address"),
            ("127.0.0.1", 99999, real, None, "invalid Cast address"),
            ("127.0.0.1", port, real, None,
             f"dial tcp 127.0.0.1:{port}: connect: Connection refused"),
            # The options' args come before the program's own arguments.
            ("127.0.0.1", 8009, sh('echo "$@" >&2; exit 3'), None,
             "castbridge exited with status 3: 127.0.0.1 8009"),
            ("127.0.0.1", 8009, sh("exit 1"), None, "castbridge exited with status 1"),
            ("127.0.0.1", 8009, sh("kill -9 $$"), None, "castbridge was ended by signal SIGKILL"),
            ("127.0.0.1", 8009, sh("exit 0"), None,
             "castbridge exited with status 0 before it connected"),
            ("127.0.0.1", 8009, sh(f"echo '{event}'; echo text >&2; exit 1"), "CAST_AUDIO_ONLY",
             "Cast certificate is restricted to audio"),
        ]
        for front, connect in FRONT_ENDS.items():
            for address, port_, options, code, message in cases:
                with self.subTest(front=front, address=address, port=port_, options=options):
                    with self.assertRaises(CastbridgeError) as caught:
                        connect(address, port_, **options)
                    self.assertEqual(str(caught.exception), message)
                    self.assertEqual(caught.exception.code, code)

    def test_arguments_of_the_wrong_kind_are_refused_before_starting(self):
        cases = [
            ("127.0.0.1", "8009", {}),
            ("127.0.0.1", True, {}),
            (b"127.0.0.1", 8009, {}),
            ("127.0.0.1", 8009, {"args": "--flag"}),
        ]
        for address, port, options in cases:
            with self.subTest(address=address, port=port, options=options):
                with self.assertRaises(TypeError):
                    castbridge.connect(address, port, binary="/nonexistent", **options)
                with self.assertRaises(TypeError):
                    castbridge.aio.connect(address, port, binary="/nonexistent", **options)
        # "no" is a true value: FCast would be browsed for where Google Cast was meant.
        for call in (castbridge.discover, castbridge.watch, castbridge.aio.watch):
            with self.subTest(call=call.__module__ + "." + call.__name__):
                with self.assertRaises(TypeError):
                    call("no", binary="/nonexistent")
        with self.assertRaises(TypeError):
            asyncio.run(castbridge.aio.discover("no", binary="/nonexistent"))

    @unittest.skipIf(os.path.exists(castbridge._common.BUNDLED_EXECUTABLE),
                     "this checkout has an executable inside the package")
    def test_a_package_without_executable_says_to_pass_binary(self):
        calls = [
            lambda: castbridge.connect("127.0.0.1", 8009),
            lambda: castbridge.discover(),
            lambda: asyncio.run(castbridge.aio.discover(fcast=True)),
        ]
        for call in calls:
            with self.assertRaises(CastbridgeError) as caught:
                call()
            self.assertIn("no executable for this platform", str(caught.exception))
            self.assertIn("binary=", str(caught.exception))


class DiscoverEnds(unittest.TestCase):
    """The real listing and its failures are in test_discovery (network namespaces)."""

    def test_a_program_that_does_not_finish_is_killed(self):
        for front in ("sync", "asyncio"):
            with self.subTest(front=front):
                options = dict(sh("exec sleep 60"), timeout=0.2)
                with self.assertRaises(CastbridgeError) as caught:
                    if front == "sync":
                        castbridge.discover(**options)
                    else:
                        asyncio.run(castbridge.aio.discover(**options))
                self.assertEqual(str(caught.exception),
                                 "castbridge discover did not finish within 0.2 s")
                self.assertIsNone(caught.exception.code)

    def test_output_that_is_not_a_listing(self):
        cases = [
            (sh("exit 0"), "castbridge ended without a list of receivers"),
            (sh("echo '{}'"), "castbridge ended without a list of receivers"),
            (sh('echo "$1" >&2; exit 1'), "castbridge exited with status 1: discover"),
            (sh("echo '[]'; exit 1"), "castbridge exited with status 1"),
            (sh("""echo '[]'; echo '{"error":"late","event":"error"}'"""), "late"),
            (sh("kill -9 $$"), "castbridge was ended by signal SIGKILL"),
        ]
        for options, message in cases:
            with self.subTest(options=options):
                with self.assertRaises(CastbridgeError) as caught:
                    castbridge.discover(**options)
                self.assertEqual(str(caught.exception), message)

    def test_the_first_array_is_the_listing_whatever_else_is_printed(self):
        a = '{"id":"a","name":"A","address":"10.0.0.1","port":8009}'
        options = sh(f"echo 'not json'; echo '{{}}'; echo '[{a}]'; echo '[]'")
        for front in ("sync", "asyncio"):
            with self.subTest(front=front):
                if front == "sync":
                    found = castbridge.discover(**options)
                else:
                    found = asyncio.run(castbridge.aio.discover(**options))
                self.assertEqual(found, [castbridge.Receiver("a", "A", "10.0.0.1", 8009)])


if __name__ == "__main__":
    unittest.main()
