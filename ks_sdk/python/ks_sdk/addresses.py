"""Whether an address lies in somebody's own network, and what a host resolves to."""

from _ks_sdk import addresses as _native

addresses_of = _native.addresses_of
in_own_network = _native.in_own_network

__all__ = ["addresses_of", "in_own_network"]
