"""What a plugin's decision on a response's headers sees, and its verdicts."""

from collections.abc import Mapping
from typing import Union

from _ks_sdk.headers import Abort, Download, Headers, HeadersView

Mapping.register(Headers)

HeadersVerdict = Union[Download, Abort]

__all__ = ["Abort", "Download", "Headers", "HeadersVerdict", "HeadersView"]
