"""The worker's end of its pipe pair to the core."""

from _ks_sdk import worker as _native

WorkerConnection = _native.WorkerConnection
WorkerConnection.__module__ = __name__

__all__ = ["WorkerConnection"]
