import asyncio
import logging
import math
import os
import subprocess
import sys
import threading

import pytest

from ks_sdk import clock


@pytest.mark.parametrize("raw, factor, warning", [
    (None, 1.0, None),
    ("  ", 1.0, None),
    (" 1 ", 1.0, None),
    ("0.01", 0.01, None),
    ("fast", 1.0, "KS_TEST_CLOCK_SCALE='fast' is not a number; running at real speed"),
    (" -1 ", 1.0, "KS_TEST_CLOCK_SCALE=' -1 ' is not a positive finite factor; running at real speed"),
])
def test_parse_scale_logs_on_the_clock_logger(caplog, raw, factor, warning):
    with caplog.at_level(logging.WARNING, logger="ks_sdk.clock"):
        assert clock.parse_scale(raw) == factor
    messages = [r.getMessage() for r in caplog.records if r.name == "ks_sdk.clock"]
    assert messages == ([warning] if warning else [])


@pytest.mark.parametrize("bad, text", [(0.0, "0.0"), (-1.0, "-1.0"), (math.inf, "inf"), (math.nan, "nan")])
def test_scaled_clock_refuses_bad_factors(bad, text):
    with pytest.raises(ValueError, match=r"^clock scale must be a positive finite number, got " + text + "$"):
        clock.ScaledClock(bad)


def test_scaled_clock_sleeps_compressed_and_reads_stretched():
    scaled = clock.ScaledClock(0.01)
    assert scaled.scale == 0.01
    assert isinstance(scaled, clock.Clock) and isinstance(clock.SystemClock(), clock.Clock)

    async def measure():
        before = scaled.monotonic()
        await scaled.sleep(2.0)
        return scaled.monotonic() - before

    assert asyncio.run(measure()) >= 2.0


def test_zero_and_negative_sleeps_let_ready_tasks_run_first():
    order = []

    async def sleeper(seconds):
        await clock.SystemClock().sleep(seconds)
        order.append("sleeper")

    async def ready():
        order.append("ready")

    async def main():
        await asyncio.gather(sleeper(-3), ready())

    asyncio.run(main())
    assert order == ["ready", "sleeper"]


def test_system_wait_returns_when_set_by_another_thread():
    flag = threading.Event()
    assert clock.system_wait(flag, 0) is False
    threading.Timer(0.01, flag.set).start()
    assert clock.system_wait(flag, 60.0) is True


def test_system_clock_is_one_object():
    assert clock.system_clock() is clock.system_clock()
    assert clock.SCALE_ENV == "KS_TEST_CLOCK_SCALE"


def test_system_sleep_releases_the_gil():
    # A Python thread keeps running while the main thread sleeps in C++.
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(1)
            if len(ticks) > 1000:
                break

    t = threading.Thread(target=count)
    t.start()
    clock.system_sleep(0.05 / clock.clock_scale())
    stop.set()
    t.join()
    assert len(ticks) > 1


PROBE = ("from ks_sdk import clock; c = clock.system_clock(); "
         "print(clock.clock_scale(), type(c).__name__)")


@pytest.mark.parametrize("raw, out, err", [
    (None, "1.0 SystemClock", ""),
    ("1.0", "1.0 SystemClock", ""),
    ("0.01", "0.01 ScaledClock", "clock scaled by 0.01 via KS_TEST_CLOCK_SCALE; waits are not real seconds\n"),
    ("2", "2.0 ScaledClock", "clock scaled by 2.0 via KS_TEST_CLOCK_SCALE; waits are not real seconds\n"),
    ("fast", "1.0 SystemClock", "KS_TEST_CLOCK_SCALE='fast' is not a number; running at real speed\n"),
])
def test_factor_is_read_once_from_the_environment(raw, out, err):
    env = dict(os.environ)
    env.pop("KS_TEST_CLOCK_SCALE", None)
    if raw is not None:
        env["KS_TEST_CLOCK_SCALE"] = raw
    done = subprocess.run([sys.executable, "-c", PROBE], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == out
    assert done.stderr == err


def test_compressed_waits_in_a_scaled_process():
    code = ("import threading, time; from ks_sdk import clock; t = time.monotonic(); "
            "m = clock.system_monotonic(); clock.system_sleep(5.0); "
            "clock.system_wait(threading.Event(), 5.0); "
            "print(time.monotonic() - t < 5.0, clock.system_monotonic() - m >= 10.0)")
    env = dict(os.environ, KS_TEST_CLOCK_SCALE="0.001")
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert done.stdout.split() == ["True", "True"], done.stderr
