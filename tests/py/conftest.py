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
