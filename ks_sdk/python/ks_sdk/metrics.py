"""What a number in a setting means: the metric names and their units."""

import enum
import types

import _ks_sdk

_native = _ks_sdk.metrics


# The unit every metric is counted in; each member is its string.
Unit = enum.StrEnum("Unit", [(unit.upper(), unit) for unit in _native._UNITS], module=__name__, qualname="Unit")


METRICS = types.MappingProxyType({name: Unit(unit) for name, unit in _native._METRICS})

unit_of = _native.unit_of

__all__ = ["METRICS", "Unit", "unit_of"]
