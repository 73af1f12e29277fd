"""The state of one relay without any I/O: request ids, the pending table, virtual connections,
the media sessions and the end. A front end hands it the program's output lines and the
process's end, writes the bytes it returns, and acts on the events it returns; the blocking and
the asyncio front ends differ only in how they wait."""

from __future__ import annotations

from typing import Any, Dict, List, NamedTuple, Optional, Set, Tuple, Union

from . import _common as c
from ._common import CastbridgeError


class Connected(NamedTuple):
    address: str


class Message(NamedTuple):
    namespace: str
    payload: Any


class Reply(NamedTuple):
    """The reply to request ``request_id``: ``error`` is set when it is a rejection, or when the
    request cannot complete (its media session ended, the connection ended)."""

    request_id: int
    payload: Optional[Dict[str, Any]]
    error: Optional[CastbridgeError]


class ReceiverStatus(NamedTuple):
    status: Dict[str, Any]


class MediaStatus(NamedTuple):
    """A MEDIA_STATUS for the media session on ``transport_id``: its first entry, or None when
    nothing is loaded."""

    transport_id: str
    status: Optional[Dict[str, Any]]


class Ended(NamedTuple):
    """The application on ``transport_id`` stopped or closed its virtual connection."""

    transport_id: str


def notify_status(event: "Event", receiver_listeners: c.Listeners, media: Dict[str, List[Any]]) -> bool:
    """Hands a status event to the listeners of both front ends: the connection's receiver
    listeners, or the media controllers (by transport id) with their status and ended
    listeners. False for any other event."""
    if isinstance(event, ReceiverStatus):
        receiver_listeners.call(event.status)
    elif isinstance(event, MediaStatus):
        for controller in media.get(event.transport_id, []):
            controller._status_listeners.call(event.status)
    elif isinstance(event, Ended):
        for controller in media.get(event.transport_id, []):
            controller._ended_listeners.call()
    else:
        return False
    return True


class Closed(NamedTuple):
    """The process ended; ``error`` is None after a clean end."""

    error: Optional[CastbridgeError]


Event = Union[Connected, Message, Reply, ReceiverStatus, MediaStatus, Ended, Closed]


class _Media:
    __slots__ = ("media_session", "ended")

    def __init__(self) -> None:
        self.media_session: Optional[int] = None
        self.ended = False


