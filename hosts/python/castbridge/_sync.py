"""The blocking front end: one castbridge child process per connection, read by a thread that
feeds the session core."""

from __future__ import annotations

import subprocess
import threading
from concurrent.futures import Future
from concurrent.futures import TimeoutError as FutureTimeout
from types import TracebackType
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, Type

from . import _common as c
from . import _session as s
from ._common import CastbridgeError, Receiver, WatchEvent

MessageCallback = Callable[[str, Any], None]
CloseCallback = Callable[[Optional[CastbridgeError]], None]
StatusCallback = Callable[[Dict[str, Any]], None]
MediaStatusCallback = Callable[[Optional[Dict[str, Any]]], None]
EndedCallback = Callable[[], None]


def _spawn(argv: List[str], stdin: Any) -> "subprocess.Popen[bytes]":
    try:
        # A session of its own keeps a terminal's Ctrl-C away from the child, so that the host
        # can still stop the media and close cleanly; the child ends when its input closes.
        # It also makes the child a process group that can be ended as a whole.
        return subprocess.Popen(
            argv,
            stdin=stdin,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )
    except OSError as e:
        raise c.start_error(argv[0], e) from None


def _end_child(proc: "subprocess.Popen[bytes]") -> None:
    c.kill_group(proc)
    proc.communicate()


def discover(
    fcast: bool = False,
    *,
    binary: Optional[c.StrPath] = None,
    args: Sequence[str] = (),
    timeout: float = c.DISCOVER_TIMEOUT,
) -> List[Receiver]:
    """Lists the Google Cast receivers (or, with ``fcast=True``, the FCast receivers) that
    answer on the local network within castbridge's 3-second browse."""
    return _Browser(fcast, binary, args, timeout).browse()


class _Browser:
    """One browse at a time, which another thread may stop."""

    def __init__(
        self, fcast: bool, binary: Optional[c.StrPath], args: Sequence[str], timeout: float
    ) -> None:
        c.check_timeout(timeout)
        self.argv = c.command_line(binary, args, c.discover_arguments(fcast))
        self.timeout = timeout
        self.lock = threading.Lock()
        self.proc: Optional["subprocess.Popen[bytes]"] = None
        self.stopped = False

    def browse(self) -> List[Receiver]:
        with self.lock:
            if self.stopped:
                raise StopIteration
            proc = self.proc = _spawn(self.argv, subprocess.DEVNULL)
        try:
            out, err = proc.communicate(timeout=self.timeout)
        except subprocess.TimeoutExpired:
            _end_child(proc)
            raise c.discover_timeout_error(self.timeout) from None
        except BaseException:
            _end_child(proc)
            raise
        finally:
            with self.lock:
                self.proc = None
        if self.stopped:
            raise StopIteration
        return c.parse_discovery(out, err, proc.returncode)

    def stop(self) -> None:
        with self.lock:
            self.stopped = True
            if self.proc is not None:
                c.kill_group(self.proc)


class Watch:
    """What ``watch()`` returns: an iterator of WatchEvent that browses again and again.
    ``close()``, from any thread, stops it and ends a browse that is running; leaving a
    ``for`` loop leaves no browse running either."""

    def __init__(
        self, fcast: bool, binary: Optional[c.StrPath], args: Sequence[str], timeout: float,
        interval: float,
    ) -> None:
        if isinstance(interval, bool) or not isinstance(interval, (int, float)) or not interval >= 0:
            raise ValueError("interval must be a number of seconds, 0 or more")
        self._browser = _Browser(fcast, binary, args, timeout)
        self._interval = interval
        self._state = c.WatchState()
        self._queue: List[WatchEvent] = []
        self._wake = threading.Event()
        self._first = True

    def __iter__(self) -> "Watch":
        return self

    def __next__(self) -> WatchEvent:
        if self._browser.stopped:
            raise StopIteration
        while not self._queue:
            if not self._first and self._interval > 0:
                self._wake.wait(self._interval)
            self._first = False
            self._queue = self._state.update(self._browser.browse())
        return self._queue.pop(0)

    def __enter__(self) -> "Watch":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def close(self) -> None:
        # Events not yet taken go too: after close() the iterator is finished.
        self._queue = []
        self._browser.stop()
        self._wake.set()


def watch(
    fcast: bool = False,
    *,
    binary: Optional[c.StrPath] = None,
    args: Sequence[str] = (),
    timeout: float = c.DISCOVER_TIMEOUT,
    interval: float = 0.0,
) -> Watch:
    """Discovers continuously: yields ``WatchEvent("added" | "changed" | "removed", receiver)``;
    a receiver is removed after two browses in a row without it. ``interval`` seconds pass
    between the end of one browse and the start of the next."""
    return Watch(fcast, binary, args, timeout, interval)


