"""The transfer engine: the pump that moves a plugin's files, the probe, admission
gates, host policy, naming and the retry schedule."""

from .attempt import OnHeaders, always_download, attempt_transfer
from .gates import CountingGate, GateSnapshot, TransferGates, waits_from
from .hosts import HostLimits, HostPolicy, HostRule
from .naming import PART_SUFFIX, collision_free_path, part_path_for
from .probing import Look, look
from .pump import Pump, PumpSummary, Wanted
from .retry import Jitter, RetryPolicy, is_transient_status, parse_retry_after

__all__ = [
    "CountingGate", "GateSnapshot", "HostLimits", "HostPolicy", "HostRule", "Jitter", "Look", "OnHeaders", "PART_SUFFIX",
    "Pump", "PumpSummary", "RetryPolicy", "TransferGates", "Wanted", "always_download", "attempt_transfer",
    "collision_free_path", "is_transient_status", "look", "parse_retry_after", "part_path_for", "waits_from",
]
