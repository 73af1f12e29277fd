"""The asyncio front end: the same connection as ``castbridge.connect``, with coroutines.

    async with castbridge.aio.connect(address, port) as conn:
        media = await conn.launch_media()
        await media.load(url, "video/mp4")
        async for namespace, payload in conn.messages():
            ...
"""

from __future__ import annotations

import asyncio
import logging
import subprocess
import weakref
from collections import deque
from types import TracebackType
from typing import (
    Any,
    Callable,
    Deque,
    Dict,
    Generator,
    List,
    Optional,
    Sequence,
    Set,
    Tuple,
    Type,
)

from . import _common as c
from ._common import CastbridgeError, Receiver

__all__ = [
    "CastbridgeError",
    "Connection",
    "MediaController",
    "MessageStream",
    "Receiver",
    "connect",
    "discover",
]

log = logging.getLogger("castbridge")

MessageCallback = Callable[[str, Dict[str, Any]], None]
CloseCallback = Callable[[Optional[CastbridgeError]], None]


async def _spawn(argv: List[str], stdin: Any) -> asyncio.subprocess.Process:
    try:
        # Its own session keeps a terminal's Ctrl-C away from the child (see the blocking API).
        return await asyncio.create_subprocess_exec(
            *argv,
            stdin=stdin,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )
    except OSError as e:
        raise c.start_error(argv[0], e) from None


async def discover(
    fcast: bool = False,
    *,
    binary: Optional[c.StrPath] = None,
    args: Sequence[str] = (),
    timeout: float = c.DISCOVER_TIMEOUT,
) -> List[Receiver]:
    """Lists the Google Cast (or, with ``fcast=True``, FCast) receivers on the local network."""
    c.check_timeout(timeout)
    argv = c.command_line(binary, args, c.discover_arguments(fcast))
    proc = await _spawn(argv, subprocess.DEVNULL)
    try:
        out, err = await asyncio.wait_for(proc.communicate(), timeout)
    except asyncio.TimeoutError:
        await _kill(proc)
        raise c.discover_timeout_error(timeout) from None
    except BaseException:
        await _kill(proc)
        raise
    assert proc.returncode is not None
    return c.parse_discovery(out, err, proc.returncode)


async def _kill(proc: asyncio.subprocess.Process) -> None:
    try:
        proc.kill()
    except ProcessLookupError:
        pass
    await proc.wait()


class _Connecting:
    """What ``connect`` returns: await it for a connection, or use it with ``async with``."""

    def __init__(
        self,
        argv: List[str],
        on_message: Optional[MessageCallback],
        on_close: Optional[CloseCallback],
    ) -> None:
        self._argv = argv
        self._on_message = on_message
        self._on_close = on_close
        self._conn: Optional[Connection] = None

    def __await__(self) -> Generator[Any, None, "Connection"]:
        return self._open().__await__()

    async def __aenter__(self) -> "Connection":
        self._conn = await self._open()
        return self._conn

    async def __aexit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        assert self._conn is not None
        await self._conn.__aexit__(exc_type, exc, tb)

    async def _open(self) -> "Connection":
        conn = Connection(await _spawn(self._argv, subprocess.PIPE), self._on_message, self._on_close)
        try:
            await conn._wait_connected()
        except BaseException:
            await conn._abandon()
            raise
        return conn


def connect(
    address: str,
    port: int,
    *,
    binary: Optional[c.StrPath] = None,
    args: Sequence[str] = (),
    on_message: Optional[MessageCallback] = None,
    on_close: Optional[CloseCallback] = None,
) -> _Connecting:
    """Starts castbridge for one receiver; the connection is ready once the receiver is
    authenticated. ``await connect(...)`` or ``async with connect(...) as conn``."""
    argv = c.command_line(binary, args, c.relay_arguments(address, port))
    return _Connecting(argv, on_message, on_close)


class MessageStream:
    """Every message received after the stream was made, as (namespace, payload); iteration
    ends when the connection ends. Meant for one consumer at a time."""

    def __init__(self) -> None:
        self._items: Deque[Optional[Tuple[str, Dict[str, Any]]]] = deque()
        self._waiter: Optional[asyncio.Future[None]] = None

    def __aiter__(self) -> "MessageStream":
        return self

    async def __anext__(self) -> Tuple[str, Dict[str, Any]]:
        while not self._items:
            self._waiter = asyncio.get_running_loop().create_future()
            try:
                await self._waiter
            finally:
                self._waiter = None
        item = self._items[0]
        if item is None:  # the end stays, so that every later call stops too
            raise StopAsyncIteration
        self._items.popleft()
        return item

    def _put(self, item: Optional[Tuple[str, Dict[str, Any]]]) -> None:
        self._items.append(item)
        if self._waiter is not None and not self._waiter.done():
            self._waiter.set_result(None)


