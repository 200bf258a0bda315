"""A plugin's answer to "is this address yours?"."""

from _ks_sdk import probe as _native
from ks_sdk import _names_from

Probe = _native.Probe
# Made when first asked for: enum is dear to import for every worker.
__getattr__ = _names_from(globals(), {_native: ("Verdict",)})[0]

__all__ = ["Probe", "Verdict"]
