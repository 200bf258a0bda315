"""A plugin's answer to "is this address yours?"."""

from _ks_sdk import probe as _native

Verdict = _native.Verdict
Probe = _native.Probe

__all__ = ["Probe", "Verdict"]
