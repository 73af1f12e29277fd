"""What the blocking and the asyncio front ends share: the program's line protocol, the
Cast namespaces, error classification, argument checks and the state of a watch. No I/O
happens here but for ending a process group."""

from __future__ import annotations

import json
import logging
import math
import os
import platform
import signal
import sys
import threading
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple, Union

StrPath = Union[str, os.PathLike]  # resolvable by typing.get_type_hints from any module

log = logging.getLogger("castbridge")

CONNECTION_NAMESPACE = "urn:x-cast:com.google.cast.tp.connection"
HEARTBEAT_NAMESPACE = "urn:x-cast:com.google.cast.tp.heartbeat"
RECEIVER_NAMESPACE = "urn:x-cast:com.google.cast.receiver"
MEDIA_NAMESPACE = "urn:x-cast:com.google.cast.media"
RECEIVER_ID = "receiver-0"
DEFAULT_MEDIA_RECEIVER = "CC1AD845"

DEFAULT_TIMEOUT = 10.0
DISCOVER_TIMEOUT = 10.0
# The program itself ends a relay promptly once its input closes; this only bounds a stuck child.
CLOSE_TIMEOUT = 10.0

# Reply types by which a receiver rejects a command.
REJECTIONS = frozenset(
    {"INVALID_REQUEST", "LAUNCH_ERROR", "LOAD_FAILED", "LOAD_CANCELLED", "INVALID_PLAYER_STATE"}
)

# The program refuses longer input lines and ends the relay; refusing here keeps it alive.
MAX_LINE = 1048575

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


def bundled_executable(system: Optional[str] = None) -> str:
    """Where a platform wheel puts the executable; ``system`` is ``sys.platform`` by default."""
    system = sys.platform if system is None else system
    name = "castbridge.exe" if system == "win32" else "castbridge"
    return os.path.join(_PACKAGE_DIR, "bin", name)


BUNDLED_EXECUTABLE = bundled_executable()


class CastbridgeError(Exception):
    """A failure reported by castbridge, by the receiver, or by the package itself.

    ``code`` is a fixed code (e.g. ``"CAST_UNTRUSTED_CERTIFICATE"``, ``"LOAD_FAILED"``,
    ``"REQUEST_TIMEOUT"``) or None; ``str(error)`` is the error text; ``reply`` is the
    receiver's payload when the receiver rejected a request.
    """

    def __init__(
        self, message: str, code: Optional[str] = None, reply: Optional[Dict[str, Any]] = None
    ) -> None:
        super().__init__(message)
        self.code = code
        self.reply = reply

    @property
    def message(self) -> str:
        return str(self.args[0]) if self.args else ""

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.message!r}, code={self.code!r})"


class CastbridgeTimeoutError(CastbridgeError, TimeoutError):
    """A time limit passed: ``REQUEST_TIMEOUT``, ``CONNECT_TIMEOUT``, or a discovery that did
    not finish."""


class ConnectionClosedError(CastbridgeError, ConnectionError):
    """The connection ended before the command could complete (``CONNECTION_CLOSED``, or the
    code of the error event that ended it)."""


def error_for(message: str, code: Optional[str], reply: Optional[Dict[str, Any]] = None) -> CastbridgeError:
    """The error of the class that fits the code."""
    if code in ("REQUEST_TIMEOUT", "CONNECT_TIMEOUT"):
        return CastbridgeTimeoutError(message, code, reply)
    if code == "CONNECTION_CLOSED":
        return ConnectionClosedError(message, code, reply)
    return CastbridgeError(message, code, reply)


class Receiver(NamedTuple):
    """One receiver found by discovery. ``name`` is as the program prints it (DNS escapes such
    as ``\\195\\188`` kept); ``display_name`` is the same name as text for people."""

    id: str
    name: str
    address: str
    port: int

    @property
    def display_name(self) -> str:
        return unescape_dns(self.name)


