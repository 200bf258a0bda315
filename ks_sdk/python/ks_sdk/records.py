"""Durable records a plugin emits during a run, and their one error."""

from abc import ABC, abstractmethod

from _ks_sdk import records as _native

ITEM = _native.ITEM
GROUP = _native.GROUP
CHECKPOINT = _native.CHECKPOINT
OUTCOME = _native.OUTCOME
RESOLUTION = _native.RESOLUTION
RECORD_KINDS = _native.RECORD_KINDS

RecordError = _native.RecordError
Result = _native.Result
ItemResult = _native.ItemResult
utc = _native.utc

Item = _native.Item
Group = _native.Group
Checkpoint = _native.Checkpoint
Resolution = _native.Resolution
Outcome = _native.Outcome


class Transport(ABC):
    """A per-protocol payload: what a handler needs to fetch an item.

    An item accepts any object offering ``to_transport``; subclassing this
    interface only documents the contract. Refusals are raised as RecordError
    and surface when the item's wire form is made, not when it is built.
    """

    __slots__ = ()

    @abstractmethod
    def to_transport(self) -> dict:
        """The payload flattened into a mapping of text keys to JSON values."""


__all__ = [
    "ITEM", "GROUP", "CHECKPOINT", "OUTCOME", "RESOLUTION", "RECORD_KINDS",
    "RecordError", "Transport", "Item", "Group", "Result", "ItemResult",
    "Checkpoint", "Resolution", "Outcome", "utc",
]
