"""Shared by the tests: where the built executables are, and the fake Cast receiver as a child
process (castbridge-fake-receiver) with its event log."""

from __future__ import annotations

import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from typing import Any, Callable, Dict, List, Optional, Sequence

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.path.dirname(HERE)  # hosts/python
PROJECT = os.path.dirname(os.path.dirname(PACKAGE_ROOT))
sys.path.insert(0, PACKAGE_ROOT)

BUILD_DIR = os.environ.get("CB_BUILD_DIR") or os.path.join(PROJECT, "build", "gcc")
CASTBRIDGE = os.path.join(BUILD_DIR, "castbridge")
TESTROOTS = os.path.join(BUILD_DIR, "castbridge-testroots")
FAKE_RECEIVER = os.path.join(BUILD_DIR, "castbridge-fake-receiver")

TEST_NAMESPACE = "urn:x-cast:com.castbridge.test"
# A namespace the fake receiver never answers on.
SILENT_NAMESPACE = "urn:x-cast:com.example.silent"

# Long enough for a loaded machine; reaching it means the test has failed anyway.
PATIENCE = 10.0


def need(*paths: str) -> None:
    missing = [p for p in paths if not os.access(p, os.X_OK)]
    if missing:
        raise unittest.SkipTest(f"not built: {', '.join(missing)} (set CB_BUILD_DIR)")


_scratch_dir: List[str] = []


def _scratch() -> str:
    """A directory of this test run for the fake receivers' roots files."""
    if not _scratch_dir:
        _scratch_dir.append(tempfile.mkdtemp(prefix="castbridge-python-tests-"))
        atexit.register(shutil.rmtree, _scratch_dir[0], True)
        atexit.register(_stop_spares)  # runs first: the spares live in the directory
    return _scratch_dir[0]


class FakeReceiver:
    """castbridge-fake-receiver with the given options; its events are collected as they come."""

    def __init__(self, *options: str) -> None:
        """Starts the tool; ready() waits until it listens (it makes its PKI first, which takes
        a while, so tests start several before waiting for any)."""
        need(FAKE_RECEIVER, TESTROOTS)
        self.events: List[Dict[str, Any]] = []
        self._changed = threading.Condition()
        self.proc = subprocess.Popen(
            [FAKE_RECEIVER, *options],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            env=dict(os.environ, TMPDIR=_scratch()),
        )
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.host = ""
        self.port = 0
        self.roots = ""

    def ready(self) -> "FakeReceiver":
        listening = self.wait_event(lambda e: e["event"] == "listening")
        self.host, self.port, self.roots = listening["host"], listening["port"], listening["roots"]
        return self

    def _read(self) -> None:
        assert self.proc.stdout is not None
        for line in self.proc.stdout:
            event = json.loads(line)
            if event.get("event") == "frame" and event.get("payloadType") == "STRING":
                event["payload"] = json.loads(event["payload"])
            with self._changed:
                self.events.append(event)
                self._changed.notify_all()

    def options(self) -> Dict[str, Any]:
        """connect() options that make castbridge trust this receiver's test root."""
        return {"binary": TESTROOTS, "args": [self.roots]}

    def wait_event(self, match: Callable[[Dict[str, Any]], bool]) -> Dict[str, Any]:
        deadline = time.monotonic() + PATIENCE
        with self._changed:
            while True:
                for event in self.events:
                    if match(event):
                        return event
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError(f"no such event from the fake receiver: {self.events}")
                self._changed.wait(left)

    def frames(self, namespace: Optional[str] = None) -> List[Dict[str, Any]]:
        """The frames received so far (payloads parsed), optionally of one namespace."""
        with self._changed:
            return [
                e
                for e in self.events
                if e["event"] == "frame" and (namespace is None or e["namespace"] == namespace)
            ]

    def wait_frames(self, namespace: str, count: int) -> List[Dict[str, Any]]:
        """The frames of a namespace, once there are at least `count`."""
        self.wait_event(lambda e: len(self.frames(namespace)) >= count)
        return self.frames(namespace)

    def wait_all_frames(self, count: int) -> List[Dict[str, Any]]:
        """Every frame, once there are at least `count`: a reply can reach the test before the
        tool's report of the frame that asked for it."""
        self.wait_event(lambda e: len(self.frames()) >= count)
        return self.frames()

    def wait_frame(self, match: Callable[[Dict[str, Any]], bool]) -> Dict[str, Any]:
        return self.wait_event(lambda e: e["event"] == "frame" and match(e))

    def op(self, **op: Any) -> None:
        assert self.proc.stdin is not None
        self.proc.stdin.write(json.dumps(op).encode() + b"\n")
        self.proc.stdin.flush()

    def send(
        self,
        namespace: str,
        payload: Dict[str, Any],
        source: str = "receiver-0",
        destination: str = "sender-0",
    ) -> None:
        self.op(op="send", namespace=namespace, source=source, destination=destination,
                payload=json.dumps(payload))

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(PATIENCE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(PATIENCE)
        if self.proc.stdin is not None:
            self.proc.stdin.close()
        if self.proc.stdout is not None:
            self.proc.stdout.close()


# Fake receivers with the default options, started ahead of the tests that take them.
_spares: List[FakeReceiver] = []
SPARES = 2


def _stop_spares() -> None:
    while _spares:
        _spares.pop().stop()



class RelayTestCase(unittest.TestCase):
    """Hands out fake receivers that are stopped when the test ends."""

    def fake(self, *options: str) -> FakeReceiver:
        return self.fakes(options)[0]

    def fakes(self, *option_sets: Sequence[str]) -> List[FakeReceiver]:
        """One ready fake receiver per set of options, started side by side."""
        started = []
        for options in option_sets:
            fake = _spares.pop(0) if not options and _spares else FakeReceiver(*options)
            self.addCleanup(fake.stop)
            started.append(fake)
        while len(_spares) < SPARES:
            _spares.append(FakeReceiver())
        return [fake.ready() for fake in started]
