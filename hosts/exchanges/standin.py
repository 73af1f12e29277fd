#!/usr/bin/env python3
"""Plays the castbridge program's side of one case of exchanges.json, for the host packages'
tests: prints the "connected" event, then walks the case's steps. A "sent" step reads the next
line the host wrote and compares it with the one expected; a "receive" step prints a message
event as if the receiver had sent it; an "end" step ends the program as the real one would. A
line that differs, or one more than the case expects, ends it with an error event that names
it, so the host's test sees the difference as the connection's end.

    standin.py EXCHANGES_JSON CASE_NAME
"""

import json
import sys

NAMESPACES = {
    "connection": "urn:x-cast:com.google.cast.tp.connection",
    "heartbeat": "urn:x-cast:com.google.cast.tp.heartbeat",
    "receiver": "urn:x-cast:com.google.cast.receiver",
    "media": "urn:x-cast:com.google.cast.media",
}


def expand(value):
    """The table's markers: {"$repeat": [text, n]} is the text n times."""
    if isinstance(value, dict):
        if set(value) == {"$repeat"}:
            text, count = value["$repeat"]
            return text * count
        return {k: expand(v) for k, v in value.items()}
    if isinstance(value, list):
        return [expand(v) for v in value]
    return value


def emit(event):
    sys.stdout.write(json.dumps(event, separators=(",", ":"), ensure_ascii=False) + "\n")
    sys.stdout.flush()


def fail(text):
    emit({"error": text, "event": "error"})
    sys.exit(1)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        table = json.load(f)
    case = next(c for c in table["cases"] if c["name"] == sys.argv[2])
    stdin = sys.stdin.buffer
    emit({"address": "127.0.0.1", "event": "connected"})
    for step in case["steps"]:
        if "sent" in step:
            rid, namespace, destination, payload = step["sent"]
            expected = {
                "id": rid,
                "namespace": NAMESPACES.get(namespace, namespace),
                "destination": destination,
                "payload": expand(payload),
            }
            line = stdin.readline()
            try:
                got = json.loads(line.decode("utf-8"))
            except ValueError:
                fail(f"sent {line[:200]!r}, not JSON; expected {json.dumps(expected)[:200]}")
            if got != expected or not line.endswith(b"\n"):
                fail(f"sent {json.dumps(got)[:300]}; expected {json.dumps(expected)[:300]}")
        elif "receive" in step:
            namespace, payload = step["receive"]
            emit({"event": "message", "namespace": NAMESPACES.get(namespace, namespace),
                  "payload": expand(payload)})
        elif "end" in step:
            end = step["end"]
            if "error" in end:
                event = {"error": end["error"], "event": "error"}
                if "code" in end:
                    event["code"] = end["code"]
                emit(event)
                sys.exit(1)
            sys.exit(end.get("status", 0))
    for line in stdin:
        if line.strip():
            fail(f"sent {line[:300]!r}, which the case does not expect")


if __name__ == "__main__":
    main()
