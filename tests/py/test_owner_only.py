"""What a run leaves at rest is the owner's alone: an item's transport sealed
in project.db, and the folders that hold a plugin's sessions owner-only."""
import json
import shutil
import sqlite3
import stat
import time
import urllib.request

import pytest

from conftest import FIXTURES
from http_host_helpers import Core, ask

COOKIE = "sid=secret-4711"


@pytest.fixture(scope="module")
def finished(core_bin, server, tmp_path_factory):
    """One run of local-files whose links carry a cookie, on a fresh install."""
    root = tmp_path_factory.mktemp("owner")
    install = root / "install"
    shutil.copytree(FIXTURES / "plugins" / "local-files", install / "plugins" / "local-files")
    core = Core(core_bin, install).wait_banner()
    try:
        body = {"name": "sealed", "sources": [server.url("/list/3?size=64&cookie=" + COOKIE.replace("=", "%3D"))],
                "plugin_id": "local-files", "destination": str(root / "files")}
        made = ask(core, "POST", "/api/projects", body)
        assert made.status == 201, made.body
        project_id = made.json()["id"]
        run = ask(core, "POST", f"/api/projects/{project_id}/run").json()
        deadline = time.monotonic() + 60
        while ask(core, "GET", f"/api/runs/{run['id']}").json()["state"] != "finished":
            assert time.monotonic() < deadline, "the run never ended"
            time.sleep(0.05)
    finally:
        assert core.terminate() == 0
    assert len(list((root / "files").iterdir())) == 3
    return install, install / "projects" / project_id


def test_an_items_transport_is_sealed_in_the_project_database(finished, server):
    _, project = finished
    with sqlite3.connect(project / "project.db") as db:
        stored = [row[0] for row in db.execute("SELECT transport FROM item")]
    assert len(stored) == 3
    assert all(text.startswith("ksbox1:") for text in stored), stored
    for name in ("project.db", "project.db-wal"):
        if (project / name).exists():
            assert b"secret-4711" not in (project / name).read_bytes()
    # Sealed at rest, still sent: the files were fetched with the cookie.
    with urllib.request.urlopen(server.url("/_requests")) as answer:
        requests = json.loads(answer.read())
    assert any(r["headers"].get("cookie") == COOKIE for r in requests if r["path"].startswith("/bytes/"))


@pytest.mark.parametrize("folder", ["plugin-data", "plugin-data/local-files", "{project}/plugins",
                                    "{project}/plugins/local-files"])
def test_folders_holding_a_plugins_state_are_owner_only(finished, folder):
    install, project = finished
    path = install / folder.format(project=project.relative_to(install))
    assert stat.S_IMODE(path.stat().st_mode) == 0o700
