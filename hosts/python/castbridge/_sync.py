"""The blocking front end: one castbridge child process per connection, read by a thread."""

from __future__ import annotations

import logging
import subprocess
import threading
from concurrent.futures import Future
from concurrent.futures import TimeoutError as FutureTimeout
from types import TracebackType
from typing import Any, Callable, Dict, List, Optional, Sequence, Set, Tuple, Type

from . import _common as c
from ._common import CastbridgeError, Receiver

log = logging.getLogger("castbridge")

MessageCallback = Callable[[str, Dict[str, Any]], None]
CloseCallback = Callable[[Optional[CastbridgeError]], None]


def _spawn(argv: List[str], stdin: Any) -> "subprocess.Popen[bytes]":
    try:
        # A session of its own keeps a terminal's Ctrl-C away from the child, so that the host
        # can still stop the media and close cleanly; the child ends when its input closes.
        return subprocess.Popen(
            argv,
            stdin=stdin,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )
    except OSError as e:
        raise c.start_error(argv[0], e) from None


def discover(
    fcast: bool = False,
    *,
    binary: Optional[c.StrPath] = None,
    args: Sequence[str] = (),
    timeout: float = c.DISCOVER_TIMEOUT,
) -> List[Receiver]:
    """Lists the Google Cast receivers (or, with ``fcast=True``, the FCast receivers) that
    answer on the local network within castbridge's 3-second browse."""
    c.check_timeout(timeout)
    proc = _spawn(c.command_line(binary, args, c.discover_arguments(fcast)), subprocess.DEVNULL)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise c.discover_timeout_error(timeout) from None
    except BaseException:
        proc.kill()
        proc.communicate()
        raise
    return c.parse_discovery(out, err, proc.returncode)


def connect(
    address: str,
    port: int,
    *,
    binary: Optional[c.StrPath] = None,
    args: Sequence[str] = (),
    on_message: Optional[MessageCallback] = None,
    on_close: Optional[CloseCallback] = None,
) -> "Connection":
    """Starts castbridge for one receiver and returns once the receiver is authenticated.

    The returned connection is a context manager that closes it. Callbacks given here are in
    place before the first message arrives.
    """
    argv = c.command_line(binary, args, c.relay_arguments(address, port))
    conn = Connection(_spawn(argv, subprocess.PIPE), on_message, on_close)
    try:
        conn._wait_connected()
    except BaseException:
        conn._abandon()
        raise
    return conn


