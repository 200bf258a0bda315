"""The numbers one file transfer runs on, and the time-outs settings section."""

import types

from _ks_sdk.transfer import settings as _native

DEFAULT_CONNECT_TIMEOUT = _native.DEFAULT_CONNECT_TIMEOUT
DEFAULT_READ_TIMEOUT = _native.DEFAULT_READ_TIMEOUT
DEFAULT_CHUNK_SIZE = _native.DEFAULT_CHUNK_SIZE
DEFAULT_MAX_REDIRECTS = _native.DEFAULT_MAX_REDIRECTS
DownloadSettings = _native.DownloadSettings


def _section(shape):
    fields = tuple(types.SimpleNamespace(**field) for field in shape["fields"])
    return types.SimpleNamespace(id=shape["id"], label=None, help=None, wizard=False, fields=fields)


HTTP_SETTINGS = tuple(_section(shape) for shape in _native._HTTP_SETTINGS)
