"""The probe: what a download would see at an address, without writing a file."""

from _ks_sdk.probing import PROBE_BUDGET, PROBE_SETTINGS, Look, look

__all__ = ["Look", "PROBE_BUDGET", "PROBE_SETTINGS", "look"]
