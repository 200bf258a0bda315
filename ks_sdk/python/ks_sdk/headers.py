"""What a plugin's decision on a response's headers sees, and its verdicts."""

from collections.abc import Mapping

from _ks_sdk.headers import Abort, Download, Headers, HeadersView

Mapping.register(Headers)

HeadersVerdict = Download | Abort

__all__ = ["Abort", "Download", "Headers", "HeadersVerdict", "HeadersView"]