def connect(
    address: str,
    port: int,
    *,
    binary: Optional[c.StrPath] = None,
    args: Sequence[str] = (),
    timeout: Optional[float] = None,
    on_message: Optional[MessageCallback] = None,
    on_close: Optional[CloseCallback] = None,
) -> "Connection":
    """Starts castbridge for one receiver and returns once the receiver is authenticated;
    with ``timeout`` (seconds) raises CastbridgeTimeoutError with code CONNECT_TIMEOUT when it
    has not connected by then.

    The returned connection is a context manager that closes it. Callbacks given here are in
    place before the first message arrives.
    """
    c.check_timeout(timeout)
    argv = c.command_line(binary, args, c.relay_arguments(address, port))
    conn = Connection(_spawn(argv, subprocess.PIPE), on_message, on_close)
    try:
        conn._wait_connected(timeout)
    except BaseException:
        conn._abandon()
        raise
    return conn


class Connection:
    """An authenticated relay to one Cast receiver.

    Callbacks (``on_message(namespace, payload)``, ``on_close(error)``, those given to
    ``subscribe`` and ``on_receiver_status``) run on the connection's reader thread; one that
    raises is logged to the "castbridge" logger. A callback may send but not wait for a reply.
    """

    def __init__(
        self,
        proc: "subprocess.Popen[bytes]",
        on_message: Optional[MessageCallback],
        on_close: Optional[CloseCallback],
    ) -> None:
        self._proc = proc
        self.on_message: Optional[MessageCallback] = on_message
        self._on_close = on_close
        self._core = s.Session()
        self._lock = threading.Lock()  # the core and the futures
        self._write_lock = threading.Lock()  # standard input, in the order of the ids
        self._futures: Dict[int, "Future[Dict[str, Any]]"] = {}
        self._subscriptions = c.Listeners()
        self._receiver_listeners = c.Listeners()
        self._media: Dict[str, List["MediaController"]] = {}
        self._settled = threading.Event()  # connected, or ended before that
        self._ended = threading.Event()
        self._stderr = bytearray()
        self._stderr_thread = threading.Thread(
            target=self._read_stderr, name="castbridge-stderr", daemon=True
        )
        self._reader = threading.Thread(
            target=self._read_stdout, name="castbridge-reader", daemon=True
        )
        self._stderr_thread.start()
        self._reader.start()

    # Context manager: leaving the block closes the connection; an error of the close does not
    # hide an exception that is already on its way.

    def __enter__(self) -> "Connection":
        return self

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        if exc_type is None:
            self.close()
            return
        try:
            self.close()
        except CastbridgeError:
            pass

    @property
    def local_address(self) -> str:
        """The local address of the TCP connection to the receiver."""
        return self._core.local_address

    @property
    def on_close(self) -> Optional[CloseCallback]:
        return self._on_close

    @on_close.setter
    def on_close(self, callback: Optional[CloseCallback]) -> None:
        # A callback set after the end still hears about it, at once.
        with self._lock:
            self._on_close = callback
            ended = self._ended.is_set() and self._core.connected
        if ended and callback is not None:
            c.call_safely(callback, self._core.end)

    @property
    def closed(self) -> bool:
        """True once the castbridge process has ended."""
        return self._ended.is_set()

    @property
    def media_session_id(self) -> Optional[int]:
        """The mediaSessionId of the last MEDIA_STATUS seen on this connection."""
        return self._core.media_session

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Blocks until the process has ended (True) or the timeout has passed (False)."""
        return self._ended.wait(timeout)

    def subscribe(self, namespace: str, callback: MessageCallback) -> Callable[[], None]:
        """Calls ``callback(namespace, payload)`` for each message of that namespace only;
        returns a function that unsubscribes."""
        if not isinstance(namespace, str):
            raise TypeError("namespace must be a string")
        return self._subscriptions.add(callback, namespace)

    def on_receiver_status(self, callback: StatusCallback) -> Callable[[], None]:
        """Calls ``callback(status)`` for each receiver status (volume, running applications),
        requested or broadcast; returns a function that removes it."""
        return self._receiver_listeners.add(callback)

    # Raw commands.

    def request(
        self,
        namespace: str,
        destination: str,
        payload: Dict[str, Any],
        timeout: Optional[float] = c.DEFAULT_TIMEOUT,
    ) -> Dict[str, Any]:
        """Sends one command and returns the payload of the message carrying its requestId.

        Raises CastbridgeError with the reply's type as ``code`` when the receiver rejects it,
        CastbridgeTimeoutError (``REQUEST_TIMEOUT``) after ``timeout`` seconds,
        ConnectionClosedError when the connection ends first.
        """
        return self._request(namespace, destination, payload, timeout, False, "")

    def send(self, namespace: str, destination: str, payload: Dict[str, Any]) -> int:
        """Sends one command without waiting for a reply; returns its request id."""
        rid, _ = self._submit(namespace, destination, payload, False, False, "")
        return rid

    def close(self) -> None:
        """Ends the relay and waits for the process; raises the CastbridgeError of an unclean
        end. Called from a callback on the reader thread it only starts the close."""
        self._close_stdin()
        if threading.current_thread() is self._reader:
            return
        if not self._ended.wait(c.CLOSE_TIMEOUT):
            c.kill_group(self._proc)
            self._ended.wait()
        if self._core.end is not None:
            raise self._core.end

    # Receiver and virtual connections.

    def receiver_status(self, *, timeout: Optional[float] = c.DEFAULT_TIMEOUT) -> Dict[str, Any]:
        """The receiver's status (volume, running applications)."""
        return self._receiver_command({"type": "GET_STATUS"}, timeout)

    def set_volume(
        self, level: float, *, timeout: Optional[float] = c.DEFAULT_TIMEOUT
    ) -> Dict[str, Any]:
        """Sets the receiver's volume (0 to 1); returns the receiver's status."""
        return self._receiver_command(c.volume_payload(level), timeout)

    def set_muted(
        self, muted: bool, *, timeout: Optional[float] = c.DEFAULT_TIMEOUT
    ) -> Dict[str, Any]:
        """Mutes or unmutes the receiver; returns the receiver's status."""
        return self._receiver_command(c.muted_payload(muted), timeout)

    def launch(self, app_id: str, *, timeout: Optional[float] = c.DEFAULT_TIMEOUT) -> Dict[str, Any]:
        """Starts an application and returns its entry of the receiver's status, after opening
        the virtual connection to its transportId."""
        reply = self._receiver_request(c.launch_payload(app_id), timeout)
        app = c.launched_application(reply, app_id)
        self._submit(c.CONNECTION_NAMESPACE, app["transportId"], {"type": "CONNECT"}, False, False, "")
        return app

    def launch_media(
        self, *, app_id: str = c.DEFAULT_MEDIA_RECEIVER, timeout: Optional[float] = c.DEFAULT_TIMEOUT
    ) -> "MediaController":
        """Starts the Default Media Receiver (or ``app_id``) and returns a controller for it.
        Other senders' sessions on the receiver end; ``join_media`` leaves them be."""
        c.check_app_id(app_id)
        reply = self._receiver_request(c.launch_payload(app_id), timeout)
        return self._controller(c.launched_application(reply, app_id))

    def join_media(
        self, *, app_id: str = c.DEFAULT_MEDIA_RECEIVER, timeout: Optional[float] = c.DEFAULT_TIMEOUT
    ) -> "MediaController":
        """Attaches to the Default Media Receiver (or ``app_id``) that already runs, without
        launching it; raises CastbridgeError with code APP_NOT_RUNNING when it does not run.
        The controller knows the media session that plays, if any."""
        c.check_app_id(app_id)
        status = self._receiver_command({"type": "GET_STATUS"}, timeout)
        app = c.running_application(status, app_id)
        if app is None:
            raise c.not_running_error(app_id, status)
        media = self._controller(app)
        media.status(timeout=timeout)
        return media

    def _controller(self, app: Dict[str, Any]) -> "MediaController":
        transport = app["transportId"]
        with self._lock:
            self._core.attach(transport)
            media = MediaController(self, app)
            self._media[transport] = [*self._media.get(transport, []), media]
        # The virtual connection makes the application send this sender its broadcasts.
        self._submit(c.CONNECTION_NAMESPACE, transport, {"type": "CONNECT"}, False, False, "")
        return media

    def _receiver_command(self, payload: Dict[str, Any], timeout: Optional[float]) -> Dict[str, Any]:
        status = self._receiver_request(payload, timeout).get("status")
        return status if isinstance(status, dict) else {}

    def _receiver_request(self, payload: Dict[str, Any], timeout: Optional[float]) -> Dict[str, Any]:
        return self._request(c.RECEIVER_NAMESPACE, c.RECEIVER_ID, payload, timeout, True, "")

    # The process.

    def _request(
        self,
        namespace: str,
        destination: str,
        payload: Dict[str, Any],
        timeout: Optional[float],
        open_virtual: bool,
        transport: str,
    ) -> Dict[str, Any]:
        c.check_timeout(timeout)
        if threading.current_thread() is self._reader:
            raise RuntimeError("a request would wait forever on the reader thread; use send()")
        rid, future = self._submit(namespace, destination, payload, True, open_virtual, transport)
        assert future is not None
        try:
            return future.result(timeout)
        except FutureTimeout:
            with self._lock:
                waiting = self._core.forget(rid)
                self._futures.pop(rid, None)
            if waiting:
                raise c.timeout_error(rid, timeout or 0) from None
            return future.result()  # settled meanwhile
        except CastbridgeError:
            raise
        except BaseException:  # KeyboardInterrupt, say: the reply will have no one to reach
            with self._lock:
                self._core.forget(rid)
                self._futures.pop(rid, None)
            raise

    def _submit(
        self,
        namespace: str,
        destination: str,
        payload: Dict[str, Any],
        expect_reply: bool,
        open_virtual: bool,
        transport: str,
    ) -> Tuple[int, Optional["Future[Dict[str, Any]]"]]:
        future: "Optional[Future[Dict[str, Any]]]" = Future() if expect_reply else None
        # The write lock is taken first so that lines reach the program in the order of ids.
        with self._write_lock:
            with self._lock:
                rid, data = self._core.command(
                    namespace, destination, payload, reply=expect_reply,
                    open_virtual=open_virtual, transport=transport,
                )
                if future is not None:
                    self._futures[rid] = future
            try:
                stdin = self._proc.stdin
                if stdin is None or stdin.closed:
                    raise BrokenPipeError
                stdin.write(data)
                stdin.flush()
                return rid, future
            except (OSError, ValueError):
                with self._lock:
                    self._core.forget(rid)
                    self._futures.pop(rid, None)
        # The process is ending: wait for how it ended, for a more telling error.
        if threading.current_thread() is not self._reader:
            self._ended.wait(c.CLOSE_TIMEOUT)
        raise c.closed_error(self._core.end, self._core.end_from_event)

    def _close_stdin(self) -> None:
        with self._write_lock:
            stdin = self._proc.stdin
            if stdin is not None and not stdin.closed:
                try:
                    stdin.close()
                except OSError:
                    pass

    def _wait_connected(self, timeout: Optional[float]) -> None:
        if not self._settled.wait(timeout):
            raise c.connect_timeout_error(timeout or 0)
        if self._core.connected:
            return
        self._ended.wait()
        raise self._core.end or CastbridgeError(
            "castbridge exited with status 0 before it connected"
        )

    def _abandon(self) -> None:
        c.kill_group(self._proc)
        self._ended.wait()

    def _read_stderr(self) -> None:
        assert self._proc.stderr is not None
        for chunk in iter(lambda: self._proc.stderr.read1(65536), b""):  # type: ignore[union-attr]
            # The program writes one line of error text; keep a bounded tail of anything else.
            self._stderr += chunk
            del self._stderr[:-65536]
        self._proc.stderr.close()

    def _read_stdout(self) -> None:
        try:
            assert self._proc.stdout is not None
            for line in self._proc.stdout:
                with self._lock:
                    events = self._core.feed(line)
                self._dispatch(events)
        finally:
            # Whatever happened while reading, the waiters must learn that the end has come.
            assert self._proc.stdout is not None
            self._proc.stdout.close()
            returncode = self._proc.wait()
            self._stderr_thread.join()
            with self._lock:
                events = self._core.finish(returncode, bytes(self._stderr))
            self._close_stdin()
            self._dispatch(events)

    def _dispatch(self, events: List[s.Event]) -> None:
        for event in events:
            if s.notify_status(event, self._receiver_listeners, self._media):
                continue
            if isinstance(event, s.Reply):
                with self._lock:
                    future = self._futures.pop(event.request_id, None)
                if future is None:
                    continue
                if event.error is not None:
                    future.set_exception(event.error)
                else:
                    future.set_result(event.payload)  # type: ignore[arg-type]
            elif isinstance(event, s.Message):
                callback = self.on_message
                if callback is not None:
                    c.call_safely(callback, event.namespace, event.payload)
                self._subscriptions.call(event.namespace, event.payload, namespace=event.namespace)
            elif isinstance(event, s.Connected):
                self._settled.set()
            elif isinstance(event, s.Closed):
                with self._lock:
                    self._ended.set()
                    self._settled.set()
                    # One that never connected was never handed out: connect() raises instead.
                    callback = self._on_close if self._core.connected else None
                if callback is not None:
                    c.call_safely(callback, event.error)


