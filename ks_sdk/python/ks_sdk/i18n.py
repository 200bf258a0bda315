"""Word tables (locale -> key -> text), the one rule that finds a key's text in
a person's locale, placeholder filling, and the SDK's own dictionary."""

import re
import types
from typing import Mapping

import _ks_sdk

_native = _ks_sdk.i18n

# A dictionary of words: locale -> key -> text. Any read-only mapping serves.
Tables = Mapping[str, Mapping[str, str]]

PLACEHOLDER = re.compile(_native.PLACEHOLDER)

COMMON = types.MappingProxyType(
    {locale: types.MappingProxyType(table) for locale, table in _native._common().items()})

read_tables = _native.read_tables
resolve = _native.resolve
fill = _native.fill
text = _native.text

__all__ = ["COMMON", "PLACEHOLDER", "Tables", "fill", "read_tables", "resolve", "text"]
