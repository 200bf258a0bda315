"""A run's progress board: rows the plugin keeps current, sent whole as snapshots."""

from _ks_sdk import board as _native

UNITS = frozenset(_native._UNITS)


def __getattr__(name):
    # The annotation's type is made when first asked for: typing is dear to
    # import for every worker.
    if name == "Unit":
        from typing import Literal
        globals()["Unit"] = Literal["count", "bytes", "seconds", "percent"]
        return globals()["Unit"]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


Row = _native.Row
Board = _native.Board
BoardError = _native.BoardError
for _type in (Row, Board, BoardError):
    _type.__module__ = __name__

__all__ = ["UNITS", "Unit", "Row", "Board", "BoardError"]
