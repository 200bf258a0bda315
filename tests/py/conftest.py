import os
import pathlib
import subprocess

import pytest

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures"

# What a sanitizer build hands this interpreter so that it can load the
# instrumented extension module. Programs that are not ours (node, say) must
# not inherit it: the preloaded runtime would watch them too, report their own
# allocations and change their exit status. Ours carry the same options built in.
SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")


# Whether this run's core is built with a sanitizer, whose runtime makes
# every step several times slower: tests that bound a wait scale for it.
SANITIZED = any(f"lib{name}" in os.environ.get("LD_PRELOAD", "") for name in ("asan", "tsan"))


def without_sanitizer(base=None, **extra):
    """`base` (default this process's environment) without the sanitizer's
    preload and options, with `extra`: for a program that is not ours, and for
    ours (instrumented already) whose own children are not."""
    env = {name: value for name, value in (os.environ if base is None else base).items()
           if name not in SANITIZER_VARIABLES}
    env.update(extra)
    return env


@pytest.fixture(scope="session")
def core_bin() -> str:
    path = os.environ.get("KS_CORE_BIN")
    if not path:
        pytest.fail("KS_CORE_BIN names no ks-core binary; run the tests through ctest")
    return path


@pytest.fixture
def run_core(core_bin):
    def run(*args, cwd=None, timeout=60, **kwargs):
        return subprocess.run([core_bin, *args], cwd=cwd, capture_output=True, text=True,
                              timeout=timeout, **kwargs)
    return run


@pytest.fixture(scope="module")
def server():
    """The scripted local HTTP server on 127.0.0.1, one for the module; a
    module that needs another kind, or one per test, names its own."""
    from net_helpers import LocalServer
    running = LocalServer()
    try:
        yield running
    finally:
        running.close()