def unescape_dns(name: str) -> str:
    """Undoes the DNS presentation escapes (\\DDD is a byte, \\X is X); bytes that do not form
    UTF-8 become U+FFFD."""
    s = name.encode("utf-8", "surrogateescape")
    out = bytearray()
    i, n = 0, len(s)
    while i < n:
        if s[i] == 0x5C and i + 1 < n:
            digits = s[i + 1 : i + 4]
            if i + 3 < n and digits.isdigit() and int(digits) < 256:
                out.append(int(digits))
                i += 4
            else:
                out.append(s[i + 1])
                i += 2
        else:
            out.append(s[i])
            i += 1
    return out.decode("utf-8", "replace")


def executable(binary: Optional[StrPath], system: Optional[str] = None) -> str:
    if binary is not None:
        return os.fspath(binary)
    bundled = bundled_executable(system)
    if os.path.isfile(bundled):
        return bundled
    raise CastbridgeError(
        "this castbridge package has no executable for this platform "
        f"({platform.system().lower()} {platform.machine()}; looked for {bundled}): "
        "install the wheel for your platform, or pass binary= with the path of a castbridge "
        "executable"
    )


def command_line(
    binary: Optional[StrPath], args: Sequence[StrPath], own: Sequence[str]
) -> List[str]:
    if isinstance(args, (str, bytes)):
        raise TypeError("args must be a sequence of strings, not one string")
    return [executable(binary), *[os.fspath(a) for a in args], *own]


def start_error(argv0: str, error: OSError) -> CastbridgeError:
    reason = error.strerror or str(error)
    return CastbridgeError(f"cannot start castbridge executable {argv0}: {reason}")


def relay_arguments(address: str, port: int) -> List[str]:
    if not isinstance(address, str):
        raise TypeError(f"address must be a string, not {type(address).__name__}")
    if isinstance(port, bool) or not isinstance(port, int):
        raise TypeError(f"port must be an integer, not {type(port).__name__}")
    return [address, str(port)]


def encode_command(
    request_id: int, namespace: str, destination: str, payload: Dict[str, Any]
) -> bytes:
    """One input line; raises TypeError or ValueError for what the program would refuse."""
    if not isinstance(namespace, str) or not isinstance(destination, str):
        raise TypeError("namespace and destination must be strings")
    if not isinstance(payload, dict):
        raise TypeError(f"payload must be a dict, not {type(payload).__name__}")
    # NaN and infinities are not JSON: the program would end the relay on such a line.
    body = json.dumps(payload, separators=(",", ":"), allow_nan=False, ensure_ascii=False)
    text = '{"id":%d,"namespace":%s,"destination":%s,"payload":%s}' % (
        request_id,
        json.dumps(namespace, ensure_ascii=False),
        json.dumps(destination, ensure_ascii=False),
        body,
    )
    # Measured as the program reads it: UTF-8 bytes. A lone surrogate cannot be encoded.
    try:
        line = text.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError("the command holds text that is not valid Unicode") from None
    if len(line) > MAX_LINE:
        raise ValueError(f"command of {len(line)} bytes exceeds the limit of {MAX_LINE}")
    return line + b"\n"


def decode_event(line: bytes) -> Optional[Dict[str, Any]]:
    try:
        value = json.loads(line.decode("utf-8", "replace"))
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


def classify_event(line: bytes) -> Optional[Tuple[str, Any, Any]]:
    """One line of the relay's output as ("message", namespace, payload), ("connected", address,
    None) or ("error", event, None); None for a line that is none of these. A payload is any
    JSON value the receiver sent."""
    event = decode_event(line)
    if event is None:
        return None
    kind = event.get("event")
    if kind == "message":
        namespace, payload = event.get("namespace"), event.get("payload")
        if isinstance(namespace, str) and "payload" in event:
            return ("message", namespace, payload)
    elif kind == "connected":
        address = event.get("address")
        return ("connected", address if isinstance(address, str) else "", None)
    elif kind == "error":
        return ("error", event, None)
    return None