class Connection:
    """An authenticated relay to one Cast receiver, for asyncio.

    ``on_message(namespace, payload)`` and ``on_close(error)`` are plain functions called in
    the event loop.
    """

    def __init__(
        self,
        proc: asyncio.subprocess.Process,
        on_message: Optional[MessageCallback],
        on_close: Optional[CloseCallback],
    ) -> None:
        self._proc = proc
        self.on_message: Optional[MessageCallback] = on_message
        self._on_close = on_close
        self.local_address = ""
        self._next_id = 1
        self._pending: Dict[int, asyncio.Future[Dict[str, Any]]] = {}
        self._virtual: Set[str] = set()
        self._media_session: Optional[int] = None
        self._connected = False
        self._settled = asyncio.Event()
        self._ended = asyncio.Event()
        self._end: Optional[CastbridgeError] = None
        self._end_from_event = False
        self._drain_lock = asyncio.Lock()
        self._streams: "weakref.WeakSet[MessageStream]" = weakref.WeakSet()
        self._reader = asyncio.get_running_loop().create_task(self._read())

    async def __aenter__(self) -> "Connection":
        return self

    async def __aexit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        if exc_type is None:
            await self.close()
            return
        try:
            await self.close()
        except CastbridgeError:
            pass

    @property
    def on_close(self) -> Optional[CloseCallback]:
        return self._on_close

    @on_close.setter
    def on_close(self, callback: Optional[CloseCallback]) -> None:
        self._on_close = callback
        # A callback set after the end still hears about it, at once.
        if self._ended.is_set() and self._connected and callback is not None:
            _call(callback, self._end)

    @property
    def closed(self) -> bool:
        return self._ended.is_set()

    @property
    def media_session_id(self) -> Optional[int]:
        return self._media_session

    async def wait_closed(self) -> Optional[CastbridgeError]:
        """Waits until the process has ended; returns the error of an unclean end, or None."""
        await self._ended.wait()
        return self._end

    def messages(self) -> MessageStream:
        """An async iterator over the messages that arrive from now on."""
        stream = MessageStream()
        if self._ended.is_set():
            stream._put(None)
        else:
            self._streams.add(stream)
        return stream

    async def request(
        self,
        namespace: str,
        destination: str,
        payload: Dict[str, Any],
        timeout: Optional[float] = c.DEFAULT_TIMEOUT,
    ) -> Dict[str, Any]:
        """Sends one command and returns the payload of the message carrying its requestId;
        the errors are those of ``castbridge.Connection.request``."""
        c.check_timeout(timeout)
        future = self._loop_future()
        rid = self._write(namespace, destination, payload, future)
        try:
            await self._drain()
            done, _ = await asyncio.wait({future}, timeout=timeout)
        except BaseException:
            self._pending.pop(rid, None)
            raise
        if not done:
            self._pending.pop(rid, None)
            raise c.timeout_error(rid, timeout or 0)
        reply = future.result()
        error = c.rejection(reply)
        if error is not None:
            raise error
        return reply

    def send(self, namespace: str, destination: str, payload: Dict[str, Any]) -> int:
        """Writes one command without waiting for a reply; returns its request id."""
        return self._write(namespace, destination, payload, None)

    async def close(self) -> None:
        """Ends the relay and waits for the process; raises the CastbridgeError of an unclean
        end."""
        stdin = self._proc.stdin
        if stdin is not None and not stdin.is_closing():
            stdin.close()
        try:
            await asyncio.wait_for(self._ended.wait(), c.CLOSE_TIMEOUT)
        except asyncio.TimeoutError:
            try:
                self._proc.kill()
            except ProcessLookupError:
                pass
            await self._ended.wait()
        if self._end is not None:
            raise self._end

    async def receiver_status(self, *, timeout: Optional[float] = c.DEFAULT_TIMEOUT) -> Dict[str, Any]:
        return await self._receiver_command({"type": "GET_STATUS"}, timeout)

    async def set_volume(
        self, level: float, *, timeout: Optional[float] = c.DEFAULT_TIMEOUT
    ) -> Dict[str, Any]:
        return await self._receiver_command(c.volume_payload(level), timeout)

    async def set_muted(
        self, muted: bool, *, timeout: Optional[float] = c.DEFAULT_TIMEOUT
    ) -> Dict[str, Any]:
        return await self._receiver_command(c.muted_payload(muted), timeout)

    async def launch(
        self, app_id: str, *, timeout: Optional[float] = c.DEFAULT_TIMEOUT
    ) -> Dict[str, Any]:
        reply = await self._receiver_request(c.launch_payload(app_id), timeout)
        app = c.launched_application(reply, app_id)
        self._open_virtual(app["transportId"])
        return app

    async def launch_media(
        self, *, timeout: Optional[float] = c.DEFAULT_TIMEOUT
    ) -> "MediaController":
        app = await self.launch(c.DEFAULT_MEDIA_RECEIVER, timeout=timeout)
        return MediaController(self, app["transportId"], app.get("sessionId"))

    async def _receiver_command(
        self, payload: Dict[str, Any], timeout: Optional[float]
    ) -> Dict[str, Any]:
        status = (await self._receiver_request(payload, timeout)).get("status")
        return status if isinstance(status, dict) else {}

    async def _receiver_request(
        self, payload: Dict[str, Any], timeout: Optional[float]
    ) -> Dict[str, Any]:
        self._open_virtual(c.RECEIVER_ID)
        return await self.request(c.RECEIVER_NAMESPACE, c.RECEIVER_ID, payload, timeout)

    def _open_virtual(self, destination: str) -> None:
        # Nothing awaits between the test and the write, so no command can overtake CONNECT.
        if destination not in self._virtual:
            self.send(c.CONNECTION_NAMESPACE, destination, {"type": "CONNECT"})
            self._virtual.add(destination)

    def _loop_future(self) -> "asyncio.Future[Dict[str, Any]]":
        return asyncio.get_running_loop().create_future()

    def _write(
        self,
        namespace: str,
        destination: str,
        payload: Dict[str, Any],
        future: "Optional[asyncio.Future[Dict[str, Any]]]",
    ) -> int:
        # Encoded with the id it would take, so that a refused command takes none.
        line = c.encode_command(self._next_id, namespace, destination, payload)
        stdin = self._proc.stdin
        if self._ended.is_set() or stdin is None or stdin.is_closing():
            raise c.closed_error(self._end, self._end_from_event)
        rid = self._next_id
        self._next_id += 1
        stdin.write(line)
        if future is not None:
            self._pending[rid] = future
        return rid

    async def _drain(self) -> None:
        stdin = self._proc.stdin
        assert stdin is not None
        # Concurrent drain() calls on one writer are not safe before Python 3.10.
        async with self._drain_lock:
            try:
                await stdin.drain()
            except (ConnectionError, OSError):
                pass  # the reader sees the end and fails what is pending

    async def _wait_connected(self) -> None:
        await self._settled.wait()
        if self._connected:
            return
        await self._ended.wait()
        raise self._end or CastbridgeError("castbridge exited with status 0 before it connected")

    async def _abandon(self) -> None:
        try:
            self._proc.kill()
        except ProcessLookupError:
            pass
        await asyncio.shield(self._ended.wait())

    async def _read(self) -> None:
        error_event: Optional[Dict[str, Any]] = None
        stderr = bytearray()
        stderr_task = asyncio.get_running_loop().create_task(self._read_stderr(stderr))
        try:
            error_event = await self._read_events()
        except BaseException:
            # Cancelled (the loop is shutting down, say): the child must not outlive its reader.
            try:
                self._proc.kill()
            except ProcessLookupError:
                pass
            raise
        finally:
            returncode = await self._proc.wait()
            await stderr_task
            end = c.end_error(error_event, returncode, bytes(stderr))
            self._finish(end, error_event is not None)

    async def _read_stderr(self, sink: bytearray) -> None:
        assert self._proc.stderr is not None
        while True:
            chunk = await self._proc.stderr.read(65536)
            if not chunk:
                return
            sink += chunk
            del sink[:-65536]

    async def _read_events(self) -> Optional[Dict[str, Any]]:
        # Lines are split here rather than by readline(), whose buffer limit is far below the
        # longest line the program may write.
        assert self._proc.stdout is not None
        error_event: Optional[Dict[str, Any]] = None
        buffer = bytearray()
        while True:
            chunk = await self._proc.stdout.read(1 << 16)
            if not chunk:
                break
            scan = len(buffer)
            buffer += chunk
            start = 0
            while True:
                newline = buffer.find(b"\n", scan)
                if newline < 0:
                    break
                error_event = self._handle(bytes(buffer[start:newline]), error_event)
                start = scan = newline + 1
            del buffer[:start]
        if buffer:
            error_event = self._handle(bytes(buffer), error_event)
        return error_event

    def _handle(
        self, line: bytes, error_event: Optional[Dict[str, Any]]
    ) -> Optional[Dict[str, Any]]:
        event = c.classify_event(line)
        if event is None:
            return error_event
        kind, first, second = event
        if kind == "message":
            self._deliver(first, second)
        elif kind == "connected" and not self._connected:
            self.local_address = first
            self._connected = True
            self._settled.set()
        elif kind == "error":
            return first
        return error_event

    def _deliver(self, namespace: str, payload: Dict[str, Any]) -> None:
        session = c.media_session_of(namespace, payload)
        if session is not None:
            self._media_session = session
        rid = c.request_id_of(payload)
        if rid is not None:
            future = self._pending.pop(rid, None)
            if future is not None and not future.done():
                future.set_result(payload)
        for stream in list(self._streams):
            stream._put((namespace, payload))
        if self.on_message is not None:
            _call(self.on_message, namespace, payload)

    def _finish(self, end: Optional[CastbridgeError], from_event: bool) -> None:
        self._end, self._end_from_event = end, from_event
        pending, self._pending = self._pending, {}
        self._ended.set()
        self._settled.set()
        for future in pending.values():
            if not future.done():
                future.set_exception(c.closed_error(end, from_event))
        for stream in list(self._streams):
            stream._put(None)
        stdin = self._proc.stdin
        if stdin is not None and not stdin.is_closing():
            stdin.close()
        # A connection that never connected was never handed out: connect raises instead.
        callback = self._on_close if self._connected else None
        if callback is not None:
            _call(callback, end)


