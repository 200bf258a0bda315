"""A run's progress board: rows the plugin keeps current, sent whole as snapshots."""

from typing import Literal

from _ks_sdk import board as _native

UNITS = frozenset(_native._UNITS)
Unit = Literal["count", "bytes", "seconds", "percent"]

Row = _native.Row
Board = _native.Board
BoardError = _native.BoardError
for _type in (Row, Board, BoardError):
    _type.__module__ = __name__

__all__ = ["UNITS", "Unit", "Row", "Board", "BoardError"]