def request_id_of(payload: Dict[str, Any]) -> Optional[int]:
    rid = payload.get("requestId")
    # JSON true would compare equal to 1.
    if isinstance(rid, bool) or not isinstance(rid, int) or rid <= 0:
        return None
    return rid


def media_session_of(namespace: str, payload: Dict[str, Any]) -> Optional[int]:
    if namespace != MEDIA_NAMESPACE or payload.get("type") != "MEDIA_STATUS":
        return None
    status = payload.get("status")
    if not isinstance(status, list) or not status or not isinstance(status[0], dict):
        return None
    msid = status[0].get("mediaSessionId")
    if isinstance(msid, bool) or not isinstance(msid, int):
        return None
    return msid


def rejection(payload: Dict[str, Any]) -> Optional[CastbridgeError]:
    kind = payload.get("type")
    if not isinstance(kind, str):
        return None
    if kind not in REJECTIONS:
        return None
    reason = payload.get("reason")
    message = f"{kind}: {reason}" if isinstance(reason, str) and reason else str(kind)
    return CastbridgeError(message, code=str(kind), reply=payload)


def end_error(
    error_event: Optional[Dict[str, Any]], returncode: int, stderr: bytes
) -> Optional[CastbridgeError]:
    """How a castbridge process ended: None after a clean end."""
    if error_event is not None:
        code = error_event.get("code")
        return CastbridgeError(
            str(error_event.get("error", "")), code=code if isinstance(code, str) else None
        )
    if returncode == 0:
        return None
    if returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = str(-returncode)
        message = f"castbridge was ended by signal {name}"
    else:
        message = f"castbridge exited with status {returncode}"
    text = stderr.decode("utf-8", "replace").strip()
    return CastbridgeError(f"{message}: {text}" if text else message)


def closed_error(end: Optional[CastbridgeError], from_event: bool) -> CastbridgeError:
    """The error of a request that cannot complete because the connection ended: the error
    event's text and code (CONNECTION_CLOSED when it has none), else CONNECTION_CLOSED."""
    if end is not None and from_event:
        return ConnectionClosedError(end.message, code=end.code or "CONNECTION_CLOSED")
    if end is not None:
        return ConnectionClosedError(f"connection closed: {end.message}", code="CONNECTION_CLOSED")
    return ConnectionClosedError("connection closed", code="CONNECTION_CLOSED")


def timeout_error(request_id: int, timeout: float) -> CastbridgeError:
    return CastbridgeTimeoutError(
        f"no reply to request {request_id} within {timeout:g} s", code="REQUEST_TIMEOUT"
    )


def connect_timeout_error(timeout: float) -> CastbridgeError:
    return CastbridgeTimeoutError(
        f"castbridge did not connect within {timeout:g} s", code="CONNECT_TIMEOUT"
    )


def session_ended_error(transport_id: str) -> CastbridgeError:
    return CastbridgeError(
        f"the media session on {transport_id} has ended", code="SESSION_ENDED"
    )


def check_timeout(timeout: Optional[float]) -> None:
    if timeout is None:
        return
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError("timeout must be a number of seconds or None")
    if not timeout > 0:  # also refuses NaN
        raise ValueError("timeout must be positive")


