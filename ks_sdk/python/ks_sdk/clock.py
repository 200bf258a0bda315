"""The product's one clock and the process-wide factor of KS_TEST_CLOCK_SCALE."""

import abc
import threading
from typing import Callable

from _ks_sdk import clock as _native

SCALE_ENV = _native.SCALE_ENV

Monotonic = Callable[[], float]


class Clock(abc.ABC):
    """Monotonic seconds and an asynchronous sleep, for code on an event loop."""

    @abc.abstractmethod
    def monotonic(self) -> float: ...

    @abc.abstractmethod
    async def sleep(self, seconds: float) -> None: ...


SystemClock = _native.SystemClock
ScaledClock = _native.ScaledClock
VirtualClock = _native.VirtualClock
Clock.register(SystemClock)
Clock.register(ScaledClock)

parse_scale = _native.parse_scale
clock_scale = _native.clock_scale
system_clock = _native.system_clock
system_monotonic = _native.system_monotonic
system_sleep = _native.system_sleep


def system_wait(flag: threading.Event, seconds: float) -> bool:
    """Wait until `flag` is set or `seconds` times the factor have passed."""
    return flag.wait(seconds * clock_scale())


__all__ = [
    "SCALE_ENV", "Clock", "Monotonic", "SystemClock", "ScaledClock", "VirtualClock",
    "parse_scale", "clock_scale", "system_clock", "system_monotonic", "system_sleep", "system_wait",
]
