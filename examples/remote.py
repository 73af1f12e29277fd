#!/usr/bin/env python3
"""Controls what another sender cast, without interrupting it: joins the Default Media Receiver
that runs on the receiver (no launch), gives one command and prints the media state.

    python3 examples/remote.py ADDRESS PORT status|play|pause|stop|quit

quit stops the receiver's application for every sender. Exit status 1 when nothing runs.
Testing hook: CASTBRIDGE_BINARY and CASTBRIDGE_ARGS, as in cast_url.py.
"""

import json
import os
import sys

import castbridge

COMMANDS = {
    "status": lambda media: media.status(),
    "play": lambda media: media.play(),
    "pause": lambda media: media.pause(),
    "stop": lambda media: media.stop(),
    "quit": lambda media: media.stop_app(),
}


def main() -> int:
    if len(sys.argv) != 4 or sys.argv[3] not in COMMANDS:
        print(f"usage: remote.py ADDRESS PORT {'|'.join(COMMANDS)}", file=sys.stderr)
        return 2
    address, port, command = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    options = {}
    if os.environ.get("CASTBRIDGE_BINARY"):
        options["binary"] = os.environ["CASTBRIDGE_BINARY"]
    if os.environ.get("CASTBRIDGE_ARGS"):
        options["args"] = json.loads(os.environ["CASTBRIDGE_ARGS"])
    try:
        with castbridge.connect(address, port, timeout=10, **options) as conn:
            try:
                media = conn.join_media()
            except castbridge.CastbridgeError as e:
                if e.code != "APP_NOT_RUNNING":
                    raise
                print("remote: nothing is being cast", file=sys.stderr)
                return 1
            status = COMMANDS[command](media)
            if command == "quit":
                print("stopped")
            else:
                print("nothing loaded" if status is None else status.get("playerState"))
    except castbridge.CastbridgeError as e:
        print(f"remote: {e.code + ': ' if e.code else ''}{e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
