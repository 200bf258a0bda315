"""Fresher engines through the real serving core: a plugin whose state names
a copy in use gets workers that import it first, a plugin without one gets
no inherited KS_ENGINE_PATHS, and a refresh after a plugin's removal settles
its engines away once no worker holds them."""
import json
import os
import shutil
import subprocess
import urllib.parse
import time
import zipfile

import pytest

from http_host_helpers import Core, ask

# The search offers and the probe's verdicts carry what the worker saw: its
# engine's version and the variable the core gave it.
WORKER = '''import os, sys, urllib.parse
from pathlib import Path
from ks_sdk.engine import mount
from ks_sdk.plugin import Plugin, serve

mount(Path(__file__).parent / "libs")
import fakeengine

class Answer:
    def __init__(self, wire):
        self.wire = wire
    def to_dict(self):
        return self.wire

class Fixture(Plugin):
    def discover(self, ctx):
        (Path(__file__).parent / "run-saw.txt").write_text(fakeengine.VERSION)
        ctx.finish("completed")

    def probe(self, ctx, urls):
        from ks_sdk.probe import Probe
        seen = os.environ.get("KS_ENGINE_PATHS", "absent")
        return [Probe(url, "mine", suggested_name=fakeengine.VERSION + " " + seen) for url in urls]

    def searches(self, ctx):
        seen = urllib.parse.quote(os.environ.get("KS_ENGINE_PATHS", "absent"), safe="")
        return Answer({"searches": [{"id": "v" + fakeengine.VERSION.replace(".", "-"),
                                     "home": "https://s.test/?paths=" + seen}]})

if __name__ == "__main__":
    sys.exit(serve(Fixture()))
'''


def plugin(root, folder, **keys):
    manifest = {"id": folder, "version": "1.0", "protocol": 1, "entry": "worker.py", "offers_searches": True,
                "addresses": ["s.test"], **keys}
    (root / folder / "libs").mkdir(parents=True)
    (root / folder / "plugin.json").write_text(json.dumps(manifest))
    (root / folder / "worker.py").write_text(WORKER)
    (root / folder / "libs" / "fakeengine.py").write_text('VERSION = "1.0"\n')
    (root / folder / "libs.txt").write_text("fakeengine==1.0\n")
    return root / folder


def runtime_magic(core_bin, tmp_path):
    script = tmp_path / "magic.py"
    script.write_text("import importlib.util\nprint(importlib.util.MAGIC_NUMBER.hex())\n")
    done = subprocess.run([core_bin, "--run-worker", str(script)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def serve_fresh(core_bin, tmp_path, install):
    """A core whose plugin "fresh" has a fresher copy of its engine in use."""
    plugins = install / "plugins"
    plugin(plugins, "fresh", engine_updates=[{"package": "FakeEngine", "channel": "stable"}])
    plugin(plugins, "plain")
    copy_folder = install / "engines" / "fresh" / "0000000a"
    copy_folder.mkdir(parents=True)
    archive = copy_folder / "engine.zip"
    with zipfile.ZipFile(archive, "w") as packed:
        packed.writestr("fakeengine.py", 'VERSION = "2.0"\n')
        packed.writestr("fakeengine-2.0.dist-info/METADATA", "Name: fakeengine\nVersion: 2.0\nLicense: MIT\n")
    # A copy the settle keeps: newer than its floor, packed by this runtime.
    magic = runtime_magic(core_bin, tmp_path)
    state = {"floor": {"fakeengine": "1.0"}, "active": {"fakeengine": {
        "version": "2.0", "folder": "0000000a", "sha256": "x", "uploaded_at": "2025-01-01T00:00:00Z",
        "installed_at": "2025-01-01T00:00:00Z", "magic": magic}}, "rejected": {}, "checked_at": None}
    (install / "engines" / "fresh" / "state.json").write_text(json.dumps(state, indent=2))
    (install / "engines" / "fresh" / "0000000b").mkdir()  # nothing names it
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("KS_ENGINE_PATHS", str(tmp_path / "elsewhere" / "x.zip"))
        return Core(core_bin, install).wait_banner(), archive


@pytest.fixture
def served(core_bin, tmp_path):
    core, archive = serve_fresh(core_bin, tmp_path, tmp_path / "install")
    try:
        yield core, archive
    finally:
        core.terminate()


def test_workers_import_the_copy_in_use_and_nothing_inherited(served):
    core, archive = served
    answer = ask(core, "GET", "/api/searches")
    assert answer.status == 200, answer.body
    by_plugin = {entry["plugin_id"]: entry for entry in answer.json()["searches"]}
    assert by_plugin["fresh"]["id"] == "v2-0"
    assert urllib.parse.unquote(by_plugin["fresh"]["home"].split("paths=")[1]) == str(archive)
    assert by_plugin["plain"]["id"] == "v1-0"
    assert by_plugin["plain"]["home"].endswith("paths=absent")
    # The settle at start swept the folder nothing names.
    assert not (archive.parent.parent / "0000000b").exists()

    notices = ask(core, "GET", "/api/plugins/fresh/notices")
    assert notices.status == 200, notices.body
    assert {"name": "fakeengine", "version": "2.0", "licence": "MIT", "text": ""} in notices.json()["packages"]

    # Every worker has ended and released its lease: a refresh after the
    # plugin's removal takes its engines folder.
    shutil.rmtree(core.install_dir / "plugins" / "fresh")
    assert ask(core, "POST", "/api/plugins/refresh").status == 200
    assert not (core.install_dir / "engines" / "fresh").exists()


def test_a_copy_no_worker_can_be_told_of_is_named_nowhere(core_bin, tmp_path):
    # Workers split the variable at ":", so from such a folder they import
    # what the plugin ships, and the notices name that one.
    core, archive = serve_fresh(core_bin, tmp_path, tmp_path / "in:stall")
    try:
        answer = ask(core, "GET", "/api/searches")
        assert answer.status == 200, answer.body
        by_plugin = {entry["plugin_id"]: entry for entry in answer.json()["searches"]}
        assert by_plugin["fresh"]["id"] == "v1-0"
        notices = ask(core, "GET", "/api/plugins/fresh/notices")
        assert notices.status == 200, notices.body
        assert [package for package in notices.json()["packages"] if package["version"] == "2.0"] == []
    finally:
        core.terminate()


def test_a_run_worker_imports_the_copy_in_use_too(served, tmp_path):
    core, archive = served
    made = ask(core, "POST", "/api/projects", {"name": "fresh run", "sources": ["https://s.test/a"],
                                                    "plugin_id": "fresh", "destination": str(tmp_path / "out")})
    assert made.status == 201, made.body
    started = ask(core, "POST", f"/api/projects/{made.json()['id']}/run", {"asked_by": "tester"})
    assert started.status == 200, started.body
    saw = core.install_dir / "plugins" / "fresh" / "run-saw.txt"
    deadline = time.monotonic() + 60
    while not saw.exists():
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert saw.read_text() == "2.0"


def test_a_probe_worker_imports_the_copy_in_use_too(served):
    core, archive = served
    answer = ask(core, "POST", "/api/detect", {"source": "https://s.test/a"})
    assert answer.status == 200, answer.body
    named = {c["plugin"]["id"]: c.get("suggested_name") for c in answer.json()["candidates"]}
    assert named == {"fresh": "2.0 " + str(archive), "plain": "1.0 absent"}, answer.body
