"""Rules that keep a path supplied by plugin code inside a folder."""

from _ks_sdk.paths import (
    WINDOWS_DEVICE_NAMES,
    PathEscapeError,
    RelativePathError,
    ensure_relative,
    resolve_for_write,
    resolve_within,
)

__all__ = [
    "WINDOWS_DEVICE_NAMES",
    "PathEscapeError",
    "RelativePathError",
    "ensure_relative",
    "resolve_for_write",
    "resolve_within",
]
