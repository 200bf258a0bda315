import os
import pathlib
import subprocess

import pytest

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures"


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
