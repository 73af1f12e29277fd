"""What needs no receiver: the public functions' type hints, errors by kind, display names,
discovery's time-out with a wrapper that forks, and watch() over a stand-in that answers
differently on each browse."""

import asyncio
import inspect
import os
import shutil
import subprocess
import tempfile
import threading
import time
import typing
import unittest

import support

import castbridge
import castbridge.aio
from castbridge import CastbridgeError, Receiver, WatchEvent


def shell(script):
    return {"binary": "/bin/sh", "args": ["-c", script, "sh"]}


class Api(unittest.TestCase):
    def test_every_public_function_has_resolvable_type_hints(self):
        for module in (castbridge, castbridge.aio):
            for name in module.__all__:
                value = getattr(module, name)
                members = [value]
                if inspect.isclass(value):
                    members += [m for n, m in vars(value).items() if not n.startswith("_") and callable(m)]
                    members += [p.fget for p in vars(value).values() if isinstance(p, property)]
                for member in members:
                    if inspect.isfunction(member) or inspect.isclass(member):
                        with self.subTest(member=f"{module.__name__}.{name}.{getattr(member, '__name__', '')}"):
                            typing.get_type_hints(member)

    def test_errors_are_also_the_builtin_kind_they_mean(self):
        cases = [
            (castbridge.CastbridgeTimeoutError("t", "REQUEST_TIMEOUT"), TimeoutError),
            (castbridge.CastbridgeTimeoutError("t", "CONNECT_TIMEOUT"), TimeoutError),
            (castbridge.ConnectionClosedError("c", "CONNECTION_CLOSED"), ConnectionError),
        ]
        for error, kind in cases:
            with self.subTest(code=error.code):
                self.assertIsInstance(error, kind)
                self.assertIsInstance(error, CastbridgeError)
                self.assertEqual(str(error), error.args[0])

    def test_display_names_decode_dns_escapes(self):
        cases = [
            ("K\\195\\188che", "K\u00fcche"),
            ("Living\\ Room", "Living Room"),
            ("\\255abc", "\ufffdabc"),
            ("a\\", "a\\"),
            ("\\256", "256"),
            ("\\\\", "\\"),
            ("x\\19", "x19"),
        ]
        for name, shown in cases:
            with self.subTest(name=name):
                receiver = Receiver("id", name, "10.0.0.1", 8009)
                self.assertEqual(receiver.display_name, shown)
                self.assertEqual(receiver.name, name)

    def test_discovery_gives_up_on_a_wrapper_that_forks_and_ends_its_group(self):
        tmp = tempfile.mkdtemp(prefix="castbridge-python-fork-")
        self.addCleanup(shutil.rmtree, tmp, True)
        pid_file = os.path.join(tmp, "pid")
        fronts = {
            "sync": lambda script: castbridge.discover(timeout=0.5, **shell(script)),
            "asyncio": lambda script: asyncio.run(castbridge.aio.discover(timeout=0.5, **shell(script))),
        }
        # The wrapper's own child holds the output pipe open, while the wrapper waits for it or
        # after the wrapper has gone.
        for ending in ("wait", "exit 0"):
            script = f"sleep 30 & echo $! > {pid_file}; {ending}"
            for name, call in fronts.items():
                with self.subTest(front=name, ending=ending):
                    started = time.monotonic()
                    with self.assertRaises(castbridge.CastbridgeTimeoutError) as caught:
                        call(script)
                    self.assertLess(time.monotonic() - started, 5)
                    self.assertIsInstance(caught.exception, TimeoutError)
                    with open(pid_file) as f:
                        pid = int(f.read())
                    deadline = time.monotonic() + support.PATIENCE
                    while _alive(pid):
                        self.assertLess(time.monotonic(), deadline, "the wrapper's child outlived it")
                        time.sleep(0.01)

    def test_connect_times_out_with_connect_timeout_and_leaves_no_child(self):
        tmp = tempfile.mkdtemp(prefix="castbridge-python-connect-")
        self.addCleanup(shutil.rmtree, tmp, True)
        pid_file = os.path.join(tmp, "pid")
        script = f"echo $$ > {pid_file}; exec sleep 30"
        for name, call in (
            ("sync", lambda: castbridge.connect("127.0.0.1", 8009, timeout=0.3, **shell(script))),
            ("asyncio", lambda: asyncio.run(_awaited(castbridge.aio.connect("127.0.0.1", 8009, timeout=0.3, **shell(script))))),
        ):
            with self.subTest(front=name):
                with self.assertRaises(castbridge.CastbridgeTimeoutError) as caught:
                    call()
                self.assertEqual(caught.exception.code, "CONNECT_TIMEOUT")
                with open(pid_file) as f:
                    self.assertFalse(_alive(int(f.read())))

    def test_a_connect_cancelled_before_it_connects_leaves_no_process(self):
        tmp = tempfile.mkdtemp(prefix=f"castbridge-python-cancel-{os.getpid()}-")
        self.addCleanup(shutil.rmtree, tmp, True)
        pid_file = os.path.join(tmp, "pid")
        # The wrapper's own child would keep the pipes open.
        script = f"sleep 30 & echo $! > {pid_file}; wait"

        def started():
            if not os.path.exists(pid_file):
                return False
            with open(pid_file) as f:
                return bool(f.read().strip())

        async def scenario():
            task = asyncio.ensure_future(castbridge.aio.connect("127.0.0.1", 8009, **shell(script)))
            while not started():
                await asyncio.sleep(0.01)
            task.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await task

        asyncio.run(scenario())
        with open(pid_file) as f:
            pid = int(f.read())
        deadline = time.monotonic() + support.PATIENCE
        while _alive(pid):
            self.assertLess(time.monotonic(), deadline, "the wrapper's child outlived it")
            time.sleep(0.01)

    def test_watch_reports_added_changed_and_removed_after_two_browses_without_it(self):
        tmp = tempfile.mkdtemp(prefix="castbridge-python-watch-")
        self.addCleanup(shutil.rmtree, tmp, True)
        counter = os.path.join(tmp, "n")
        a = '{"id":"a","name":"A","address":"10.0.0.1","port":8009}'
        a2 = '{"id":"a","name":"A","address":"10.0.0.9","port":8009}'
        b = '{"id":"b","name":"B","address":"10.0.0.2","port":8009}'
        browses = [f"[{a},{b}]", f"[{a2}]", f"[{a2}]", "[]", "[]"]
        cases = " ".join(f"{i}) echo '{out}';;" for i, out in enumerate(browses))
        script = (f"n=$(cat {counter} 2>/dev/null || echo 0); echo $((n+1)) > {counter}; "
                  f"case $n in {cases} *) sleep 30;; esac")
        expected = [
            WatchEvent("added", Receiver("a", "A", "10.0.0.1", 8009)),
            WatchEvent("added", Receiver("b", "B", "10.0.0.2", 8009)),
            WatchEvent("changed", Receiver("a", "A", "10.0.0.9", 8009)),
            WatchEvent("removed", Receiver("b", "B", "10.0.0.2", 8009)),
            WatchEvent("removed", Receiver("a", "A", "10.0.0.9", 8009)),
        ]
        os.remove(counter) if os.path.exists(counter) else None
        seen = []
        with castbridge.watch(**shell(script)) as events:
            for event in events:
                seen.append(event)
                if len(seen) == len(expected):
                    break
        self.assertEqual(seen, expected)

        os.remove(counter)

        async def scenario():
            out = []
            async with castbridge.aio.watch(**shell(script)) as events:
                async for event in events:
                    out.append(event)
                    if len(out) == len(expected):
                        break
            return out

        self.assertEqual(asyncio.run(scenario()), expected)

    def test_a_closed_watch_yields_none_of_the_events_it_still_held(self):
        two = ('[{"id":"a","name":"A","address":"10.0.0.1","port":8009},'
               '{"id":"b","name":"B","address":"10.0.0.2","port":8009}]')
        script = f"echo '{two}'"
        events = castbridge.watch(**shell(script))
        self.assertEqual(next(events).receiver.id, "a")
        events.close()
        self.assertEqual(list(events), [])

        async def scenario():
            events = castbridge.aio.watch(**shell(script))
            first = await events.__anext__()
            events.close()
            return first.receiver.id, [e async for e in events]

        self.assertEqual(asyncio.run(scenario()), ("a", []))

    def test_closing_a_watch_between_browses_starts_no_other(self):
        tmp = tempfile.mkdtemp(prefix=f"castbridge-python-interval-{os.getpid()}-")
        self.addCleanup(shutil.rmtree, tmp, True)
        counter = os.path.join(tmp, "n")
        a = '{"id":"a","name":"A","address":"10.0.0.1","port":8009}'
        script = f"echo x >> {counter}; echo '[{a}]'"

        def browses():
            with open(counter) as f:
                return len(f.read().split())

        events = castbridge.watch(interval=60, **shell(script))
        self.assertEqual(next(events).kind, "added")
        threading.Timer(0.2, events.close).start()
        started = time.monotonic()
        self.assertEqual(list(events), [])
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(browses(), 1)

        os.remove(counter)

        async def scenario():
            events = castbridge.aio.watch(interval=60, **shell(script))
            self.assertEqual((await events.__anext__()).kind, "added")
            asyncio.get_running_loop().call_later(0.2, events.close)
            return [e async for e in events]

        started = time.monotonic()
        self.assertEqual(asyncio.run(scenario()), [])
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(browses(), 1)

    def test_closing_a_watch_ends_the_browse_that_runs(self):
        events = castbridge.watch(**shell("exec sleep 30"))
        done = []
        import threading
        thread = threading.Thread(target=lambda: done.append(list(events)))
        thread.start()
        time.sleep(0.2)
        started = time.monotonic()
        events.close()
        thread.join(support.PATIENCE)
        self.assertEqual(done, [[]])
        self.assertLess(time.monotonic() - started, 5)


async def _awaited(awaitable):
    return await awaitable


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for our purposes.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main()
