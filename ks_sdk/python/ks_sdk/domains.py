"""Hosts, sites and brands of addresses, by the Public Suffix List."""

from _ks_sdk.domains import brand_of, brands_of, domain_of, host_of, is_address, site_of

__all__ = ["brand_of", "brands_of", "domain_of", "host_of", "is_address", "site_of"]
