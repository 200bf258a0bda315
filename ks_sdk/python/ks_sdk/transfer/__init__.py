"""The transfer engine: the pump that moves a plugin's files, the probe, admission
gates, host policy, naming and the retry schedule."""

from ks_sdk import _names_from

# Each name comes from its module when first asked for: a plugin that imports
# ks_sdk.transfer.pump does not pay for the rest.
__getattr__, __dir__ = _names_from(globals(), {
    "ks_sdk.transfer.attempt": ("OnHeaders", "always_download", "attempt_transfer"),
    "ks_sdk.transfer.gates": ("CountingGate", "GateSnapshot", "TransferGates", "waits_from"),
    "ks_sdk.transfer.hosts": ("HostLimits", "HostPolicy", "HostRule"),
    "ks_sdk.transfer.naming": ("PART_SUFFIX", "collision_free_path", "part_path_for"),
    "ks_sdk.transfer.probing": ("Look", "look"),
    "ks_sdk.transfer.pump": ("Pump", "PumpSummary", "Wanted"),
    "ks_sdk.transfer.retry": ("Jitter", "RetryPolicy", "is_transient_status", "parse_retry_after"),
})

__all__ = [
    "CountingGate", "GateSnapshot", "HostLimits", "HostPolicy", "HostRule", "Jitter", "Look", "OnHeaders", "PART_SUFFIX",
    "Pump", "PumpSummary", "RetryPolicy", "TransferGates", "Wanted", "always_download", "attempt_transfer",
    "collision_free_path", "is_transient_status", "look", "parse_retry_after", "part_path_for", "waits_from",
]
