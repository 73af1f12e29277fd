"""Discovery and control of Google Cast receivers through the castbridge executable.

    import castbridge
    for r in castbridge.discover():
        print(r.name, r.address, r.port)
    with castbridge.connect(address, port) as conn:
        media = conn.launch_media()
        media.load("https://example.com/a.mp4", "video/mp4")

The package starts castbridge as a child process and speaks its standard input and output;
it opens no socket itself. ``castbridge.aio`` has the same API for asyncio.
"""

from ._common import (
    CONNECTION_NAMESPACE,
    DEFAULT_MEDIA_RECEIVER,
    HEARTBEAT_NAMESPACE,
    MEDIA_NAMESPACE,
    RECEIVER_ID,
    RECEIVER_NAMESPACE,
    CastbridgeError,
    CastbridgeTimeoutError,
    ConnectionClosedError,
    Receiver,
    WatchEvent,
)
from ._sync import Connection, MediaController, Watch, connect, discover, watch
from ._version import __version__
from . import aio

__all__ = [
    "CONNECTION_NAMESPACE",
    "DEFAULT_MEDIA_RECEIVER",
    "HEARTBEAT_NAMESPACE",
    "MEDIA_NAMESPACE",
    "RECEIVER_ID",
    "RECEIVER_NAMESPACE",
    "CastbridgeError",
    "CastbridgeTimeoutError",
    "Connection",
    "ConnectionClosedError",
    "MediaController",
    "Receiver",
    "Watch",
    "WatchEvent",
    "__version__",
    "aio",
    "connect",
    "discover",
    "watch",
]
