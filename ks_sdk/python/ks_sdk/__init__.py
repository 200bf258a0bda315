"""Kestrin plugin SDK."""

from _ks_sdk import PROTOCOL_VERSION, __version__

__all__ = ["PROTOCOL_VERSION", "__version__"]
