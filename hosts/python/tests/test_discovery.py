"""discover() with the real program inside network namespaces made here (root only): the
program's namespace joined by a veth pair to one where the project's crafted mDNS responder
answers. Nothing else ever sees these multicast queries."""

import asyncio
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import support

import castbridge
import castbridge.aio
from castbridge import CastbridgeError, Receiver

RESPONDER = os.path.join(support.PROJECT, "tests", "mdns", "tools", "responder.py")
PREFIX = "cbpy-"


def run(*argv, namespace=None):
    if namespace is not None:
        argv = ("ip", "netns", "exec", namespace, *argv)
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} failed ({done.returncode}): {done.stderr}")


def remove_stale_namespaces():
    """Namespaces of test runs that were killed would otherwise stay."""
    try:
        names = os.listdir("/run/netns")
    except OSError:
        return
    for name in names:
        parts = name.split("-")  # cbpy-<p|r>-<pid>-<n>
        if not name.startswith(PREFIX) or len(parts) != 4 or not parts[2].isdigit():
            continue
        pid = int(parts[2])
        if pid == os.getpid():
            continue
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            subprocess.run(["ip", "netns", "del", name], stderr=subprocess.DEVNULL)
        except PermissionError:
            pass


class NetnsPair:
    """Program side cbv0 10.77.0.1/24, fd77::1/64; responder side cbv1 10.77.0.2/24, fd77::2/64.
    With veth=False the program's namespace has only its loopback interface, which is down."""

    counter = 0

    def __init__(self, veth=True):
        NetnsPair.counter += 1
        suffix = f"{os.getpid()}-{NetnsPair.counter}"
        self.program = f"{PREFIX}p-{suffix}"
        self.responder = f"{PREFIX}r-{suffix}"
        self.dir = tempfile.mkdtemp(prefix=f"{PREFIX}{suffix}-")
        self.responder_proc = None
        try:
            self._set_up(veth)
        except BaseException:
            self.remove()
            raise

    def _set_up(self, veth):
        for ns in (self.program, self.responder):
            run("ip", "netns", "add", ns)
            # Duplicate address detection would hold the IPv6 addresses back for a while.
            run("sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0",
               "net.ipv6.conf.default.accept_dad=0", namespace=ns)
        if not veth:
            return
        run("ip", "link", "add", "cbv0", "type", "veth", "peer", "name", "cbv1", "netns",
           self.responder, namespace=self.program)
        run("ip", "addr", "add", "10.77.0.1/24", "dev", "cbv0", namespace=self.program)
        run("ip", "-6", "addr", "add", "fd77::1/64", "dev", "cbv0", "nodad", namespace=self.program)
        run("ip", "addr", "add", "10.77.0.2/24", "dev", "cbv1", namespace=self.responder)
        run("ip", "-6", "addr", "add", "fd77::2/64", "dev", "cbv1", "nodad", namespace=self.responder)
        run("ip", "link", "set", "cbv0", "up", namespace=self.program)
        run("ip", "link", "set", "cbv1", "up", namespace=self.responder)
        # The running flag follows the carrier, a moment after "up".
        deadline = time.monotonic() + support.PATIENCE
        while not all(self._operstate(ns, dev) == "up"
                      for ns, dev in ((self.program, "cbv0"), (self.responder, "cbv1"))):
            if time.monotonic() > deadline:
                raise AssertionError("the veth pair did not come up")
            time.sleep(0.02)

    @staticmethod
    def _operstate(ns, dev):
        return subprocess.run(["ip", "netns", "exec", ns, "cat", f"/sys/class/net/{dev}/operstate"],
                              capture_output=True, text=True).stdout.strip()

    def start_responder(self, scenario):
        ready = os.path.join(self.dir, "ready.txt")
        log = open(os.path.join(self.dir, "responder.log"), "w")
        self.responder_proc = subprocess.Popen(
            ["ip", "netns", "exec", self.responder, "python3", RESPONDER, "--interface", "cbv1",
             "--scenario", scenario, "--log", os.path.join(self.dir, "queries.txt"),
             "--ready", ready],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        deadline = time.monotonic() + support.PATIENCE
        while not os.path.exists(ready):
            if time.monotonic() > deadline or self.responder_proc.poll() is not None:
                raise AssertionError("the responder did not start: " + self.responder_log())
            time.sleep(0.02)

    def responder_log(self):
        with open(os.path.join(self.dir, "responder.log")) as f:
            return f.read()

    def options(self):
        """discover() options that run castbridge inside the program's namespace."""
        return {"binary": "ip", "args": ["netns", "exec", self.program, support.CASTBRIDGE]}

    def remove(self):
        if self.responder_proc is not None and self.responder_proc.poll() is None:
            self.responder_proc.terminate()
            self.responder_proc.wait()
        for ns in (self.program, self.responder):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


@unittest.skipUnless(os.geteuid() == 0, "discovery tests need root to create network namespaces")
class Discover(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        support.need(support.CASTBRIDGE)
        remove_stale_namespaces()

    def pair(self, veth=True):
        pair = NetnsPair(veth)
        self.addCleanup(pair.remove)
        return pair

    def test_lists_google_cast_and_fcast_receivers(self):
        # Two pairs side by side, one browse each: the blocking API in a thread, asyncio here.
        google, fcast = self.pair(), self.pair()
        google.start_responder("few")
        fcast.start_responder("fcast")
        found = {}
        thread = threading.Thread(
            target=lambda: found.update(google=castbridge.discover(**google.options())))
        thread.start()
        found["fcast"] = asyncio.run(castbridge.aio.discover(fcast=True, **fcast.options()))
        thread.join(support.PATIENCE)
        self.assertEqual(sorted(found["google"]), [
            Receiver(f"r{i}", f"R{i}", f"10.77.0.{20 + i}", 8009) for i in range(3)
        ], google.responder_log())
        self.assertEqual(found["fcast"], [
            Receiver("Living Room", "Living Room", "10.77.0.2", 46899)
        ], fcast.responder_log())

    def test_a_failing_browse_is_an_error_without_code(self):
        lonely = self.pair(veth=False)
        for name, call in (
            ("sync", lambda: castbridge.discover(**lonely.options())),
            ("asyncio", lambda: asyncio.run(castbridge.aio.discover(**lonely.options()))),
        ):
            with self.subTest(front=name):
                with self.assertRaises(CastbridgeError) as caught:
                    call()
                self.assertEqual(str(caught.exception),
                                 "udp4: failed to join any of these interfaces: []")
                self.assertIsNone(caught.exception.code)


if __name__ == "__main__":
    unittest.main()
