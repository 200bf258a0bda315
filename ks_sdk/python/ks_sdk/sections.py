"""Settings sections the SDK ships ready-made, asked for by {"use": "sdk:<name>"}."""

import types

import _ks_sdk

_native = _ks_sdk.sections

USE = _native.USE
PREFIX = _native.PREFIX
RECOGNISE = _native.RECOGNISE
REFRESH = _native.REFRESH
KEEP_BOTH = _native.KEEP_BOTH


def _frozen(value):
    # Read-only all the way down: a shipped section is the same for every plugin.
    if isinstance(value, dict):
        return types.MappingProxyType({key: _frozen(inner) for key, inner in value.items()})
    if isinstance(value, list):
        return tuple(_frozen(inner) for inner in value)
    return value


SHIPPED = _frozen(_native._shipped())
UnknownSection = _native.UnknownSection


def expanded(entries):
    out = _native.expanded(entries)
    if out is entries:
        return out
    # Each ready-made section is a new top-level object over the constant's
    # own (read-only) nested values; every other entry is the very object given.
    return [dict(SHIPPED[entry[USE][len(PREFIX):]]) if made is not entry else made
            for entry, made in zip(entries, out)]


__all__ = ["KEEP_BOTH", "PREFIX", "RECOGNISE", "REFRESH", "SHIPPED", "USE", "UnknownSection", "expanded"]