class MediaController:
    """Commands to a running Default Media Receiver; each returns the media status entry
    (``status[0]`` of MEDIA_STATUS) or None."""

    def __init__(self, conn: Connection, transport_id: str, session_id: Optional[str]) -> None:
        self.connection = conn
        self.transport_id = transport_id
        self.session_id = session_id

    @property
    def media_session_id(self) -> Optional[int]:
        return self.connection.media_session_id

    async def load(
        self,
        url: str,
        content_type: str,
        *,
        stream_type: str = "BUFFERED",
        autoplay: bool = True,
        current_time: float = 0.0,
        metadata: Optional[Dict[str, Any]] = None,
        timeout: Optional[float] = c.DEFAULT_TIMEOUT,
    ) -> Optional[Dict[str, Any]]:
        payload = c.load_payload(url, content_type, stream_type, autoplay, current_time, metadata)
        return await self._request(payload, timeout)

    async def play(self, *, timeout: Optional[float] = c.DEFAULT_TIMEOUT) -> Optional[Dict[str, Any]]:
        return await self._session_request("PLAY", {}, True, timeout)

    async def pause(self, *, timeout: Optional[float] = c.DEFAULT_TIMEOUT) -> Optional[Dict[str, Any]]:
        return await self._session_request("PAUSE", {}, True, timeout)

    async def stop(self, *, timeout: Optional[float] = c.DEFAULT_TIMEOUT) -> Optional[Dict[str, Any]]:
        return await self._session_request("STOP", {}, True, timeout)

    async def seek(
        self, current_time: float, *, timeout: Optional[float] = c.DEFAULT_TIMEOUT
    ) -> Optional[Dict[str, Any]]:
        extra = {"currentTime": c.position(current_time)}
        return await self._session_request("SEEK", extra, True, timeout)

    async def status(self, *, timeout: Optional[float] = c.DEFAULT_TIMEOUT) -> Optional[Dict[str, Any]]:
        return await self._session_request("GET_STATUS", {}, False, timeout)

    async def _session_request(
        self, kind: str, extra: Dict[str, Any], needed: bool, timeout: Optional[float]
    ) -> Optional[Dict[str, Any]]:
        payload = c.session_command(kind, self.connection.media_session_id, needed)
        payload.update(extra)
        return await self._request(payload, timeout)

    async def _request(
        self, payload: Dict[str, Any], timeout: Optional[float]
    ) -> Optional[Dict[str, Any]]:
        conn = self.connection
        conn._open_virtual(self.transport_id)
        reply = await conn.request(c.MEDIA_NAMESPACE, self.transport_id, payload, timeout)
        return c.media_entry(reply)


def _call(callback: Callable[..., None], *args: Any) -> None:
    try:
        callback(*args)
    except Exception:
        log.exception("castbridge callback raised")

