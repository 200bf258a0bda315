"""The retry schedule: exponential back-off with jitter, and the server's delay."""

from collections.abc import Callable

from _ks_sdk.transfer import retry as _native

DEFAULT_ATTEMPTS = _native.DEFAULT_ATTEMPTS
DEFAULT_BASE_DELAY = _native.DEFAULT_BASE_DELAY
DEFAULT_FACTOR = _native.DEFAULT_FACTOR
DEFAULT_MAX_DELAY = _native.DEFAULT_MAX_DELAY
DEFAULT_JITTER = _native.DEFAULT_JITTER
TRANSIENT_STATUSES = _native.TRANSIENT_STATUSES
MAX_SERVER_DELAY = _native.MAX_SERVER_DELAY

DEFAULT_RATE_LIMIT_PAUSE = _native.DEFAULT_RATE_LIMIT_PAUSE
RATE_LIMITED = _native.RATE_LIMITED
Jitter = Callable[[float, float], float]
RetryPolicy = _native.RetryPolicy
is_transient_status = _native.is_transient_status
parse_retry_after = _native.parse_retry_after

__all__ = ["DEFAULT_RATE_LIMIT_PAUSE", "RATE_LIMITED", "Jitter", "RetryPolicy", "is_transient_status",
           "parse_retry_after"]
