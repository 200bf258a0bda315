"""The HTTP payload a plugin attaches to an item or a file."""

from _ks_sdk import transport as _native

HttpTransport = _native.HttpTransport
RESERVED_HEADERS = _native.RESERVED_HEADERS
headers_of = _native.headers_of

__all__ = ["HttpTransport", "RESERVED_HEADERS", "headers_of"]
