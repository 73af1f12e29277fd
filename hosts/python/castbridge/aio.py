"""The asyncio front end: the same connection as ``castbridge.connect``, with coroutines.

    async with castbridge.aio.connect(address, port) as conn:
        media = await conn.launch_media()
        await media.load(url, "video/mp4")
        async for namespace, payload in conn.messages():
            ...
"""

from __future__ import annotations

import asyncio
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
    Tuple,
    Type,
)

from . import _common as c
from . import _session as s
from ._common import CastbridgeError, Receiver, WatchEvent

__all__ = [
    "CastbridgeError",
    "Connection",
    "MediaController",
    "MessageStream",
    "Receiver",
    "Watch",
    "WatchEvent",
    "connect",
    "discover",
    "watch",
]

MessageCallback = Callable[[str, Any], None]
CloseCallback = Callable[[Optional[CastbridgeError]], None]
StatusCallback = Callable[[Dict[str, Any]], None]
MediaStatusCallback = Callable[[Optional[Dict[str, Any]]], None]
EndedCallback = Callable[[], None]


async def _spawn(argv: List[str], stdin: Any) -> asyncio.subprocess.Process:
    try:
        # Its own session keeps a terminal's Ctrl-C away from the child and makes it a process
        # group that can be ended as a whole (see the blocking API).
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
    return await _browse(c.command_line(binary, args, c.discover_arguments(fcast)), timeout)


async def _browse(argv: List[str], timeout: float) -> List[Receiver]:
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
    c.kill_group(proc)
    await proc.wait()


class Watch:
    """What ``watch()`` returns: an async iterator of WatchEvent that browses again and again.
    A browse runs only inside ``__anext__``: leaving an ``async for`` leaves none behind, and
    ``close()`` (or ``aclose()``) ends the one that runs."""

    def __init__(
        self, fcast: bool, binary: Optional[c.StrPath], args: Sequence[str], timeout: float,
        interval: float,
    ) -> None:
        c.check_timeout(timeout)
        if isinstance(interval, bool) or not isinstance(interval, (int, float)) or not interval >= 0:
            raise ValueError("interval must be a number of seconds, 0 or more")
        self._argv = c.command_line(binary, args, c.discover_arguments(fcast))
        self._timeout = timeout
        self._interval = interval
        self._state = c.WatchState()
        self._queue: Deque[WatchEvent] = deque()
        self._task: Optional["asyncio.Task[List[Receiver]]"] = None
        self._wake: Optional[asyncio.Event] = None
        self._closed = False
        self._first = True

    def __aiter__(self) -> "Watch":
        return self

    async def __anext__(self) -> WatchEvent:
        if self._closed:
            raise StopAsyncIteration
        while not self._queue:
            if self._closed:
                raise StopAsyncIteration
            if not self._first and self._interval > 0:
                # close() ends the wait at once; no browse starts after it.
                self._wake = asyncio.Event()
                try:
                    await asyncio.wait_for(self._wake.wait(), self._interval)
                except asyncio.TimeoutError:
                    pass
                finally:
                    self._wake = None
                if self._closed:
                    raise StopAsyncIteration
            self._first = False
            self._task = asyncio.ensure_future(_browse(self._argv, self._timeout))
            try:
                found = await self._task
            except asyncio.CancelledError:
                if self._closed:
                    raise StopAsyncIteration from None
                raise
            finally:
                self._task = None
            self._queue.extend(self._state.update(found))
        return self._queue.popleft()

    def close(self) -> None:
        # Events not yet taken go too: after close() the iterator is finished.
        self._closed = True
        self._queue.clear()
        if self._task is not None:
            self._task.cancel()
        if self._wake is not None:
            self._wake.set()

    async def aclose(self) -> None:
        self.close()

    async def __aenter__(self) -> "Watch":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        self.close()