class MediaController:
    """Commands to a running Default Media Receiver (or another media application).

    Each command returns the receiver's media status entry (``status[0]`` of MEDIA_STATUS), or
    None when the receiver has no media session. Once the application has stopped or closed
    its virtual connection (``ended``), commands raise CastbridgeError with code
    SESSION_ENDED at once.
    """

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
        """The mediaSessionId of the last MEDIA_STATUS this controller saw."""
        return self.connection._core.media_session_of(self.transport_id)

    @property
    def ended(self) -> bool:
        return self.connection._core.media_ended(self.transport_id)

    def on_status(self, callback: MediaStatusCallback) -> Callable[[], None]:
        """Calls ``callback(status)`` for every media status, requested or broadcast (None when
        nothing is loaded); returns a function that removes it."""
        return self._status_listeners.add(callback)

    def on_ended(self, callback: EndedCallback) -> Callable[[], None]:
        """Calls ``callback()`` once the application has stopped or closed its session."""
        return self._ended_listeners.add(callback)

    def load(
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
        return self._request(payload, timeout)

    def queue_load(
        self,
        items: Sequence[Dict[str, Any]],
        *,
        start_index: int = 0,
        repeat_mode: str = "REPEAT_OFF",
        timeout: Optional[float] = c.DEFAULT_TIMEOUT,
    ) -> Optional[Dict[str, Any]]:
        """Loads a queue; each item is a dict with ``url`` and ``content_type`` and optionally
        ``stream_type``, ``metadata``, ``tracks``, ``autoplay`` and ``start_time``."""
        return self._request(c.queue_load_payload(items, start_index, repeat_mode), timeout)

    def queue_next(self, *, timeout: Optional[float] = c.DEFAULT_TIMEOUT) -> Optional[Dict[str, Any]]:
        return self._session_request("QUEUE_UPDATE", {"jump": 1}, True, timeout)

    def queue_previous(
        self, *, timeout: Optional[float] = c.DEFAULT_TIMEOUT
    ) -> Optional[Dict[str, Any]]:
        return self._session_request("QUEUE_UPDATE", {"jump": -1}, True, timeout)

    def play(self, *, timeout: Optional[float] = c.DEFAULT_TIMEOUT) -> Optional[Dict[str, Any]]:
        return self._session_request("PLAY", {}, True, timeout)

    def pause(self, *, timeout: Optional[float] = c.DEFAULT_TIMEOUT) -> Optional[Dict[str, Any]]:
        return self._session_request("PAUSE", {}, True, timeout)

    def stop(self, *, timeout: Optional[float] = c.DEFAULT_TIMEOUT) -> Optional[Dict[str, Any]]:
        return self._session_request("STOP", {}, True, timeout)

    def seek(
        self, current_time: float, *, timeout: Optional[float] = c.DEFAULT_TIMEOUT
    ) -> Optional[Dict[str, Any]]:
        extra = {"currentTime": c.position(current_time)}
        return self._session_request("SEEK", extra, True, timeout)

    def status(self, *, timeout: Optional[float] = c.DEFAULT_TIMEOUT) -> Optional[Dict[str, Any]]:
        return self._session_request("GET_STATUS", {}, False, timeout)

    def stop_app(self, *, timeout: Optional[float] = c.DEFAULT_TIMEOUT) -> Dict[str, Any]:
        """Stops the application (for every sender); returns the receiver's status."""
        return self.connection._receiver_command(c.stop_payload(self.session_id), timeout)

    def _session_request(
        self, kind: str, extra: Dict[str, Any], needed: bool, timeout: Optional[float]
    ) -> Optional[Dict[str, Any]]:
        self._check_live()
        payload = c.session_command(kind, self.media_session_id, needed)
        payload.update(extra)
        return self._request(payload, timeout)

    def _check_live(self) -> None:
        if self.ended:
            raise c.session_ended_error(self.transport_id)

    def _request(self, payload: Dict[str, Any], timeout: Optional[float]) -> Optional[Dict[str, Any]]:
        reply = self.connection._request(
            c.MEDIA_NAMESPACE, self.transport_id, payload, timeout, True, self.transport_id
        )
        return c.media_entry(reply)


__all__ = ["Connection", "MediaController", "Watch", "connect", "discover", "watch"]
