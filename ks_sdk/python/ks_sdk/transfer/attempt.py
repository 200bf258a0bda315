"""One transfer attempt: one GET for one file, turned into a file in the destination
folder, and the question about a file already standing at the name."""

from collections.abc import Awaitable, Callable

from _ks_sdk import attempt as _native
from ks_sdk import _names_from
from ks_sdk.headers import Download, HeadersVerdict, HeadersView

SAME_MOMENT = _native.SAME_MOMENT
Seen = _native.Seen

OnHeaders = Callable[[HeadersView], Awaitable[HeadersVerdict]]

_native_name = _names_from(globals(), {_native: ("Standing",)})[0]


def __getattr__(name):
    # Made when first asked for: pathlib and enum are dear to import for
    # every worker.
    if name == "WhatAbout":
        from pathlib import Path
        globals()["WhatAbout"] = Callable[[str, Path, Seen], Awaitable[_native.Standing]]
        return globals()["WhatAbout"]
    return _native_name(name)


async def always_download(view):
    """The default decision on the headers: fetch, under the order's own name."""
    return Download()


async def leave_it_alone(_key, _target, _seen):
    """The default answer: a file nobody vouches for is left alone; fetch beside it."""
    return _native.Standing.BESIDE


def attempt_transfer(wire, request, *, settings=None, on_headers=always_download, observer=None,
                     what_about=leave_it_alone):
    """One attempt at `request` through the client named `wire` ("plain", or "second"
    when it is installed; None is "plain"). Blocks until the attempt ends, letting
    other Python threads run, and returns a Completed, Filtered or Redirected, or
    raises a TransientError or PermanentError. It never retries and follows no
    redirect."""
    return _native.attempt_transfer(
        wire, request, settings=settings,
        on_headers=None if on_headers is always_download else on_headers,
        observer=observer,
        what_about=None if what_about is leave_it_alone else what_about)


__all__ = ["OnHeaders", "SAME_MOMENT", "Seen", "Standing", "WhatAbout", "always_download", "attempt_transfer",
           "leave_it_alone"]