def watch(
    fcast: bool = False,
    *,
    binary: Optional[c.StrPath] = None,
    args: Sequence[str] = (),
    timeout: float = c.DISCOVER_TIMEOUT,
    interval: float = 0.0,
) -> Watch:
    """Discovers continuously, as ``castbridge.watch`` does, for ``async for``."""
    return Watch(fcast, binary, args, timeout, interval)


class _Connecting:
    """What ``connect`` returns: await it for a connection, or use it with ``async with``."""

    def __init__(
        self,
        argv: List[str],
        timeout: Optional[float],
        on_message: Optional[MessageCallback],
        on_close: Optional[CloseCallback],
    ) -> None:
        self._argv = argv
        self._timeout = timeout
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
            await conn._wait_connected(self._timeout)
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
    timeout: Optional[float] = None,
    on_message: Optional[MessageCallback] = None,
    on_close: Optional[CloseCallback] = None,
) -> _Connecting:
    """Starts castbridge for one receiver; the connection is ready once the receiver is
    authenticated. ``await connect(...)`` or ``async with connect(...) as conn``; with
    ``timeout`` (seconds), CONNECT_TIMEOUT when it has not connected by then."""
    c.check_timeout(timeout)
    argv = c.command_line(binary, args, c.relay_arguments(address, port))
    return _Connecting(argv, timeout, on_message, on_close)


class MessageStream:
    """Every message received after the stream was made (of one namespace, if one was given),
    as (namespace, payload); iteration ends when the connection ends. Meant for one consumer
    at a time."""

    def __init__(self, namespace: Optional[str] = None) -> None:
        self.namespace = namespace
        self._items: Deque[Optional[Tuple[str, Any]]] = deque()
        self._waiter: Optional[asyncio.Future[None]] = None

    def __aiter__(self) -> "MessageStream":
        return self

    async def __anext__(self) -> Tuple[str, Any]:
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

    def _put(self, item: Optional[Tuple[str, Any]]) -> None:
        if item is not None and self.namespace is not None and item[0] != self.namespace:
            return
        self._items.append(item)
        if self._waiter is not None and not self._waiter.done():
            self._waiter.set_result(None)


