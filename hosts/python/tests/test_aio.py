"""What only the asyncio API has: concurrent requests on one loop, message streams, and the
connection's end as the loop sees it."""

import asyncio
import unittest

import support
from support import SILENT_NAMESPACE, TEST_NAMESPACE, RelayTestCase

import castbridge
import castbridge.aio
from castbridge import MEDIA_NAMESPACE, CastbridgeError


def echo(delay, **extra):
    return {"type": "ECHO", "delayMs": delay, **extra}


class AsyncRelay(RelayTestCase):
    def run_async(self, coroutine):
        return asyncio.run(asyncio.wait_for(coroutine, 4 * support.PATIENCE))

    def test_concurrent_requests_get_their_own_replies(self):
        fake = self.fake()

        async def scenario():
            async with castbridge.aio.connect(fake.host, fake.port, **fake.options()) as conn:
                replies = await asyncio.gather(*[
                    conn.request(TEST_NAMESPACE, "receiver-0", echo(delay, tag=delay))
                    for delay in (600, 300, 0)])
                with self.assertRaises(CastbridgeError) as caught:
                    await conn.request(SILENT_NAMESPACE, "receiver-0", {}, timeout=0.2)
                self.assertEqual(caught.exception.code, "REQUEST_TIMEOUT")
                fake.send(SILENT_NAMESPACE, {"type": "LATE", "requestId": 4})
                last = await conn.request(TEST_NAMESPACE, "receiver-0", echo(0))
                return replies, last

        replies, last = self.run_async(scenario())
        self.assertEqual([(r["tag"], r["requestId"]) for r in replies], [(600, 1), (300, 2), (0, 3)])
        self.assertEqual((last["type"], last["requestId"]), ("ECHO_REPLY", 5))

    def test_message_streams_see_what_arrives_after_them_and_end_with_the_connection(self):
        fake = self.fake()
        # Longer than asyncio's default line limit of 64 KiB.
        pad = "x" * 300000

        async def scenario():
            conn = await castbridge.aio.connect(fake.host, fake.port, **fake.options())
            early = conn.messages()
            media = await conn.launch_media()
            late = conn.messages()
            await media.load("https://example.com/a.mp4", "video/mp4")
            big = await conn.request(TEST_NAMESPACE, "receiver-0", echo(0, pad=pad))
            await conn.close()
            early_seen = [(ns, p.get("type"), p.get("requestId")) async for ns, p in early]
            late_seen = [(ns, p.get("type"), p.get("requestId")) async for ns, p in late]
            after = [m async for m in conn.messages()]
            return big, early_seen, late_seen, after

        big, early, late, after = self.run_async(scenario())
        self.assertEqual(big["pad"], pad)
        receiver = castbridge.RECEIVER_NAMESPACE
        self.assertEqual(early, [
            (receiver, "RECEIVER_STATUS", 2),
            (MEDIA_NAMESPACE, "MEDIA_STATUS", 0),  # the broadcast comes before the reply
            (MEDIA_NAMESPACE, "MEDIA_STATUS", 4),
            (TEST_NAMESPACE, "ECHO_REPLY", 5),
        ])
        self.assertEqual(late, early[1:])
        self.assertEqual(after, [])

    def test_a_receiver_that_goes_away(self):
        fake = self.fake()
        ends = []

        async def scenario():
            conn = await castbridge.aio.connect(fake.host, fake.port, on_close=ends.append,
                                                **fake.options())
            pending = asyncio.ensure_future(
                conn.request(TEST_NAMESPACE, "receiver-0", echo(60000)))
            await asyncio.sleep(0)
            fake.wait_frame(lambda f: f["payload"].get("type") == "ECHO")
            conn.send(TEST_NAMESPACE, "receiver-0", {"type": "GO_AWAY"})
            with self.assertRaises(CastbridgeError) as caught:
                await pending
            self.assertEqual(caught.exception.code, "CONNECTION_CLOSED")
            end = await conn.wait_closed()
            with self.assertRaises(CastbridgeError) as closing:
                await conn.close()
            self.assertIs(closing.exception, end)
            with self.assertRaises(CastbridgeError) as sending:
                conn.send(TEST_NAMESPACE, "receiver-0", {})
            self.assertEqual(sending.exception.code, "CONNECTION_CLOSED")
            return end

        end = self.run_async(scenario())
        self.assertEqual(str(end), "castbridge exited with status 1")
        self.assertEqual(ends, [end])

    def test_authentication_failure_has_its_code(self):
        fake = self.fake()

        async def scenario():
            await castbridge.aio.connect(fake.host, fake.port, binary=support.CASTBRIDGE)

        with self.assertRaises(CastbridgeError) as caught:
            self.run_async(scenario())
        self.assertEqual(caught.exception.code, "CAST_UNTRUSTED_CERTIFICATE")

    def test_a_loop_that_ends_with_the_connection_open_ends_the_child(self):
        fake = self.fake()

        async def scenario():
            return await castbridge.aio.connect(fake.host, fake.port, **fake.options())

        conn = self.run_async(scenario())
        self.assertIsNotNone(conn._proc.returncode)
        fake.wait_event(lambda e: e["event"] == "closed")


if __name__ == "__main__":
    unittest.main()
