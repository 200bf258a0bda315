"""Per-host and overall admission of transfers, and the "waiting" rows."""

from _ks_sdk.transfer import gates as _native

ANSWERING_WINDOW = _native.ANSWERING_WINDOW
BucketState = _native.BucketState
CountingGate = _native.CountingGate
GateSnapshot = _native.GateSnapshot
TransferGates = _native.TransferGates
waits_from = _native.waits_from
