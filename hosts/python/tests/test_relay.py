"""The blocking connection against castbridge-testroots and the fake receiver: connecting,
request correlation, rejections, refusals before sending, virtual connections, the end."""

import math
import threading
import unittest

import support
from support import SILENT_NAMESPACE, TEST_NAMESPACE, RelayTestCase

import castbridge
from castbridge import CastbridgeError

RECEIVER = castbridge.RECEIVER_NAMESPACE
CONNECTION = castbridge.CONNECTION_NAMESPACE


class Connect(RelayTestCase):
    def test_connects_over_ipv4_and_ipv6_and_closes_cleanly(self):
        families = (("ipv4", "127.0.0.1"), ("ipv6", "::1"))
        fakes = self.fakes(*[("--family", family) for family, _ in families])
        for (family, local), fake in zip(families, fakes):
            with self.subTest(family=family):
                ends = []
                conn = castbridge.connect(fake.host, fake.port, on_close=ends.append,
                                          **fake.options())
                self.assertEqual(conn.local_address, local)
                self.assertFalse(conn.closed)
                self.assertIsNone(conn.close())
                self.assertIsNone(conn.close())  # again: the same clean end
                self.assertTrue(conn.closed)
                self.assertEqual(ends, [None])
                late = []
                conn.on_close = late.append  # set after the end: told at once, once
                self.assertEqual(late, [None])
                self.assertEqual(ends, [None])
                fake.wait_event(lambda e: e["event"] == "closed")
                with self.assertRaises(CastbridgeError) as caught:
                    conn.request(TEST_NAMESPACE, "receiver-0", {"type": "ECHO"})
                self.assertEqual(caught.exception.code, "CONNECTION_CLOSED")

    def test_authentication_failures_carry_their_codes(self):
        cases = [
            # (fake options, trust the test root, code, start of the text)
            ((), False, "CAST_UNTRUSTED_CERTIFICATE", "untrusted Cast device certificate"),
            (("--auth", "refusal"), True, "CAST_AUTHENTICATION_DECLINED",
             "Cast receiver did not authenticate"),
            (("--auth", "wrong-signature"), True, "CAST_INVALID_AUTHENTICATION",
             "invalid Cast authentication"),
            (("--tls-hours", "200"), True, "CAST_INVALID_AUTHENTICATION",
             "invalid Cast authentication"),
            (("--device", "audio-only"), True, "CAST_AUDIO_ONLY",
             "Cast certificate is restricted to audio"),
        ]
        fakes = self.fakes(*[options for options, *_ in cases])
        for (options, trusted, code, text), fake in zip(cases, fakes):
            with self.subTest(options=options):
                how = fake.options() if trusted else {"binary": support.CASTBRIDGE}
                ends = []
                with self.assertRaises(CastbridgeError) as caught:
                    castbridge.connect(fake.host, fake.port, on_close=ends.append, **how)
                self.assertEqual(caught.exception.code, code)
                self.assertTrue(str(caught.exception).startswith(text), str(caught.exception))
                # A connection that never connected is not closed later: connect raised.
                self.assertEqual(ends, [])


