"""The plugin-side page reader: pages read politely, one blocking call each."""

from _ks_sdk import net as _native

PAGE_LIMIT = _native.PAGE_LIMIT
Page = _native.Page
PageReader = _native.PageReader
Pacing = _native.Pacing


class PageError(Exception):
    """A page that could not be read: the last failure's key and parameters.

    The message is the failure in short, fit to end a sentence a person reads.
    """

    def __init__(self, key, params=None, message=None):
        super().__init__(message if message is not None else key)
        self.key = key
        self.params = dict(params or {})


__all__ = ["PAGE_LIMIT", "Pacing", "Page", "PageError", "PageReader"]
