"""The transfer's clients: the plain client and, when it loads, the browser-impersonating one."""

from _ks_sdk.transfer import client as _native

SECOND_CLIENT_PACKAGE = _native.SECOND_CLIENT_PACKAGE
SecondClientUnavailable = _native.SecondClientUnavailable
Wires = _native.Wires
new_wires = _native.new_wires
second_client_present = _native.second_client_present

__all__ = ["SECOND_CLIENT_PACKAGE", "SecondClientUnavailable", "Wires", "new_wires", "second_client_present"]