class Connection:
    """An authenticated relay to one Cast receiver, for asyncio.

    ``on_message(namespace, payload)``, ``on_close(error)`` and the callbacks of ``subscribe``
    and ``on_receiver_status`` are plain functions called in the event loop.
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
        self._core = s.Session()
        self._futures: Dict[int, asyncio.Future[Dict[str, Any]]] = {}
        self._subscriptions = c.Listeners()
        self._receiver_listeners = c.Listeners()
        self._media: Dict[str, List["MediaController"]] = {}
        self._settled = asyncio.Event()
        self._ended = asyncio.Event()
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
    def local_address(self) -> str:
        return self._core.local_address

    @property
    def on_close(self) -> Optional[CloseCallback]:
        return self._on_close

    @on_close.setter
    def on_close(self, callback: Optional[CloseCallback]) -> None:
        self._on_close = callback
        # A callback set after the end still hears about it, at once.
        if self._ended.is_set() and self._core.connected and callback is not None:
            c.call_safely(callback, self._core.end)

    @property
    def closed(self) -> bool:
        return self._ended.is_set()

    @property
    def media_session_id(self) -> Optional[int]:
        return self._core.media_session

    async def wait_closed(self) -> Optional[CastbridgeError]:
        """Waits until the process has ended; returns the error of an unclean end, or None."""
        await self._ended.wait()
        return self._core.end

    def messages(self, namespace: Optional[str] = None) -> MessageStream:
        """An async iterator over the messages (of ``namespace`` only, if given) that arrive
        from now on."""
        stream = MessageStream(namespace)
        if self._ended.is_set():
            stream._put(None)
        else:
            self._streams.add(stream)
        return stream

    def subscribe(self, namespace: str, callback: MessageCallback) -> Callable[[], None]:
        """Calls ``callback(namespace, payload)`` for each message of that namespace only;
        returns a function that unsubscribes."""
        if not isinstance(namespace, str):
            raise TypeError("namespace must be a string")
        return self._subscriptions.add(callback, namespace)

    def on_receiver_status(self, callback: StatusCallback) -> Callable[[], None]:
        """Calls ``callback(status)`` for each receiver status, requested or broadcast."""
        return self._receiver_listeners.add(callback)

    async def request(
        self,
        namespace: str,
        destination: str,
        payload: Dict[str, Any],
        timeout: Optional[float] = c.DEFAULT_TIMEOUT,
    ) -> Dict[str, Any]:
        """Sends one command and returns the payload of the message carrying its requestId;
        the errors are those of ``castbridge.Connection.request``."""
        return await self._request(namespace, destination, payload, timeout, False, "")

    def send(self, namespace: str, destination: str, payload: Dict[str, Any]) -> int:
        """Writes one command without waiting for a reply; returns its request id."""
        rid, _ = self._write(namespace, destination, payload, False, False, "")
        return rid

    async def close(self) -> None:
        """Ends the relay and waits for the process; raises the CastbridgeError of an unclean
        end."""
        stdin = self._proc.stdin
        if stdin is not None and not stdin.is_closing():
            stdin.close()
        try:
            await asyncio.wait_for(self._ended.wait(), c.CLOSE_TIMEOUT)
        except asyncio.TimeoutError:
            c.kill_group(self._proc)
            await self._ended.wait()
        if self._core.end is not None:
            raise self._core.end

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
        self._write(c.CONNECTION_NAMESPACE, app["transportId"], {"type": "CONNECT"}, False, False, "")
        return app

    async def launch_media(
        self, *, app_id: str = c.DEFAULT_MEDIA_RECEIVER, timeout: Optional[float] = c.DEFAULT_TIMEOUT
    ) -> "MediaController":
        c.check_app_id(app_id)
        reply = await self._receiver_request(c.launch_payload(app_id), timeout)
        return self._controller(c.launched_application(reply, app_id))

    async def join_media(
        self, *, app_id: str = c.DEFAULT_MEDIA_RECEIVER, timeout: Optional[float] = c.DEFAULT_TIMEOUT
    ) -> "MediaController":
        """As ``castbridge.Connection.join_media``."""
        c.check_app_id(app_id)
        status = await self._receiver_command({"type": "GET_STATUS"}, timeout)
        app = c.running_application(status, app_id)
        if app is None:
            raise c.not_running_error(app_id, status)
        media = self._controller(app)
        await media.status(timeout=timeout)
        return media

    def _controller(self, app: Dict[str, Any]) -> "MediaController":
        transport = app["transportId"]
        self._core.attach(transport)
        media = MediaController(self, app)
        self._media[transport] = [*self._media.get(transport, []), media]
        self._write(c.CONNECTION_NAMESPACE, transport, {"type": "CONNECT"}, False, False, "")
        return media

    async def _receiver_command(
        self, payload: Dict[str, Any], timeout: Optional[float]
    ) -> Dict[str, Any]:
        status = (await self._receiver_request(payload, timeout)).get("status")
        return status if isinstance(status, dict) else {}

    async def _receiver_request(
        self, payload: Dict[str, Any], timeout: Optional[float]
    ) -> Dict[str, Any]:
        return await self._request(c.RECEIVER_NAMESPACE, c.RECEIVER_ID, payload, timeout, True, "")

    async def _request(
        self,
        namespace: str,
        destination: str,
        payload: Dict[str, Any],
        timeout: Optional[float],
        open_virtual: bool,
        transport: str,
    ) -> Dict[str, Any]:
        c.check_timeout(timeout)
        rid, future = self._write(namespace, destination, payload, True, open_virtual, transport)
        assert future is not None
        try:
            await self._drain()
            done, _ = await asyncio.wait({future}, timeout=timeout)
        except BaseException:
            self._core.forget(rid)
            self._futures.pop(rid, None)
            raise
        if not done:
            self._core.forget(rid)
            self._futures.pop(rid, None)
            raise c.timeout_error(rid, timeout or 0)
        return future.result()

    def _write(
        self,
        namespace: str,
        destination: str,
        payload: Dict[str, Any],
        expect_reply: bool,
        open_virtual: bool,
        transport: str,
    ) -> "Tuple[int, Optional[asyncio.Future[Dict[str, Any]]]]":
        stdin = self._proc.stdin
        if not self._core.ended and (stdin is None or stdin.is_closing()):
            # Closing: the end has not been seen yet, but nothing more can be written.
            c.encode_command(self._core.next_id, namespace, destination, payload)
            raise c.closed_error(None, False)
        rid, data = self._core.command(
            namespace, destination, payload, reply=expect_reply,
            open_virtual=open_virtual, transport=transport,
        )
        assert stdin is not None
        stdin.write(data)
        future = None
        if expect_reply:
            future = asyncio.get_running_loop().create_future()
            self._futures[rid] = future
        return rid, future

    async def _drain(self) -> None:
        stdin = self._proc.stdin
        assert stdin is not None
        # Concurrent drain() calls on one writer are not safe before Python 3.10.
        async with self._drain_lock:
            try:
                await stdin.drain()
            except (ConnectionError, OSError):
                pass  # the reader sees the end and fails what is pending

    async def _wait_connected(self, timeout: Optional[float]) -> None:
        try:
            await asyncio.wait_for(self._settled.wait(), timeout)
        except asyncio.TimeoutError:
            raise c.connect_timeout_error(timeout or 0) from None
        if self._core.connected:
            return
        await self._ended.wait()
        raise self._core.end or CastbridgeError(
            "castbridge exited with status 0 before it connected"
        )

    async def _abandon(self) -> None:
        c.kill_group(self._proc)
        await asyncio.shield(self._ended.wait())

    async def _read(self) -> None:
        stderr = bytearray()
        stderr_task = asyncio.get_running_loop().create_task(self._read_stderr(stderr))
        try:
            await self._read_events()
        except BaseException:
            # Cancelled (the loop is shutting down, say): the child must not outlive its reader.
            c.kill_group(self._proc)
            raise
        finally:
            returncode = await self._proc.wait()
            await stderr_task
            stdin = self._proc.stdin
            if stdin is not None and not stdin.is_closing():
                stdin.close()
            self._dispatch(self._core.finish(returncode, bytes(stderr)))

    async def _read_stderr(self, sink: bytearray) -> None:
        assert self._proc.stderr is not None
        while True:
            chunk = await self._proc.stderr.read(65536)
            if not chunk:
                return
            sink += chunk
            del sink[:-65536]

    async def _read_events(self) -> None:
        # Lines are split here rather than by readline(), whose buffer limit is far below the
        # longest line the program may write.
        assert self._proc.stdout is not None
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
                self._dispatch(self._core.feed(bytes(buffer[start:newline])))
                start = scan = newline + 1
            del buffer[:start]
        if buffer:
            self._dispatch(self._core.feed(bytes(buffer)))

    def _dispatch(self, events: List[s.Event]) -> None:
        for event in events:
            if s.notify_status(event, self._receiver_listeners, self._media):
                continue
            if isinstance(event, s.Reply):
                future = self._futures.pop(event.request_id, None)
                if future is None or future.done():
                    continue
                if event.error is not None:
                    future.set_exception(event.error)
                else:
                    future.set_result(event.payload)  # type: ignore[arg-type]
            elif isinstance(event, s.Message):
                for stream in list(self._streams):
                    stream._put((event.namespace, event.payload))
                if self.on_message is not None:
                    c.call_safely(self.on_message, event.namespace, event.payload)
                self._subscriptions.call(event.namespace, event.payload, namespace=event.namespace)
            elif isinstance(event, s.Connected):
                self._settled.set()
            elif isinstance(event, s.Closed):
                self._ended.set()
                self._settled.set()
                for stream in list(self._streams):
                    stream._put(None)
                # One that never connected was never handed out: connect raises instead.
                if self._on_close is not None and self._core.connected:
                    c.call_safely(self._on_close, event.error)


class MediaController:
    """Commands to a running Default Media Receiver; each returns the media status entry
    (``status[0]`` of MEDIA_STATUS) or None. After ``ended``, commands raise SESSION_ENDED."""

    def __init__(self, conn: Connection, application: Dict[str, Any]) -> None:
        self.connection = conn
        self.application = application
        self.transport_id: str = application["transportId"]
        session = application.get("sessionId")
        self.session_id: Optional[str] = session if isinstance(session, str) else None
        self._status_listeners = c.Listeners()
        self._ended_listeners = c.Listeners()

    @property
    def media_session_id(self) -> Optional[int]:
        return self.connection._core.media_session_of(self.transport_id)

    @property
    def ended(self) -> bool:
        return self.connection._core.media_ended(self.transport_id)

    def on_status(self, callback: MediaStatusCallback) -> Callable[[], None]:
        """Calls ``callback(status)`` for every media status, requested or broadcast."""
        return self._status_listeners.add(callback)

    def on_ended(self, callback: EndedCallback) -> Callable[[], None]:
        """Calls ``callback()`` once the application has stopped or closed its session."""
        return self._ended_listeners.add(callback)

    async def load(
        self,
        url: str,
        content_type: str,
        *,
        stream_type: str = "BUFFERED",
        autoplay: bool = True,
        current_time: float = 0.0,
        metadata: Optional[Dict[str, Any]] = None,
        tracks: Optional[Sequence[Dict[str, Any]]] = None,
        active_track_ids: Optional[Sequence[int]] = None,
        text_track_style: Optional[Dict[str, Any]] = None,
        custom_data: Optional[Dict[str, Any]] = None,
        timeout: Optional[float] = c.DEFAULT_TIMEOUT,
    ) -> Optional[Dict[str, Any]]:
        payload = c.load_payload(
            url, content_type, stream_type, autoplay, current_time, metadata,
            tracks, active_track_ids, text_track_style, custom_data,
        )
        return await self._request(payload, timeout)

    async def queue_load(
        self,
        items: Sequence[Dict[str, Any]],
        *,
        start_index: int = 0,
        repeat_mode: str = "REPEAT_OFF",
        timeout: Optional[float] = c.DEFAULT_TIMEOUT,
    ) -> Optional[Dict[str, Any]]:
        return await self._request(c.queue_load_payload(items, start_index, repeat_mode), timeout)

    async def queue_next(
        self, *, timeout: Optional[float] = c.DEFAULT_TIMEOUT
    ) -> Optional[Dict[str, Any]]:
        return await self._session_request("QUEUE_UPDATE", {"jump": 1}, True, timeout)

    async def queue_previous(
        self, *, timeout: Optional[float] = c.DEFAULT_TIMEOUT
    ) -> Optional[Dict[str, Any]]:
        return await self._session_request("QUEUE_UPDATE", {"jump": -1}, True, timeout)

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

    async def stop_app(self, *, timeout: Optional[float] = c.DEFAULT_TIMEOUT) -> Dict[str, Any]:
        """Stops the application (for every sender); returns the receiver's status."""
        return await self.connection._receiver_command(c.stop_payload(self.session_id), timeout)

    async def _session_request(
        self, kind: str, extra: Dict[str, Any], needed: bool, timeout: Optional[float]
    ) -> Optional[Dict[str, Any]]:
        if self.ended:
            raise c.session_ended_error(self.transport_id)
        payload = c.session_command(kind, self.media_session_id, needed)
        payload.update(extra)
        return await self._request(payload, timeout)

    async def _request(
        self, payload: Dict[str, Any], timeout: Optional[float]
    ) -> Optional[Dict[str, Any]]:
        reply = await self.connection._request(
            c.MEDIA_NAMESPACE, self.transport_id, payload, timeout, True, self.transport_id
        )
        return c.media_entry(reply)
