"""The numbers one file transfer runs on, and the time-outs settings section."""

from _ks_sdk.transfer import settings as _native

from ks_sdk.manifest import SettingField, SettingSection

DEFAULT_CONNECT_TIMEOUT = _native.DEFAULT_CONNECT_TIMEOUT
DEFAULT_READ_TIMEOUT = _native.DEFAULT_READ_TIMEOUT
DEFAULT_CHUNK_SIZE = _native.DEFAULT_CHUNK_SIZE
DEFAULT_MAX_REDIRECTS = _native.DEFAULT_MAX_REDIRECTS
DownloadSettings = _native.DownloadSettings


def _section(shape):
    fields = tuple(SettingField(**field) for field in shape["fields"])
    return SettingSection(id=shape["id"], fields=fields)


HTTP_SETTINGS = tuple(_section(shape) for shape in _native._HTTP_SETTINGS)
