"""The shared table of exchanges (hosts/exchanges/exchanges.json), each case played against
standin.py in place of the program, through the blocking and the asyncio front ends. The
Node tests run the same table."""

import asyncio
import concurrent.futures
import inspect
import json
import math
import os
import re
import sys
import threading
import time
import unittest

import support

import castbridge
import castbridge.aio
from castbridge import CastbridgeError

DIR = os.path.join(support.PROJECT, "hosts", "exchanges")
TABLE = os.path.join(DIR, "exchanges.json")
with open(TABLE, encoding="utf-8") as f:
    CASES = json.load(f)["cases"]


def expand(value):
    if isinstance(value, list):
        return [expand(v) for v in value]
    if isinstance(value, dict):
        if set(value) == {"$repeat"}:
            text, count = value["$repeat"]
            return text * count
        if set(value) == {"$number"}:
            return float(value["$number"])
        return {k: expand(v) for k, v in value.items()}
    return value


def snake(name):
    return re.sub(r"[A-Z]", lambda m: "_" + m.group().lower(), name)


def python_call(step):
    """(method name, positional arguments, keyword arguments) of a table call."""
    name = snake(step["call"].split(".")[-1])
    args = expand(step.get("args", []))
    options = {snake(k): v for k, v in expand(step.get("options", {})).items()}
    if "timeout" in options and isinstance(options["timeout"], (int, float)):
        options["timeout"] = options["timeout"] / 1000
    if name == "load":
        args = [options.pop("url", None), options.pop("content_type", None)]
    if name == "queue_load":
        args = [[{snake(k): v for k, v in item.items()} for item in args[0]]]
    return name, args, options


class Run:
    """One case through one front end; subclasses say how a call runs and how to wait."""

    def __init__(self, test, case):
        self.test, self.case = test, case
        self.events = []
        self.media = None
        self.watched = set()

    def record(self, *event):
        self.events.append(list(event))

    def watch_media(self):
        media = self.media
        if media is not None and id(media) not in self.watched:
            self.watched.add(id(media))
            media.on_status(lambda status: self.record("status", status))
            media.on_ended(lambda: self.record("ended"))

    def target(self, step):
        if step["call"].startswith("media."):
            self.test.assertIsNotNone(self.media, "a media call before a controller")
            return self.media
        return self.conn

    def check(self, step, outcome, label):
        ok, value = outcome
        if "error" in step:
            self.test.assertFalse(ok, f"{label}: returned {value!r}")
            if step["error"] == "argument":
                self.test.assertIsInstance(value, (TypeError, ValueError), label)
                self.test.assertNotIsInstance(value, CastbridgeError, label)
                return
            self.test.assertIsInstance(value, CastbridgeError, f"{label}: {value!r}")
            self.test.assertEqual(value.code, step["error"]["code"], f"{label}: {value}")
            if "message" in step["error"]:
                self.test.assertEqual(str(value), step["error"]["message"], label)
            return
        self.test.assertTrue(ok, f"{label}: {value!r}")
        if isinstance(value, (castbridge.MediaController, castbridge.aio.MediaController)):
            self.media = value
            expected = step.get("returns")
            if expected is not None:
                got = {"transportId": value.transport_id}
                if "sessionId" in expected:
                    got["sessionId"] = value.session_id
                self.test.assertEqual(got, expected, label)
            return
        if "returns" in step:
            self.test.assertEqual(value, step["returns"], label)

    def steps(self):
        started = {}
        for i, step in enumerate(self.case["steps"]):
            label = f"step {i + 1} {json.dumps(step)[:120]}"
            if "call" in step:
                if "as" in step:
                    started[step["as"]] = self.start(step)
                else:
                    self.check(step, (yield self.start(step)), label)
                    self.watch_media()
            elif "await" in step:
                self.check(step, (yield started[step["await"]]), label)
                self.watch_media()
            elif "until" in step:
                yield ("until", step["until"], step.get("count", 1))

    def until_done(self, kind, count):
        return len([e for e in self.events if e[0] == kind]) >= count

    def finish(self, end):
        got = None if end is None else {"code": end.code, "message": str(end)}
        self.test.assertEqual(got, self.case.get("end"), "the end")
        self.test.assertEqual(self.events, self.case.get("events", []), "the events")

    def options(self):
        return {"binary": sys.executable, "args": [os.path.join(DIR, "standin.py"), TABLE, self.case["name"]]}


