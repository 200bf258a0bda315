"""The transfer engine: admission gates, host policy, naming and the retry schedule."""

from .gates import GateSnapshot, TransferGates, waits_from
from .hosts import HostLimits, HostPolicy, HostRule
from .naming import PART_SUFFIX, collision_free_path, part_path_for
from .retry import Jitter, RetryPolicy, is_transient_status, parse_retry_after

__all__ = [
    "GateSnapshot", "HostLimits", "HostPolicy", "HostRule", "Jitter", "PART_SUFFIX", "RetryPolicy",
    "TransferGates", "collision_free_path", "is_transient_status", "parse_retry_after", "part_path_for",
    "waits_from",
]
