#!/usr/bin/env python3
"""Prints the Google Cast receivers of the local network as they appear, change and go, until
Ctrl-C; with --fcast, the FCast receivers.

    python3 examples/watch_receivers.py [--fcast]

Testing hook: CASTBRIDGE_BINARY and CASTBRIDGE_ARGS, as in cast_url.py.
"""

import json
import os
import signal
import sys

import castbridge


def main() -> int:
    # Ctrl-C must reach this program even when it started with SIGINT ignored (see cast_url.py).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    options = {}
    if os.environ.get("CASTBRIDGE_BINARY"):
        options["binary"] = os.environ["CASTBRIDGE_BINARY"]
    if os.environ.get("CASTBRIDGE_ARGS"):
        options["args"] = json.loads(os.environ["CASTBRIDGE_ARGS"])
    try:
        # Leaving the with block ends the browse that runs, if any.
        with castbridge.watch(fcast="--fcast" in sys.argv[1:], interval=5, **options) as events:
            for kind, r in events:
                print(f"{kind} {r.display_name} ({r.id}) at {r.address} port {r.port}", flush=True)
    except KeyboardInterrupt:
        return 0
    except castbridge.CastbridgeError as e:
        print(f"watch_receivers: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
