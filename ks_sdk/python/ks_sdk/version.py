"""The release version: one value for the core, the SDK and the executable.

It rides in the worker's handshake as information only; the plugin contract
is PROTOCOL_VERSION.
"""

from _ks_sdk import __version__

__all__ = ["__version__"]