def parse_discovery(stdout: bytes, stderr: bytes, returncode: int) -> List[Receiver]:
    """The receivers of a finished browse: an error event on any line, or an unclean exit, is
    the error; else the first line that is a JSON array is the listing, other lines are passed
    over (as the Node package does)."""
    listing = None
    for line in stdout.splitlines():
        event = decode_event(line)
        if event is not None and event.get("event") == "error":
            raise end_error(event, returncode, stderr)  # type: ignore[misc]
        if listing is None:
            try:
                value = json.loads(line.decode("utf-8", "replace"))
            except ValueError:
                continue
            if isinstance(value, list):
                listing = value
    if returncode != 0:
        raise end_error(None, returncode, stderr)  # type: ignore[misc]
    if listing is None:
        raise CastbridgeError("castbridge ended without a list of receivers")
    receivers = []
    for entry in listing:
        if not isinstance(entry, dict):
            continue
        ident, name, address, port = (entry.get(k) for k in ("id", "name", "address", "port"))
        if not (isinstance(ident, str) and isinstance(name, str) and isinstance(address, str)):
            continue
        if isinstance(port, bool) or not isinstance(port, int):
            continue
        receivers.append(Receiver(ident, name, address, port))
    return receivers


def discover_arguments(fcast: bool) -> List[str]:
    if not isinstance(fcast, bool):
        raise TypeError("fcast must be True or False")
    return ["discover-fcast" if fcast else "discover"]


def discover_timeout_error(timeout: float) -> CastbridgeError:
    return CastbridgeTimeoutError(f"castbridge discover did not finish within {timeout:g} s")


# Payloads of the high-level commands.


def volume_payload(level: float) -> Dict[str, Any]:
    if isinstance(level, bool) or not isinstance(level, (int, float)):
        raise TypeError(f"volume level must be a number, not {type(level).__name__}")
    if not 0.0 <= level <= 1.0:  # also refuses NaN
        raise ValueError(f"volume level must be between 0 and 1, not {level!r}")
    return {"type": "SET_VOLUME", "volume": {"level": level}}


def muted_payload(muted: bool) -> Dict[str, Any]:
    if not isinstance(muted, bool):
        raise TypeError("muted must be True or False")
    return {"type": "SET_VOLUME", "volume": {"muted": muted}}


def check_app_id(app_id: str) -> str:
    if not isinstance(app_id, str) or not app_id:
        raise TypeError("app_id must be a non-empty string")
    return app_id


def launch_payload(app_id: str) -> Dict[str, Any]:
    return {"type": "LAUNCH", "appId": check_app_id(app_id)}


def running_application(status: Any, app_id: str) -> Optional[Dict[str, Any]]:
    """The entry of a receiver status's applications for app_id with a transportId, or None."""
    apps = status.get("applications") if isinstance(status, dict) else None
    for app in apps if isinstance(apps, list) else []:
        if (
            isinstance(app, dict)
            and app.get("appId") == app_id
            and isinstance(app.get("transportId"), str)
        ):
            return app
    return None


def not_running_error(app_id: str, status: Any) -> CastbridgeError:
    return CastbridgeError(
        f"the receiver runs no application {app_id}", code="APP_NOT_RUNNING",
        reply=status if isinstance(status, dict) else None,
    )


def stop_payload(session_id: Optional[str]) -> Dict[str, Any]:
    payload: Dict[str, Any] = {"type": "STOP"}
    if session_id is not None:
        payload["sessionId"] = session_id
    return payload


def launched_application(reply: Dict[str, Any], app_id: str) -> Dict[str, Any]:
    app = running_application(reply.get("status"), app_id)
    if app is not None:
        return app
    raise CastbridgeError(
        f"the receiver's status after LAUNCH lists no application {app_id} with a transportId",
        reply=reply,
    )


def media_information(
    url: str,
    content_type: str,
    stream_type: str,
    metadata: Optional[Dict[str, Any]],
    tracks: Optional[Sequence[Dict[str, Any]]],
    text_track_style: Optional[Dict[str, Any]],
    custom_data: Optional[Dict[str, Any]] = None,
) -> Dict[str, Any]:
    if not isinstance(url, str) or not url:
        raise TypeError("url must be a non-empty string")
    if not isinstance(content_type, str) or not isinstance(stream_type, str):
        raise TypeError("content_type and stream_type must be strings")
    media: Dict[str, Any] = {
        "contentId": url,
        "contentType": content_type,
        "streamType": stream_type,
    }
    if metadata is not None:
        media["metadata"] = _object(metadata, "metadata")
    if tracks is not None:
        if isinstance(tracks, (str, bytes, dict)) or not all(isinstance(t, dict) for t in tracks):
            raise TypeError("tracks must be a list of dicts")
        media["tracks"] = list(tracks)
    if text_track_style is not None:
        media["textTrackStyle"] = _object(text_track_style, "text_track_style")
    if custom_data is not None:
        media["customData"] = _object(custom_data, "custom_data")
    return media


