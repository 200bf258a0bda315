"""Bot walls, and the memory of which client each host needs ("wires.json")."""

from _ks_sdk.transfer import walls as _native

WIRES_FILE = _native.WIRES_FILE
WIRE_MEMORY_DAYS = _native.WIRE_MEMORY_DAYS
WireMemory = _native.WireMemory
is_walled = _native.is_walled

__all__ = ["WIRES_FILE", "WIRE_MEMORY_DAYS", "WireMemory", "is_walled"]
