#!/usr/bin/env python3
"""Casts one URL to a Google Cast receiver and prints the media state whenever it changes.
Ctrl-C stops the media; the program also ends when the media or its application does.

    python3 examples/cast_url.py ADDRESS PORT URL [CONTENT_TYPE]

CONTENT_TYPE defaults to a guess from the URL, else video/mp4.

Testing hook: CASTBRIDGE_BINARY (path of a castbridge executable) and CASTBRIDGE_ARGS (a JSON
array of arguments put before the program's own) are passed on as binary= and args=, so that
the tests can run castbridge-testroots against a fake receiver. Without them the executable
inside the installed package is used.
"""

import json
import mimetypes
import os
import signal
import sys
import threading

import castbridge


def main() -> int:
    # Python leaves SIGINT ignored when it starts with it ignored (a background job of a
    # script, say); Ctrl-C and kill -INT must stop the media all the same.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    if len(sys.argv) not in (4, 5):
        print(__doc__.strip().split("\n\n")[1].strip(), file=sys.stderr)
        return 2
    address, port, url = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    content_type = sys.argv[4] if len(sys.argv) == 5 else (mimetypes.guess_type(url)[0] or "video/mp4")
    options = {}
    if os.environ.get("CASTBRIDGE_BINARY"):
        options["binary"] = os.environ["CASTBRIDGE_BINARY"]
    if os.environ.get("CASTBRIDGE_ARGS"):
        options["args"] = json.loads(os.environ["CASTBRIDGE_ARGS"])

    done = threading.Event()
    lock = threading.Lock()
    last = [None]

    # Every media status is an event: the reply to LOAD on this thread, the receiver's
    # broadcasts on the reader thread. Print each change once.
    def on_status(entry):
        if entry is None:
            return
        player, idle = entry.get("playerState"), entry.get("idleReason")
        with lock:
            if (player, idle) == last[0]:
                return
            last[0] = (player, idle)
            print(f"{player} ({idle})" if idle else player, flush=True)
        if player == "IDLE" and idle:
            done.set()

    def on_ended():
        print("the receiver's application stopped", flush=True)
        done.set()

    def on_close(error):
        if error is not None:
            print(f"connection ended: {error}", file=sys.stderr)
        done.set()

    try:
        with castbridge.connect(address, port, on_close=on_close, **options) as conn:
            print(f"connected from {conn.local_address}", flush=True)
            media = None
            try:
                media = conn.launch_media()
                media.on_status(on_status)
                media.on_ended(on_ended)
                media.load(url, content_type)
                done.wait()
            except KeyboardInterrupt:
                # Ctrl-C may come while LOAD is still on its way; stop whatever it started.
                if media is not None and not media.ended and media.media_session_id is not None:
                    media.stop()
    except castbridge.CastbridgeError as e:
        print(f"cast_url: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:  # while connecting: nothing to stop
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