def _object(value: Any, name: str) -> Dict[str, Any]:
    if not isinstance(value, dict):
        raise TypeError(f"{name} must be a dict, not {type(value).__name__}")
    return value


def load_payload(
    url: str,
    content_type: str,
    stream_type: str,
    autoplay: bool,
    current_time: float,
    metadata: Optional[Dict[str, Any]],
    tracks: Optional[Sequence[Dict[str, Any]]] = None,
    active_track_ids: Optional[Sequence[int]] = None,
    text_track_style: Optional[Dict[str, Any]] = None,
    custom_data: Optional[Dict[str, Any]] = None,
) -> Dict[str, Any]:
    media = media_information(url, content_type, stream_type, metadata, tracks, text_track_style)
    if not isinstance(autoplay, bool):
        raise TypeError("autoplay must be True or False")
    payload: Dict[str, Any] = {
        "type": "LOAD",
        "media": media,
        "autoplay": autoplay,
        "currentTime": position(current_time),
    }
    if active_track_ids is not None:
        payload["activeTrackIds"] = track_ids(active_track_ids)
    if custom_data is not None:
        payload["customData"] = _object(custom_data, "custom_data")
    return payload


def track_ids(ids: Sequence[int]) -> List[int]:
    if isinstance(ids, (str, bytes)) or not all(
        isinstance(i, int) and not isinstance(i, bool) for i in ids
    ):
        raise TypeError("active_track_ids must be a list of integers")
    return list(ids)


REPEAT_MODES = frozenset({"REPEAT_OFF", "REPEAT_ALL", "REPEAT_SINGLE", "REPEAT_ALL_AND_SHUFFLE"})


def queue_load_payload(
    items: Sequence[Dict[str, Any]], start_index: int, repeat_mode: str
) -> Dict[str, Any]:
    """QUEUE_LOAD; each item is a dict of load()'s keyword names: url, content_type and the
    optional stream_type, metadata, tracks, text_track_style, autoplay, start_time."""
    if isinstance(items, (str, bytes, dict)) or not items:
        raise TypeError("items must be a non-empty list of dicts")
    out = []
    for item in items:
        if not isinstance(item, dict):
            raise TypeError("each queue item must be a dict")
        known = {"url", "content_type", "stream_type", "metadata", "tracks", "text_track_style",
                 "autoplay", "start_time"}
        unknown = set(item) - known
        if unknown:
            raise TypeError(f"unknown queue item keys: {', '.join(sorted(unknown))}")
        entry: Dict[str, Any] = {
            "media": media_information(
                item.get("url"), item.get("content_type"), item.get("stream_type", "BUFFERED"),  # type: ignore[arg-type]
                item.get("metadata"), item.get("tracks"), item.get("text_track_style"),
            ),
        }
        autoplay = item.get("autoplay", True)
        if not isinstance(autoplay, bool):
            raise TypeError("autoplay must be True or False")
        entry["autoplay"] = autoplay
        if "start_time" in item:
            entry["startTime"] = position(item["start_time"])
        out.append(entry)
    if isinstance(start_index, bool) or not isinstance(start_index, int):
        raise TypeError("start_index must be an integer")
    if not 0 <= start_index < len(out):
        raise ValueError(f"start_index {start_index} is outside the {len(out)} items")
    if repeat_mode not in REPEAT_MODES:
        raise ValueError(f"repeat_mode must be one of {', '.join(sorted(REPEAT_MODES))}")
    return {"type": "QUEUE_LOAD", "items": out, "startIndex": start_index, "repeatMode": repeat_mode}


