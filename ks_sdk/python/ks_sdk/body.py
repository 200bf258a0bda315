"""The plugin's last look at a file once its bytes are on disk: keep it or drop it.

Dropping a file here deletes bytes already paid for; a hook that fails keeps
the file. The hook runs on the transfer's own thread and holds that transfer
up while it runs.
"""

from typing import Callable as _Callable

from _ks_sdk import body as _native

BodyView = _native.BodyView
Keep = _native.Keep
Drop = _native.Drop

BodyVerdict = Keep | Drop
OnBody = _Callable[[BodyView], BodyVerdict]

__all__ = ["BodyVerdict", "BodyView", "Drop", "Keep", "OnBody"]
