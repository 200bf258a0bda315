"""The transfer's vocabulary of work: failures, work orders, outcomes, observers."""

from _ks_sdk import work as _native

WorkOrder = _native.WorkOrder
Completed = _native.Completed
Filtered = _native.Filtered
Redirected = _native.Redirected
TransferObserver = _native.TransferObserver
NullObserver = _native.NullObserver
outcome_to_wire = _native.outcome_to_wire
outcome_from_wire = _native.outcome_from_wire
in_short = _native.in_short
failure_to_wire = _native.failure_to_wire
failure_from_wire = _native.failure_from_wire

AttemptOutcome = Completed | Filtered | Redirected


class TransferError(Exception):
    """A transfer failure: a journal key beginning "download." and named parameters.

    The message is a developer text for the diagnostic log; a person sees the
    key rendered in their language.
    """

    def __init__(self, key, /, **params):
        self._set(key, params)

    def _set(self, key, params):
        self.key = key
        self.params = dict(params)
        Exception.__init__(self, _native.developer_text(key, self.params))

    @classmethod
    def _build(cls, key, params, retry_after=None, headers=None):
        failure = cls.__new__(cls)
        TransferError._set(failure, key, params or {})
        if issubclass(cls, TransientError):
            failure.retry_after = retry_after
        if issubclass(cls, (TransientError, PermanentError)):
            failure.headers = _native.normalise_headers(headers)
        return failure

    def __reduce__(self):
        return (_rebuild, (type(self), self.key, self.params, getattr(self, "retry_after", None),
                           getattr(self, "headers", None)))


class TransientError(TransferError):
    """Worth another attempt; may carry how long the server asked to be left alone."""

    def __init__(self, key, /, *, retry_after=None, headers=None, **params):
        self._set(key, params)
        self.retry_after = retry_after
        self.headers = _native.normalise_headers(headers)


class PermanentError(TransferError):
    """Not worth another attempt."""

    def __init__(self, key, /, *, headers=None, **params):
        self._set(key, params)
        self.headers = _native.normalise_headers(headers)


def _rebuild(cls, key, params, retry_after, headers):
    return cls._build(key, params, retry_after, headers)


_native._adopt(TransferError, TransientError, PermanentError)

__all__ = [
    "AttemptOutcome", "Completed", "Filtered", "NullObserver", "PermanentError", "Redirected",
    "TransferError", "TransferObserver", "TransientError", "WorkOrder", "failure_from_wire",
    "failure_to_wire", "in_short", "outcome_from_wire", "outcome_to_wire",
]