class Requests(RelayTestCase):
    def connect(self, *options, **callbacks):
        fake = self.fake(*options)
        conn = castbridge.connect(fake.host, fake.port, **callbacks, **fake.options())
        self.addCleanup(conn.close)
        return fake, conn

    def test_replies_that_come_out_of_order_reach_their_requests(self):
        fake, conn = self.connect()
        replies = {}

        def echo(tag, delay):
            replies[tag] = conn.request(
                TEST_NAMESPACE, "receiver-0", {"type": "ECHO", "delayMs": delay, "tag": tag})

        threads = [threading.Thread(target=echo, args=(tag, delay))
                   for tag, delay in (("slow", 600), ("middle", 300), ("fast", 0))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(support.PATIENCE)
        self.assertEqual({tag: r["tag"] for tag, r in replies.items()},
                         {"slow": "slow", "middle": "middle", "fast": "fast"})
        self.assertTrue(all(r["type"] == "ECHO_REPLY" for r in replies.values()))
        sent = [f["payload"]["requestId"] for f in fake.wait_frames(TEST_NAMESPACE, 3)]
        self.assertEqual(sorted(sent), [1, 2, 3])
        self.assertEqual(sorted(r["requestId"] for r in replies.values()), [1, 2, 3])

    def test_only_a_message_with_the_same_request_id_is_the_reply(self):
        fake, conn = self.connect()
        result = {}
        waiter = threading.Thread(target=lambda: result.update(
            reply=conn.request(SILENT_NAMESPACE, "receiver-0", {"type": "ASK"})))
        waiter.start()
        frame = fake.wait_frame(lambda f: f["namespace"] == SILENT_NAMESPACE)
        rid = frame["payload"]["requestId"]
        self.assertEqual(rid, 1)
        # true equals 1 in Python; 0 is a broadcast; a string or another id is not this reply.
        for n, request_id in enumerate((True, 0, "1", 1.5, rid + 1, None)):
            fake.send(SILENT_NAMESPACE, {"type": "NOISE", "n": n, "requestId": request_id})
        fake.send(SILENT_NAMESPACE, {"type": "ANSWER", "requestId": rid})
        waiter.join(support.PATIENCE)
        self.assertEqual(result["reply"], {"type": "ANSWER", "requestId": rid})

    def test_rejections_raise_with_type_reason_and_reply(self):
        fake, conn = self.connect()
        with self.assertRaises(CastbridgeError) as caught:
            conn.launch("00000000")  # the fake knows only the Default Media Receiver
        self.assertEqual(caught.exception.code, "LAUNCH_ERROR")
        self.assertEqual(str(caught.exception), "LAUNCH_ERROR: NOT_FOUND")
        self.assertEqual(caught.exception.reply["reason"], "NOT_FOUND")

        cases = [
            ({"type": "INVALID_REQUEST", "reason": "INVALID_COMMAND"},
             "INVALID_REQUEST: INVALID_COMMAND"),
            ({"type": "LOAD_FAILED"}, "LOAD_FAILED"),
            ({"type": "LOAD_CANCELLED", "reason": ""}, "LOAD_CANCELLED"),
            ({"type": "INVALID_PLAYER_STATE", "reason": "IDLE"}, "INVALID_PLAYER_STATE: IDLE"),
        ]
        for reply, message in cases:
            with self.subTest(reply=reply):
                outcome = {}

                def ask():
                    try:
                        conn.request(SILENT_NAMESPACE, "receiver-0", {"type": "ASK"})
                    except CastbridgeError as e:
                        outcome["error"] = e

                seen = len(fake.frames(SILENT_NAMESPACE))
                waiter = threading.Thread(target=ask)
                waiter.start()
                rid = fake.wait_frames(SILENT_NAMESPACE, seen + 1)[-1]["payload"]["requestId"]
                fake.send(SILENT_NAMESPACE, dict(reply, requestId=rid))
                waiter.join(support.PATIENCE)
                error = outcome["error"]
                self.assertEqual(error.code, reply["type"])
                self.assertEqual(str(error), message)
                self.assertEqual(error.reply, dict(reply, requestId=rid))

    def test_a_request_times_out_and_a_late_reply_harms_nothing(self):
        fake, conn = self.connect()
        with self.assertRaises(CastbridgeError) as caught:
            conn.request(SILENT_NAMESPACE, "receiver-0", {"type": "ASK"}, timeout=0.2)
        self.assertEqual(caught.exception.code, "REQUEST_TIMEOUT")
        fake.send(SILENT_NAMESPACE, {"type": "LATE", "requestId": 1})
        reply = conn.request(TEST_NAMESPACE, "receiver-0", {"type": "ECHO", "delayMs": 0})
        self.assertEqual((reply["type"], reply["requestId"]), ("ECHO_REPLY", 2))

    def test_what_the_program_would_refuse_is_refused_before_sending(self):
        fake, conn = self.connect()
        calls = [
            (ValueError, lambda: conn.send(TEST_NAMESPACE, "receiver-0", {"x": math.nan})),
            (ValueError, lambda: conn.send(TEST_NAMESPACE, "receiver-0", {"x": math.inf})),
            (ValueError, lambda: conn.send(TEST_NAMESPACE, "receiver-0", {"x": "a" * 1048576})),
            (TypeError, lambda: conn.send(TEST_NAMESPACE, "receiver-0", ["ECHO"])),
            (TypeError, lambda: conn.send(TEST_NAMESPACE, "receiver-0", '{"type":"ECHO"}')),
            (TypeError, lambda: conn.send(None, "receiver-0", {})),
            (TypeError, lambda: conn.request(TEST_NAMESPACE, 0, {})),
            (ValueError, lambda: conn.request(TEST_NAMESPACE, "receiver-0", {}, timeout=0)),
            (ValueError, lambda: conn.set_volume(1.01)),
            (ValueError, lambda: conn.set_volume(-0.01)),
            (ValueError, lambda: conn.set_volume(math.nan)),
            (TypeError, lambda: conn.set_volume("0.5")),
            (TypeError, lambda: conn.set_volume(True)),
            (TypeError, lambda: conn.set_muted(1)),
        ]
        for error, call in calls:
            with self.subTest(error=error):
                with self.assertRaises(error):
                    call()
        # The connection still works, nothing was sent, and no request id was used up.
        reply = conn.request(TEST_NAMESPACE, "receiver-0", {"type": "ECHO", "delayMs": 0})
        self.assertEqual(reply["requestId"], 1)
        self.assertEqual(len(fake.wait_all_frames(1)), 1)
        # The longest line the program takes still goes through.
        room = 1048575 - len(
            '{"id":2,"namespace":"%s","destination":"receiver-0","payload":{"pad":""}}'
            % SILENT_NAMESPACE)
        conn.send(SILENT_NAMESPACE, "receiver-0", {"pad": "p" * room})
        frame = fake.wait_frames(SILENT_NAMESPACE, 1)[0]
        self.assertEqual(len(frame["payload"]["pad"]), room)

    def test_high_level_calls_open_each_virtual_connection_once(self):
        fake, conn = self.connect()
        conn.send(RECEIVER, "receiver-0", {"type": "GET_STATUS"})  # raw: no CONNECT first
        self.assertEqual(conn.receiver_status()["volume"]["level"], 1)
        self.assertEqual(conn.set_volume(0.25)["volume"]["level"], 0.25)
        self.assertTrue(conn.set_muted(True)["volume"]["muted"])
        media = conn.launch_media()
        media.status()
        media.load("https://example.com/a.mp4", "video/mp4")
        media.status()
        frames = fake.wait_all_frames(10)
        sent = [(f["destination"], f["namespace"], f["payload"]["type"]) for f in frames]
        transport = media.transport_id
        self.assertEqual(sent, [
            ("receiver-0", RECEIVER, "GET_STATUS"),
            ("receiver-0", CONNECTION, "CONNECT"),
            ("receiver-0", RECEIVER, "GET_STATUS"),
            ("receiver-0", RECEIVER, "SET_VOLUME"),
            ("receiver-0", RECEIVER, "SET_VOLUME"),
            ("receiver-0", RECEIVER, "LAUNCH"),
            (transport, CONNECTION, "CONNECT"),
            (transport, castbridge.MEDIA_NAMESPACE, "GET_STATUS"),
            (transport, castbridge.MEDIA_NAMESPACE, "LOAD"),
            (transport, castbridge.MEDIA_NAMESPACE, "GET_STATUS"),
        ])
        self.assertEqual(frames[5]["payload"]["appId"], castbridge.DEFAULT_MEDIA_RECEIVER)

    def test_every_message_reaches_on_message_heartbeats_included(self):
        seen = []
        got_ping = threading.Event()

        def on_message(namespace, payload):
            seen.append((namespace, payload.get("type")))
            if namespace == castbridge.HEARTBEAT_NAMESPACE:
                got_ping.set()

        fake, conn = self.connect("--ping-ms", "50", on_message=on_message)
        conn.request(TEST_NAMESPACE, "receiver-0", {"type": "ECHO", "delayMs": 0})
        self.assertTrue(got_ping.wait(support.PATIENCE))
        self.assertIn((TEST_NAMESPACE, "ECHO_REPLY"), seen)
        self.assertIn((castbridge.HEARTBEAT_NAMESPACE, "PING"), seen)

    def test_a_request_from_on_message_is_refused_rather_than_stuck(self):
        outcome = []

        def on_message(namespace, payload):
            if payload.get("type") == "ECHO_REPLY":
                try:
                    conn.request(TEST_NAMESPACE, "receiver-0", {"type": "ECHO"})
                except RuntimeError as e:
                    outcome.append(e)

        fake, conn = self.connect(on_message=on_message)
        conn.request(TEST_NAMESPACE, "receiver-0", {"type": "ECHO", "delayMs": 0})
        self.assertEqual(len(outcome), 1)


class Ending(RelayTestCase):
    def test_a_receiver_that_goes_away_fails_what_is_pending(self):
        ends = []
        fake, conn, waiter, outcome = self.pending_request(on_close=ends.append)
        conn.send(TEST_NAMESPACE, "receiver-0", {"type": "GO_AWAY"})
        waiter.join(support.PATIENCE)
        self.assertEqual(outcome["error"].code, "CONNECTION_CLOSED")
        self.assertEqual(str(outcome["error"]), "connection closed: castbridge exited with status 1")
        self.assertTrue(conn.wait(support.PATIENCE))
        self.assertEqual([str(e) for e in ends], ["castbridge exited with status 1"])
        self.assertIsNone(ends[0].code)
        for _ in range(2):
            with self.assertRaises(CastbridgeError) as caught:
                conn.close()
            self.assertIs(caught.exception, ends[0])
        with self.assertRaises(CastbridgeError) as caught:
            conn.send(TEST_NAMESPACE, "receiver-0", {"type": "ECHO"})
        self.assertEqual(caught.exception.code, "CONNECTION_CLOSED")

    def pending_request(self, **options):
        """A connection (with these connect() options) with one request waiting for a reply a
        minute away, the thread that waits, and where that thread puts the request's error."""
        fake = self.fake()
        conn = castbridge.connect(fake.host, fake.port, **options, **fake.options())
        outcome = {}

        def slow():
            try:
                conn.request(TEST_NAMESPACE, "receiver-0", {"type": "ECHO", "delayMs": 60000})
            except CastbridgeError as e:
                outcome["error"] = e

        waiter = threading.Thread(target=slow)
        waiter.start()
        fake.wait_frame(lambda f: f["payload"].get("type") == "ECHO")
        return fake, conn, waiter, outcome

    def test_closing_fails_what_is_pending_and_ends_cleanly(self):
        fake, conn, waiter, outcome = self.pending_request()
        self.assertIsNone(conn.close())
        waiter.join(support.PATIENCE)
        self.assertEqual((outcome["error"].code, str(outcome["error"])),
                         ("CONNECTION_CLOSED", "connection closed"))
        self.assertEqual(fake.wait_event(lambda e: e["event"] == "closed")["alert"], True)

    def test_an_error_event_is_the_error_of_what_is_pending(self):
        _, conn, waiter, outcome = self.pending_request()
        # A line the package never writes: the program ends the relay with an error event.
        conn._proc.stdin.write(b'{"id":99}\n')
        conn._proc.stdin.flush()
        waiter.join(support.PATIENCE)
        self.assertEqual(str(outcome["error"]), "missing Cast payload")
        # An error event without a code is still the end of the connection for the request.
        self.assertEqual(outcome["error"].code, "CONNECTION_CLOSED")
        self.assertIsInstance(outcome["error"], ConnectionError)
        with self.assertRaises(CastbridgeError) as caught:
            conn.close()
        self.assertEqual(str(caught.exception), "missing Cast payload")

    def test_leaving_the_block_closes_and_keeps_the_body_error(self):
        fake, second = self.fakes((), ())
        with self.assertRaises(KeyError):
            with castbridge.connect(fake.host, fake.port, **fake.options()) as conn:
                conn.send(TEST_NAMESPACE, "receiver-0", {"type": "GO_AWAY"})
                conn.wait(support.PATIENCE)
                raise KeyError("the body's own error")
        self.assertTrue(conn.closed)
        # Without an error of its own the block raises the end's error.
        fake = second
        with self.assertRaises(CastbridgeError) as caught:
            with castbridge.connect(fake.host, fake.port, **fake.options()) as conn:
                conn.send(TEST_NAMESPACE, "receiver-0", {"type": "GO_AWAY"})
                conn.wait(support.PATIENCE)
        self.assertEqual(str(caught.exception), "castbridge exited with status 1")


if __name__ == "__main__":
    unittest.main()
