"""The plugin's verdict on a refusal: retry, hold the whole host, or give up."""

from typing import Union

from _ks_sdk.refusals import GiveUp, Hold, RefusalView, Retry

RefusalVerdict = Union[Retry, Hold, GiveUp]

__all__ = ["GiveUp", "Hold", "RefusalVerdict", "RefusalView", "Retry"]
