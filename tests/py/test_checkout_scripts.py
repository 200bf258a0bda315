"""`scripts/serve` from a checkout: its address and install folder are
defaults that options given after it replace. The build steps are stood in
for; the core it starts is the real one."""
import os
import pathlib
import shutil
import signal
import subprocess

import pytest

from http_host_helpers import free_port

CHECKOUT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture
def checkout(core_bin, tmp_path):
    root = tmp_path / "checkout"
    (root / "scripts").mkdir(parents=True)
    shutil.copy(CHECKOUT / "scripts" / "serve", root / "scripts" / "serve")
    tools = tmp_path / "tools"
    tools.mkdir()
    for stand_in in (root / "scripts" / "install-deps", tools / "cmake"):
        stand_in.write_text("#!/bin/sh\nexit 0\n")
        stand_in.chmod(0o755)
    (root / "build").mkdir()
    os.symlink(core_bin, root / "build" / "ks-core")
    return root, tools


def banner_of(checkout, *args):
    root, tools = checkout
    env = dict(os.environ, PATH=f"{tools}:{os.environ['PATH']}", KS_BUILD_DIR="build")
    process = subprocess.Popen([str(root / "scripts" / "serve"), *args], cwd=root, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = process.stdout.readline().rstrip("\n")
        second = process.stdout.readline().rstrip("\n")
    finally:
        process.send_signal(signal.SIGTERM)
        _, err = process.communicate(timeout=20)
    return [first, second], err


@pytest.mark.parametrize("given, host, install", [
    (["--port", "{port}"], "127.0.0.1", "run/install"),
    (["--port={port}", "--host=localhost"], "localhost", "run/install"),
    (["--install-dir", "{tmp}/elsewhere", "--port", "{port}", "--log-level", "debug"], "127.0.0.1",
     "{tmp}/elsewhere"),
])
def test_serve_takes_the_address_after_it(checkout, tmp_path, given, host, install):
    port = free_port()
    fill = {"port": port, "tmp": tmp_path}
    lines, err = banner_of(checkout, *[arg.format(**fill) for arg in given])
    assert lines[0] == f"Kestrin core on http://{host}:{port}", err
    assert lines[1] == f"access token in {pathlib.Path(install.format(**fill)) / 'access-token'}"
