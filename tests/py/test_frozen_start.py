"""The installed tree's start-up: import paths, the standard-library archive,
CA roots and the SDK served from the executable's own folder."""
import importlib.util
import json
import os
import pathlib
import py_compile
import shutil
import subprocess
import zipfile

import pytest

from conftest import FIXTURES

HERE = FIXTURES / "frozen_start"


def compiled(tmp, name, source):
    src = tmp / f"{name.replace('/', '_')}.py"
    src.write_text(source)
    return pathlib.Path(py_compile.compile(str(src), cfile=str(tmp / f"{name.replace('/', '_')}.pyc"))).read_bytes()


@pytest.fixture
def installed(tmp_path, core_bin):
    """bin/ks-core as `cmake --install` lays it out, with a packaged layout."""
    dist = tmp_path / "bin"
    dist.mkdir()
    shutil.copy2(core_bin, dist / "ks-core")
    os.symlink(pathlib.Path(core_bin).resolve().parent / "python", dist / "python")
    certifi = dist / "libs" / "certifi"
    certifi.mkdir(parents=True)
    (certifi / "cacert.pem").write_text("roots\n")
    (certifi / "__init__.py").write_text(
        "import os\n\ndef where():\n    return os.path.join(os.path.dirname(__file__), 'cacert.pem')\n")
    (dist / "libs" / "libsmod.py").write_text("VALUE = 'libs'\n")
    with zipfile.ZipFile(dist / "libs.zip", "w") as archive:
        archive.writestr("zipmod.py", "VALUE = 'zip'\n")
    work = tmp_path / "compile"
    work.mkdir()
    with zipfile.ZipFile(dist / "stdlib.zip", "w") as archive:
        archive.writestr("ksfake/__init__.pyc", compiled(work, "ksfake", "VALUE = 'package'\n"))
        archive.writestr("ksfake/sub.pyc", compiled(work, "ksfake/sub", "VALUE = 'sub'\n"))
        archive.writestr("clash/__init__.pyc", compiled(work, "clash_pkg", "VALUE = 'package wins'\n"))
        archive.writestr("clash.pyc", compiled(work, "clash_plain", "VALUE = 'plain'\n"))
        wrong = bytearray(compiled(work, "badmagic", "VALUE = 'never'\n"))
        wrong[0:2] = b"\x00\x00"
        archive.writestr("badmagic.pyc", bytes(wrong))
    plugin = tmp_path / "plugin"
    plugin.mkdir()
    for name in ("probe.py", "ks_sdk.py"):
        shutil.copy(HERE / name, plugin / name)
    return dist, plugin


def run(program, script, **env_changes):
    env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "REQUESTS_CA_BUNDLE")}
    env.update(env_changes)
    result = subprocess.run([str(program), "--run-worker", str(script)], capture_output=True, text=True,
                            env=env, timeout=60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_installed_tree_puts_its_layout_first_and_points_tls_at_its_roots(installed):
    dist, plugin = installed
    seen = run(dist / "ks-core", plugin / "probe.py")
    path = seen["path"]
    assert path[:3] == [str(plugin), str(dist / "libs"), str(dist / "libs.zip")]
    assert path[-1] == str(dist)
    assert seen["dont_write_bytecode"] is True
    assert seen["ssl"] == seen["requests"] == str(dist / "libs" / "certifi" / "cacert.pem")
    assert seen["meta_path"][-1] == "LaidOutModules"
    modules = seen["modules"]
    assert modules["libsmod"]["value"] == "libs"
    assert modules["zipmod"]["value"] == "zip"
    assert modules["ksfake"] == {"value": "package", "file": None, "path": []}
    assert modules["ksfake.sub"]["value"] == "sub"
    assert modules["clash"]["value"] == "package wins"
    assert "compiled for another Python" in modules["badmagic"]["error"]
    assert modules["nowhere_at_all"]["error"] == "No module named 'nowhere_at_all'"
    # The SDK comes from beside the executable, never from the plugin folder.
    assert seen["sdk_file"] == str(dist / "python" / "ks_sdk" / "__init__.py")


def test_a_ca_setting_already_present_is_kept_even_when_empty(installed):
    dist, plugin = installed
    seen = run(dist / "ks-core", plugin / "probe.py", SSL_CERT_FILE="")
    assert seen["ssl"] == ""
    assert seen["requests"] == str(dist / "libs" / "certifi" / "cacert.pem")


def test_the_build_tree_is_a_development_run(core_bin, installed):
    _, plugin = installed
    seen = run(core_bin, plugin / "probe.py")
    build = pathlib.Path(core_bin).resolve().parent
    assert seen["path"][0] == str(plugin)
    assert not any(entry.endswith(("libs", "libs.zip")) for entry in seen["path"])
    assert str(build) not in seen["path"]
    assert seen["ssl"] is None and seen["requests"] is None
    assert "LaidOutModules" not in seen["meta_path"]
    assert seen["sdk_file"] == str(build / "python" / "ks_sdk" / "__init__.py")