class Session:
    def __init__(self) -> None:
        self.next_id = 1
        # request id -> the transport of its media session ("" for others)
        self.pending: Dict[int, str] = {}
        self.virtual: Set[str] = set()
        self.media: Dict[str, _Media] = {}
        self.connected = False
        self.local_address = ""
        self.ended = False
        self.end: Optional[CastbridgeError] = None
        self.end_from_event = False
        self.media_session: Optional[int] = None  # of the last MEDIA_STATUS, whoever it was for
        self.receiver_status: Optional[Dict[str, Any]] = None
        self._error_event: Optional[Dict[str, Any]] = None

    # Commands.

    def command(
        self,
        namespace: str,
        destination: str,
        payload: Dict[str, Any],
        *,
        reply: bool,
        open_virtual: bool = False,
        transport: str = "",
    ) -> Tuple[int, bytes]:
        """The bytes to write for one command, and its request id. With ``open_virtual`` a
        CONNECT to the destination goes first unless one was sent already; with a
        ``transport`` the command belongs to that media session and fails once it has ended.
        Raises what the program would refuse (TypeError, ValueError), a closed connection's
        error, or SESSION_ENDED; a refused command takes no id."""
        data = b""
        rid = self.next_id
        if open_virtual and destination not in self.virtual:
            data = c.encode_command(rid, c.CONNECTION_NAMESPACE, destination, {"type": "CONNECT"})
            rid += 1
        data += c.encode_command(rid, namespace, destination, payload)
        if self.ended:
            raise c.closed_error(self.end, self.end_from_event)
        if transport:
            media = self.media.get(transport)
            if media is not None and media.ended:
                raise c.session_ended_error(transport)
        if open_virtual or (
            namespace == c.CONNECTION_NAMESPACE and payload.get("type") == "CONNECT"
        ):
            self.virtual.add(destination)
        self.next_id = rid + 1
        if reply:
            self.pending[rid] = transport
        return rid, data

    def forget(self, request_id: int) -> bool:
        """Drops a request that is no longer awaited; True if it was still pending."""
        return self.pending.pop(request_id, None) is not None

    def attach(self, transport_id: str) -> None:
        """Follows the media session of an application from now on."""
        self.media[transport_id] = _Media()

    def media_session_of(self, transport_id: str) -> Optional[int]:
        media = self.media.get(transport_id)
        return media.media_session if media is not None else None

    def media_ended(self, transport_id: str) -> bool:
        media = self.media.get(transport_id)
        return media is not None and media.ended

    # What the program writes.

    def feed(self, line: bytes) -> List[Event]:
        event = c.classify_event(line)
        if event is None:
            return []
        kind, first, second = event
        if kind == "connected":
            if self.connected:
                return []
            self.connected = True
            self.local_address = first
            return [Connected(first)]
        if kind == "error":
            self._error_event = first
            return []
        return self._message(first, second)

    def _message(self, namespace: str, payload: Any) -> List[Event]:
        out: List[Event] = []
        if isinstance(payload, dict):
            rid = c.request_id_of(payload)
            if rid is not None and rid in self.pending:
                del self.pending[rid]
                out.append(Reply(rid, payload, c.rejection(payload)))
            out += self._observe(namespace, payload)
        out.append(Message(namespace, payload))
        return out

    def _observe(self, namespace: str, payload: Dict[str, Any]) -> List[Event]:
        kind = payload.get("type")
        if namespace == c.MEDIA_NAMESPACE and kind == "MEDIA_STATUS":
            entries = payload.get("status")
            entry = c.media_entry(payload)
            msid = c.media_session_of(namespace, payload)
            if msid is not None:
                self.media_session = msid
            if not isinstance(entries, list):
                return []
            out: List[Event] = []
            # The program does not say which application sent it: with one media application
            # per receiver, it is the one each live controller follows.
            for transport, media in self.media.items():
                if media.ended:
                    continue
                if msid is not None:
                    media.media_session = msid
                out.append(MediaStatus(transport, entry))
            return out
        if namespace == c.RECEIVER_NAMESPACE and kind == "RECEIVER_STATUS":
            status = payload.get("status")
            if not isinstance(status, dict):
                return []
            self.receiver_status = status
            out = [ReceiverStatus(status)]
            apps = status.get("applications")
            running = {
                a.get("transportId") for a in (apps if isinstance(apps, list) else [])
                if isinstance(a, dict)
            }
            for transport, media in self.media.items():
                if not media.ended and transport not in running:
                    out += self._end_media(transport)
            return out
        if namespace == c.CONNECTION_NAMESPACE and kind == "CLOSE":
            # Only applications close virtual connections; the program does not say which.
            out = []
            for transport, media in self.media.items():
                if not media.ended:
                    out += self._end_media(transport)
            return out
        return []

    def _end_media(self, transport: str) -> List[Event]:
        self.media[transport].ended = True
        self.virtual.discard(transport)
        out: List[Event] = [Ended(transport)]
        for rid in [r for r, t in self.pending.items() if t == transport]:
            del self.pending[rid]
            out.append(Reply(rid, None, c.session_ended_error(transport)))
        return out

    def finish(self, returncode: int, stderr: bytes) -> List[Event]:
        """The process has ended: every pending request fails, then Closed."""
        if self.ended:
            return []
        self.ended = True
        self.end = c.end_error(self._error_event, returncode, stderr)
        self.end_from_event = self._error_event is not None
        out: List[Event] = [
            Reply(rid, None, c.closed_error(self.end, self.end_from_event)) for rid in self.pending
        ]
        self.pending.clear()
        out.append(Closed(self.end))
        return out
