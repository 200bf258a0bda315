"""Settings sections the SDK ships ready-made, asked for by {"use": "sdk:<name>"}."""

import types

import _ks_sdk

_native = _ks_sdk.sections

USE = _native.USE
PREFIX = _native.PREFIX
RECOGNISE = _native.RECOGNISE
REFRESH = _native.REFRESH
KEEP_BOTH = _native.KEEP_BOTH
SHIPPED = types.MappingProxyType(_native._shipped())
UnknownSection = _native.UnknownSection
expanded = _native.expanded

__all__ = ["KEEP_BOTH", "PREFIX", "RECOGNISE", "REFRESH", "SHIPPED", "USE", "UnknownSection", "expanded"]
