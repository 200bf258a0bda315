"""Host rules and host policy: which bucket a download counts against."""

from _ks_sdk.transfer import hosts as _native

DEFAULT_HOST_CONNECTIONS = _native.DEFAULT_HOST_CONNECTIONS
DEFAULT_OVERALL_CONNECTIONS = _native.DEFAULT_OVERALL_CONNECTIONS
InvalidHostPolicy = _native.InvalidHostPolicy
HostRule = _native.HostRule
HostLimits = _native.HostLimits
HostPolicy = _native.HostPolicy
normalise_host = _native.normalise_host
host_of = _native.host_of
