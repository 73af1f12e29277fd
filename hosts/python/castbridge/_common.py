"""What the blocking and the asyncio front ends share: the program's line protocol, the
Cast namespaces, error classification and argument checks. No I/O happens here."""

from __future__ import annotations

import json
import math
import os
import platform
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple, Union

StrPath = Union[str, "os.PathLike[str]"]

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
BUNDLED_EXECUTABLE = os.path.join(_PACKAGE_DIR, "bin", "castbridge")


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
        return f"CastbridgeError({self.message!r}, code={self.code!r})"


class Receiver(NamedTuple):
    """One receiver found by discovery."""

    id: str
    name: str
    address: str
    port: int


def executable(binary: Optional[StrPath]) -> str:
    if binary is not None:
        return os.fspath(binary)
    if os.path.isfile(BUNDLED_EXECUTABLE):
        return BUNDLED_EXECUTABLE
    raise CastbridgeError(
        "this castbridge package has no executable for this platform "
        f"({platform.system().lower()} {platform.machine()}; looked for {BUNDLED_EXECUTABLE}): "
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
    body = json.dumps(payload, separators=(",", ":"), allow_nan=False)
    line = (
        '{"id":%d,"namespace":%s,"destination":%s,"payload":%s}'
        % (request_id, json.dumps(namespace), json.dumps(destination), body)
    ).encode("ascii")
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
    None) or ("error", event, None); None for a line that is none of these."""
    event = decode_event(line)
    if event is None:
        return None
    kind = event.get("event")
    if kind == "message":
        namespace, payload = event.get("namespace"), event.get("payload")
        if isinstance(namespace, str) and isinstance(payload, dict):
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
        message = f"castbridge was ended by signal {-returncode}"
    else:
        message = f"castbridge exited with status {returncode}"
    text = stderr.decode("utf-8", "replace").strip()
    return CastbridgeError(f"{message}: {text}" if text else message)


def closed_error(end: Optional[CastbridgeError], from_event: bool) -> CastbridgeError:
    """The error of a request that cannot complete because the connection ended."""
    if end is not None and from_event:
        return CastbridgeError(end.message, code=end.code)
    if end is not None:
        return CastbridgeError(f"connection closed: {end.message}", code="CONNECTION_CLOSED")
    return CastbridgeError("connection closed", code="CONNECTION_CLOSED")


def timeout_error(request_id: int, timeout: float) -> CastbridgeError:
    return CastbridgeError(
        f"no reply to request {request_id} within {timeout:g} s", code="REQUEST_TIMEOUT"
    )


def check_timeout(timeout: Optional[float]) -> None:
    if timeout is None:
        return
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError("timeout must be a number of seconds or None")
    if not timeout > 0:
        raise ValueError("timeout must be positive")


def parse_discovery(stdout: bytes, stderr: bytes, returncode: int) -> List[Receiver]:
    lines = [line for line in stdout.splitlines() if line.strip()]
    event = decode_event(lines[-1]) if lines else None
    if event is not None and event.get("event") == "error":
        raise end_error(event, returncode, stderr)  # type: ignore[misc]
    if returncode != 0:
        raise end_error(None, returncode, stderr)  # type: ignore[misc]
    try:
        listing = json.loads(lines[-1]) if len(lines) == 1 else None
    except ValueError:
        listing = None
    if not isinstance(listing, list):
        raise CastbridgeError("castbridge discover did not print a list of receivers")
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
    return ["discover-fcast" if fcast else "discover"]


def discover_timeout_error(timeout: float) -> CastbridgeError:
    return CastbridgeError(f"castbridge discover did not finish within {timeout:g} s")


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


def launch_payload(app_id: str) -> Dict[str, Any]:
    if not isinstance(app_id, str) or not app_id:
        raise TypeError("app_id must be a non-empty string")
    return {"type": "LAUNCH", "appId": app_id}


def launched_application(reply: Dict[str, Any], app_id: str) -> Dict[str, Any]:
    status = reply.get("status")
    apps = status.get("applications") if isinstance(status, dict) else None
    for app in apps if isinstance(apps, list) else []:
        if (
            isinstance(app, dict)
            and app.get("appId") == app_id
            and isinstance(app.get("transportId"), str)
        ):
            return app
    raise CastbridgeError(
        f"the receiver's status after LAUNCH lists no application {app_id} with a transportId",
        reply=reply,
    )


def load_payload(
    url: str,
    content_type: str,
    stream_type: str,
    autoplay: bool,
    current_time: float,
    metadata: Optional[Dict[str, Any]],
) -> Dict[str, Any]:
    if not isinstance(url, str) or not url:
        raise TypeError("url must be a non-empty string")
    if not isinstance(content_type, str) or not isinstance(stream_type, str):
        raise TypeError("content_type and stream_type must be strings")
    if not isinstance(autoplay, bool):
        raise TypeError("autoplay must be True or False")
    media: Dict[str, Any] = {
        "contentId": url,
        "contentType": content_type,
        "streamType": stream_type,
    }
    if metadata is not None:
        if not isinstance(metadata, dict):
            raise TypeError("metadata must be a dict")
        media["metadata"] = metadata
    return {
        "type": "LOAD",
        "media": media,
        "autoplay": autoplay,
        "currentTime": position(current_time),
    }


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