class Connection:
    """An authenticated relay to one Cast receiver.

    ``on_message(namespace, payload)`` is called on the reader thread for every message,
    heartbeats included; ``on_close(error)`` once when the process has ended, with None after
    a clean end.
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
        self.local_address = ""
        self._lock = threading.Lock()
        self._write_lock = threading.Lock()
        self._virtual_lock = threading.Lock()
        self._next_id = 1
        self._pending: Dict[int, "Future[Dict[str, Any]]"] = {}
        self._virtual: Set[str] = set()
        self._media_session: Optional[int] = None
        self._connected = False
        self._settled = threading.Event()  # connected, or ended before that
        self._ended = threading.Event()
        self._end: Optional[CastbridgeError] = None
        self._end_from_event = False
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
    def on_close(self) -> Optional[CloseCallback]:
        return self._on_close

    @on_close.setter
    def on_close(self, callback: Optional[CloseCallback]) -> None:
        # A callback set after the end still hears about it, at once.
        with self._lock:
            self._on_close = callback
            ended = self._ended.is_set() and self._connected
        if ended and callback is not None:
            self._call(callback, self._end)

    @property
    def closed(self) -> bool:
        """True once the castbridge process has ended."""
        return self._ended.is_set()

    @property
    def media_session_id(self) -> Optional[int]:
        """The mediaSessionId of the last MEDIA_STATUS seen on this connection."""
        return self._media_session

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Blocks until the process has ended (True) or the timeout has passed (False)."""
        return self._ended.wait(timeout)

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
        ``REQUEST_TIMEOUT`` after ``timeout`` seconds, ``CONNECTION_CLOSED`` when the connection
        ends first.
        """
        c.check_timeout(timeout)
        if threading.current_thread() is self._reader:
            raise RuntimeError("request() would wait forever on the reader thread; use send()")
        rid, future = self._submit(namespace, destination, payload, True)
        assert future is not None
        try:
            reply = future.result(timeout)
        except FutureTimeout:
            with self._lock:
                waiting = self._pending.pop(rid, None) is not None
            if waiting:
                raise c.timeout_error(rid, timeout or 0) from None
            reply = future.result()  # settled meanwhile
        except BaseException:  # KeyboardInterrupt, say: the reply will have no one to reach
            with self._lock:
                self._pending.pop(rid, None)
            raise
        error = c.rejection(reply)
        if error is not None:
            raise error
        return reply

    def send(self, namespace: str, destination: str, payload: Dict[str, Any]) -> int:
        """Sends one command without waiting for a reply; returns its request id."""
        rid, _ = self._submit(namespace, destination, payload, False)
        return rid

    def close(self) -> None:
        """Ends the relay and waits for the process; raises the CastbridgeError of an unclean
        end. Called from a callback on the reader thread it only starts the close."""
        with self._write_lock:
            stdin = self._proc.stdin
            if stdin is not None and not stdin.closed:
                try:
                    stdin.close()
                except OSError:
                    pass
        if threading.current_thread() is self._reader:
            return
        if not self._ended.wait(c.CLOSE_TIMEOUT):
            self._proc.kill()
            self._ended.wait()
        if self._end is not None:
            raise self._end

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
        self._open_virtual(app["transportId"])
        return app

    def launch_media(self, *, timeout: Optional[float] = c.DEFAULT_TIMEOUT) -> "MediaController":
        """Starts the Default Media Receiver and returns a controller for it."""
        app = self.launch(c.DEFAULT_MEDIA_RECEIVER, timeout=timeout)
        return MediaController(self, app["transportId"], app.get("sessionId"))

    def _receiver_command(self, payload: Dict[str, Any], timeout: Optional[float]) -> Dict[str, Any]:
        status = self._receiver_request(payload, timeout).get("status")
        return status if isinstance(status, dict) else {}

    def _receiver_request(self, payload: Dict[str, Any], timeout: Optional[float]) -> Dict[str, Any]:
        self._open_virtual(c.RECEIVER_ID)
        return self.request(c.RECEIVER_NAMESPACE, c.RECEIVER_ID, payload, timeout)

    def _open_virtual(self, destination: str) -> None:
        # Held while CONNECT is written, so that no command to the destination overtakes it.
        with self._virtual_lock:
            if destination not in self._virtual:
                self.send(c.CONNECTION_NAMESPACE, destination, {"type": "CONNECT"})
                self._virtual.add(destination)

    # The process.

    def _submit(
        self, namespace: str, destination: str, payload: Dict[str, Any], expect_reply: bool
    ) -> Tuple[int, Optional["Future[Dict[str, Any]]"]]:
        future: "Optional[Future[Dict[str, Any]]]" = Future() if expect_reply else None
        with self._lock:
            # Encoded with the id it takes, so that a refused command takes none.
            line = c.encode_command(self._next_id, namespace, destination, payload)
            if self._ended.is_set():
                raise c.closed_error(self._end, self._end_from_event)
            rid = self._next_id
            self._next_id += 1
            if future is not None:
                self._pending[rid] = future
        try:
            with self._write_lock:
                stdin = self._proc.stdin
                if stdin is None or stdin.closed:
                    raise BrokenPipeError
                stdin.write(line)
                stdin.flush()
        except (OSError, ValueError):
            with self._lock:
                self._pending.pop(rid, None)
            # The process is ending: wait for how it ended, for a more telling error.
            if threading.current_thread() is not self._reader:
                self._ended.wait(c.CLOSE_TIMEOUT)
            raise c.closed_error(self._end, self._end_from_event) from None
        return rid, future

    def _wait_connected(self) -> None:
        self._settled.wait()
        if self._connected:
            return
        self._ended.wait()
        raise self._end or CastbridgeError("castbridge exited with status 0 before it connected")

    def _abandon(self) -> None:
        try:
            self._proc.kill()
        except OSError:
            pass
        self._ended.wait()

    def _read_stderr(self) -> None:
        assert self._proc.stderr is not None
        for chunk in iter(lambda: self._proc.stderr.read1(65536), b""):  # type: ignore[union-attr]
            # The program writes one line of error text; keep a bounded tail of anything else.
            self._stderr += chunk
            del self._stderr[:-65536]
        self._proc.stderr.close()

    def _read_stdout(self) -> None:
        error_event: Optional[Dict[str, Any]] = None
        try:
            error_event = self._read_events()
        finally:
            # Whatever happened while reading, the waiters must learn that the end has come.
            assert self._proc.stdout is not None
            self._proc.stdout.close()
            returncode = self._proc.wait()
            self._stderr_thread.join()
            end = c.end_error(error_event, returncode, bytes(self._stderr))
            self._finish(end, error_event is not None)

    def _read_events(self) -> Optional[Dict[str, Any]]:
        assert self._proc.stdout is not None
        error_event: Optional[Dict[str, Any]] = None
        for line in self._proc.stdout:
            event = c.classify_event(line)
            if event is None:
                continue
            kind, first, second = event
            if kind == "message":
                self._deliver(first, second)
            elif kind == "connected" and not self._connected:
                self.local_address = first
                self._connected = True
                self._settled.set()
            elif kind == "error":
                error_event = first
        return error_event

    def _deliver(self, namespace: str, payload: Dict[str, Any]) -> None:
        session = c.media_session_of(namespace, payload)
        if session is not None:
            self._media_session = session
        rid = c.request_id_of(payload)
        if rid is not None:
            with self._lock:
                future = self._pending.pop(rid, None)
            if future is not None:
                future.set_result(payload)
        callback = self.on_message
        if callback is not None:
            self._call(callback, namespace, payload)

    def _finish(self, end: Optional[CastbridgeError], from_event: bool) -> None:
        with self._lock:
            self._end, self._end_from_event = end, from_event
            pending, self._pending = self._pending, {}
            self._ended.set()
            self._settled.set()
            # A connection that never connected was never handed out: connect() raises instead.
            callback = self._on_close if self._connected else None
        for future in pending.values():
            future.set_exception(c.closed_error(end, from_event))
        with self._write_lock:
            if self._proc.stdin is not None:
                try:
                    self._proc.stdin.close()
                except OSError:
                    pass
        if callback is not None:
            self._call(callback, end)

    @staticmethod
    def _call(callback: Callable[..., None], *args: Any) -> None:
        try:
            callback(*args)
        except Exception:
            log.exception("castbridge callback raised")


class MediaController:
    """Commands to a running Default Media Receiver (or another media application).

    Each command returns the receiver's media status entry (``status[0]`` of MEDIA_STATUS), or
    None when the receiver has no media session.
    """

    def __init__(self, conn: Connection, transport_id: str, session_id: Optional[str]) -> None:
        self.connection = conn
        self.transport_id = transport_id
        self.session_id = session_id

    @property
    def media_session_id(self) -> Optional[int]:
        return self.connection.media_session_id

    def load(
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
        return self._request(payload, timeout)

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

    def _session_request(
        self, kind: str, extra: Dict[str, Any], needed: bool, timeout: Optional[float]
    ) -> Optional[Dict[str, Any]]:
        payload = c.session_command(kind, self.connection.media_session_id, needed)
        payload.update(extra)
        return self._request(payload, timeout)

    def _request(self, payload: Dict[str, Any], timeout: Optional[float]) -> Optional[Dict[str, Any]]:
        conn = self.connection
        conn._open_virtual(self.transport_id)
        return c.media_entry(conn.request(c.MEDIA_NAMESPACE, self.transport_id, payload, timeout))
