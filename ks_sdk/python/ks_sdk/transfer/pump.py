"""The transfer pump: a plugin's one call that moves a whole list of files."""

from _ks_sdk.pump import KEEP_BOTH, RECOGNISE, REFRESH, RESUME_FILE, STOP_GRACE, Pump, PumpSummary, Wanted

__all__ = ["KEEP_BOTH", "Pump", "PumpSummary", "RECOGNISE", "REFRESH", "RESUME_FILE", "STOP_GRACE", "Wanted"]