def position(seconds: float) -> float:
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError(f"a media position must be a number, not {type(seconds).__name__}")
    if not (math.isfinite(seconds) and seconds >= 0):
        raise ValueError(f"a media position must be finite and not negative, not {seconds!r}")
    return seconds


def session_command(kind: str, session: Optional[int], needed: bool) -> Dict[str, Any]:
    if session is None:
        if needed:
            raise CastbridgeError(f"{kind} needs a media session: load media first")
        return {"type": kind}
    return {"type": kind, "mediaSessionId": session}


def media_entry(reply: Dict[str, Any]) -> Optional[Dict[str, Any]]:
    status = reply.get("status")
    if isinstance(status, list) and status and isinstance(status[0], dict):
        return status[0]
    return None


def kill_group(proc: Any) -> None:
    """Ends a child and its whole process group: a wrapper's own children too (the child was
    started in a session of its own, so its pid is the group's). The group is ended even when
    the child has exited already, since what it left may still hold the pipes; a group's id is
    not given to a new process while the group has members. Where there are no process groups,
    the child alone."""
    killpg = getattr(os, "killpg", None)
    if killpg is not None:
        try:
            killpg(proc.pid, signal.SIGKILL)
            return
        except (ProcessLookupError, PermissionError):
            pass
    if proc.returncode is None:
        try:
            proc.kill()
        except (ProcessLookupError, PermissionError):
            pass


class Listeners:
    """Callbacks added at any time from any thread; one that raises is logged and the others
    still run."""

    def __init__(self) -> None:
        self._items: List[Tuple[Callable[..., None], Optional[str]]] = []
        self._lock = threading.Lock()

    def add(self, callback: Callable[..., None], namespace: Optional[str] = None) -> Callable[[], None]:
        if not callable(callback):
            raise TypeError("callback must be callable")
        item = (callback, namespace)
        with self._lock:
            self._items = [*self._items, item]

        def remove() -> None:
            with self._lock:
                self._items = [i for i in self._items if i is not item]

        return remove

    def call(self, *args: Any, namespace: Optional[str] = None) -> None:
        for callback, only in self._items:
            if only is None or only == namespace:
                call_safely(callback, *args)


def call_safely(callback: Callable[..., None], *args: Any) -> None:
    try:
        callback(*args)
    except Exception:
        log.exception("castbridge callback raised")


class WatchEvent(NamedTuple):
    """``kind`` is "added", "changed" or "removed"; ``receiver`` is the receiver as last seen."""

    kind: str
    receiver: Receiver


# A receiver is removed once this many browses in a row have not seen it: one lost answer
# does not make it flicker.
MISSES_BEFORE_REMOVED = 2


class WatchState:
    """What a continuous discovery has seen, keyed by receiver id."""

    def __init__(self) -> None:
        self.known: Dict[str, Receiver] = {}
        self.misses: Dict[str, int] = {}

    def update(self, receivers: Sequence[Receiver]) -> List[WatchEvent]:
        out: List[WatchEvent] = []
        seen = {}
        for r in receivers:
            seen.setdefault(r.id, r)
        for ident, r in seen.items():
            old = self.known.get(ident)
            if old is None:
                out.append(WatchEvent("added", r))
            elif old != r:
                out.append(WatchEvent("changed", r))
            self.known[ident] = r
            self.misses[ident] = 0
        for ident in [i for i in self.known if i not in seen]:
            self.misses[ident] += 1
            if self.misses[ident] >= MISSES_BEFORE_REMOVED:
                out.append(WatchEvent("removed", self.known.pop(ident)))
                del self.misses[ident]
        return out
