"""A media session end to end, with the blocking and the asyncio API: the same script runs
through both, and the frames the fake receiver got are checked the same way."""

import asyncio
import inspect
import unittest

import support
from support import RelayTestCase

import castbridge
import castbridge.aio
from castbridge import MEDIA_NAMESPACE, CastbridgeError

URL = "https://example.com/a.mp4"


class Blocking:
    """Runs calls of the blocking API as they are."""

    def connect(self, fake):
        return castbridge.connect(fake.host, fake.port, **fake.options())

    def run(self, value):
        return value

    def close(self, conn):
        conn.close()


class Asyncio:
    """Runs the asyncio API on one loop kept for the whole test."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()

    def connect(self, fake):
        return self.run(castbridge.aio.connect(fake.host, fake.port, **fake.options()))

    def run(self, value):
        return self.loop.run_until_complete(value) if inspect.isawaitable(value) else value

    def close(self, conn):
        try:
            self.run(conn.close())
        finally:
            self.loop.close()


FRONT_ENDS = {"sync": Blocking, "asyncio": Asyncio}


class MediaSession(RelayTestCase):
    def each_front_end(self):
        """(name, front end, connection, fake) per API; closed when the test ends."""
        out = []
        for (name, make), fake in zip(FRONT_ENDS.items(), self.fakes((), ())):
            front = make()
            conn = front.connect(fake)
            self.addCleanup(front.close, conn)
            out.append((name, front, conn, fake))
        return out

    def test_launch_load_control_and_stop(self):
        for name, front, conn, fake in self.each_front_end():
            with self.subTest(front=name):
                run = front.run
                media = run(conn.launch_media())
                self.assertEqual(media.transport_id, "web-1")
                self.assertTrue(media.session_id)
                self.assertIsNone(run(media.status()))  # nothing loaded yet

                loaded = run(media.load(URL, "video/mp4"))
                session = loaded["mediaSessionId"]
                self.assertEqual(loaded["playerState"], "PLAYING")
                self.assertEqual(loaded["media"]["contentId"], URL)
                self.assertEqual(run(media.pause())["playerState"], "PAUSED")
                self.assertEqual(run(media.play())["playerState"], "PLAYING")
                self.assertEqual(run(media.seek(30.5))["currentTime"], 30.5)
                self.assertEqual(run(media.status())["mediaSessionId"], session)
                stopped = run(media.stop())
                self.assertEqual((stopped["playerState"], stopped["idleReason"]), ("IDLE", "CANCELLED"))

                # A second LOAD brings a new media session, and the commands follow it.
                reloaded = run(media.load(URL, "video/mp4", autoplay=False, current_time=12))
                self.assertEqual(reloaded["playerState"], "PAUSED")
                self.assertNotEqual(reloaded["mediaSessionId"], session)
                run(media.play())

                sent = [f["payload"] for f in fake.wait_frames(MEDIA_NAMESPACE, 9)]
                for p in sent:
                    del p["requestId"]
                self.assertEqual(sent, [
                    {"type": "GET_STATUS"},
                    {"type": "LOAD", "autoplay": True, "currentTime": 0,
                     "media": {"contentId": URL, "contentType": "video/mp4",
                               "streamType": "BUFFERED"}},
                    {"type": "PAUSE", "mediaSessionId": session},
                    {"type": "PLAY", "mediaSessionId": session},
                    {"type": "SEEK", "mediaSessionId": session, "currentTime": 30.5},
                    {"type": "GET_STATUS", "mediaSessionId": session},
                    {"type": "STOP", "mediaSessionId": session},
                    {"type": "LOAD", "autoplay": False, "currentTime": 12,
                     "media": {"contentId": URL, "contentType": "video/mp4",
                               "streamType": "BUFFERED"}},
                    {"type": "PLAY", "mediaSessionId": reloaded["mediaSessionId"]},
                ])

    def test_commands_that_need_a_session_fail_before_any_load_without_sending(self):
        for name, front, conn, fake in self.each_front_end():
            with self.subTest(front=name):
                media = front.run(conn.launch_media())
                for command in (media.play, media.pause, media.stop, lambda: media.seek(1)):
                    with self.assertRaises(CastbridgeError) as caught:
                        front.run(command())
                    self.assertIn("load media first", str(caught.exception))
                    self.assertIsNone(caught.exception.code)
                with self.assertRaises(ValueError):
                    front.run(media.seek(-1))
                with self.assertRaises(TypeError):
                    front.run(media.load(URL, None))
                self.assertEqual(fake.frames(MEDIA_NAMESPACE), [])

    def test_the_session_id_comes_from_broadcasts_too(self):
        for name, front, conn, fake in self.each_front_end():
            with self.subTest(front=name):
                run = front.run
                media = run(conn.launch_media())
                run(media.load(URL, "video/mp4"))
                # Another sender loaded something else: the receiver tells everyone.
                fake.send(MEDIA_NAMESPACE, {"type": "MEDIA_STATUS", "requestId": 0,
                                            "status": [{"mediaSessionId": 77}]},
                          source=media.transport_id, destination="*")
                # The broadcast is a message like any other; a request after it is answered after it.
                run(conn.request(support.TEST_NAMESPACE, "receiver-0", {"type": "ECHO"}))
                self.assertEqual(conn.media_session_id, 77)
                with self.assertRaises(CastbridgeError) as caught:
                    run(media.pause())  # the fake's own session is another one
                self.assertEqual(str(caught.exception), "INVALID_REQUEST: INVALID_MEDIA_SESSION_ID")
                pause = fake.wait_frame(lambda f: f["payload"].get("type") == "PAUSE")
                self.assertEqual(pause["payload"]["mediaSessionId"], 77)


if __name__ == "__main__":
    unittest.main()
