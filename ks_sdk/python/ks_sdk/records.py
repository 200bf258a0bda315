"""Durable records a plugin emits during a run, and their one error."""

import abc as _abc

from _ks_sdk import records as _native
from ks_sdk import _names_from

ITEM = _native.ITEM
GROUP = _native.GROUP
CHECKPOINT = _native.CHECKPOINT
OUTCOME = _native.OUTCOME
RESOLUTION = _native.RESOLUTION
RECORD_KINDS = _native.RECORD_KINDS

RecordError = _native.RecordError
utc = _native.utc
# Made when first asked for: enum is dear to import for every worker.
__getattr__ = _names_from(globals(), {_native: ("Result", "ItemResult")})[0]

Item = _native.Item
Group = _native.Group
Checkpoint = _native.Checkpoint
Resolution = _native.Resolution
Outcome = _native.Outcome


class Transport(_abc.ABC):
    """A per-protocol payload: what a handler needs to fetch an item.

    An item accepts any object offering ``to_transport``, and every such class
    counts as a Transport (``isinstance`` says so without registration);
    subclassing only documents the contract. Refusals are raised as
    RecordError and surface when the item's wire form is made, not when it is
    built.
    """

    __slots__ = ()

    @classmethod
    def __subclasshook__(cls, other):
        if cls is Transport:
            return callable(getattr(other, "to_transport", None)) or NotImplemented
        return NotImplemented

    @_abc.abstractmethod
    def to_transport(self) -> dict:
        """The payload flattened into a mapping of text keys to JSON values."""


__all__ = [
    "ITEM", "GROUP", "CHECKPOINT", "OUTCOME", "RESOLUTION", "RECORD_KINDS",
    "RecordError", "Transport", "Item", "Group", "Result", "ItemResult",
    "Checkpoint", "Resolution", "Outcome", "utc",
]
