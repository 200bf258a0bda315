"""The worker's outbound buffer and the drain thread that sends it to the core."""

from _ks_sdk import channel as _native

DEFAULT_BATCH_SIZE = _native.DEFAULT_BATCH_SIZE
DEFAULT_BATCH_INTERVAL = _native.DEFAULT_BATCH_INTERVAL
DEFAULT_PROGRESS_INTERVAL = _native.DEFAULT_PROGRESS_INTERVAL
DEFAULT_QUEUE_LIMIT = _native.DEFAULT_QUEUE_LIMIT
DEFAULT_RELAY_LIMIT = _native.DEFAULT_RELAY_LIMIT

OutboundBuffer = _native.OutboundBuffer
WorkerChannel = _native.WorkerChannel
ChannelError = _native.ChannelError
for _type in (OutboundBuffer, WorkerChannel, ChannelError):
    _type.__module__ = __name__

__all__ = [
    "DEFAULT_BATCH_SIZE", "DEFAULT_BATCH_INTERVAL", "DEFAULT_PROGRESS_INTERVAL", "DEFAULT_QUEUE_LIMIT",
    "DEFAULT_RELAY_LIMIT", "OutboundBuffer", "WorkerChannel", "ChannelError",
]