class BlockingRun(Run):
    def __init__(self, test, case):
        super().__init__(test, case)
        self.pool = concurrent.futures.ThreadPoolExecutor(4)

    def start(self, step):
        name, args, kwargs = python_call(step)
        return self.pool.submit(getattr(self.target(step), name), *args, **kwargs)

    def play(self):
        self.conn = castbridge.connect("127.0.0.1", 8009, **self.options())
        self.conn.on_receiver_status(lambda status: self.record("receiverStatus", status))
        if "subscribe" in self.case:
            self.conn.subscribe(self.case["subscribe"], lambda ns, p: self.record("message", ns, p))
        steps = self.steps()
        try:
            waiting = next(steps)
            while True:
                if isinstance(waiting, tuple):
                    deadline = time.monotonic() + support.PATIENCE
                    while not self.until_done(waiting[1], waiting[2]):
                        self.test.assertLess(time.monotonic(), deadline, f"events: {self.events}")
                        time.sleep(0.005)
                    waiting = next(steps)
                    continue
                try:
                    outcome = (True, waiting.result(support.PATIENCE))
                except Exception as e:
                    outcome = (False, e)
                waiting = steps.send(outcome)
        except StopIteration:
            pass
        finally:
            self.pool.shutdown(wait=False)
        try:
            self.conn.close()
            end = None
        except CastbridgeError as e:
            end = e
        self.finish(end)


class AsyncioRun(Run):
    def start(self, step):
        name, args, kwargs = python_call(step)
        try:
            value = getattr(self.target(step), name)(*args, **kwargs)
        except Exception as e:
            future = asyncio.get_running_loop().create_future()
            future.set_exception(e)
            return future
        if inspect.isawaitable(value):
            return asyncio.ensure_future(value)
        future = asyncio.get_running_loop().create_future()
        future.set_result(value)
        return future

    async def play_async(self):
        self.conn = await castbridge.aio.connect("127.0.0.1", 8009, **self.options())
        self.conn.on_receiver_status(lambda status: self.record("receiverStatus", status))
        if "subscribe" in self.case:
            self.conn.subscribe(self.case["subscribe"], lambda ns, p: self.record("message", ns, p))
        steps = self.steps()
        try:
            waiting = next(steps)
            while True:
                if isinstance(waiting, tuple):
                    deadline = time.monotonic() + support.PATIENCE
                    while not self.until_done(waiting[1], waiting[2]):
                        self.test.assertLess(time.monotonic(), deadline, f"events: {self.events}")
                        await asyncio.sleep(0.005)
                    waiting = next(steps)
                    continue
                try:
                    outcome = (True, await asyncio.wait_for(waiting, support.PATIENCE))
                except Exception as e:
                    outcome = (False, e)
                waiting = steps.send(outcome)
        except StopIteration:
            pass
        try:
            await self.conn.close()
            end = None
        except CastbridgeError as e:
            end = e
        self.finish(end)

    def play(self):
        asyncio.run(self.play_async())


class Exchanges(unittest.TestCase):
    def test_every_case_through_the_blocking_front_end(self):
        for case in CASES:
            with self.subTest(case=case["name"]):
                BlockingRun(self, case).play()

    def test_every_case_through_the_asyncio_front_end(self):
        for case in CASES:
            with self.subTest(case=case["name"]):
                AsyncioRun(self, case).play()


if __name__ == "__main__":
    unittest.main()
