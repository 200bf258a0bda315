"""Protected values whose key went missing, through the real core: nothing
reads them as defaults, nothing writes over them, no new key is made, and
once the key file is back every value reads as it was."""
import json
import shutil
import sqlite3

import pytest

from conftest import FIXTURES
from http_host_helpers import Core, ask

PLUGIN = "keeps-secrets"
SEALED = [("project_settings", "settings"), ("project_section_settings", "settings"),
          ("remembered_answer", "settings"), ("deleted_project", "settings"), ("setting", "value")]


def install_with_plugin(tmp_path):
    install = tmp_path / "install"
    folder = install / "plugins" / PLUGIN
    shutil.copytree(FIXTURES / "plugins" / "local-files", folder)
    manifest = json.loads((folder / "plugin.json").read_text())
    manifest.update(id=PLUGIN, name="Keeps secrets", settings_schema=[{"id": "login", "label": "Login", "fields": [
        {"id": "user", "type": "string", "label": "User"},
        {"id": "token", "type": "secret", "label": "Token"}]}],
        global_settings=[{"id": "account", "label": "Account", "fields": [
            {"id": "api_key", "type": "secret", "label": "Key", "level": "basic", "apply": "live"}]}])
    (folder / "plugin.json").write_text(json.dumps(manifest))
    return install


def sealed_rows(install):
    """Every protected column's text, by table."""
    with sqlite3.connect(install / "core.db") as db:
        return {table: sorted(row[0] for row in db.execute(f"SELECT {column} FROM {table}"))
                for table, column in SEALED}


def project_of(core, project_id):
    listed = ask(core, "GET", "/api/projects")
    assert listed.status == 200, listed.body
    return next(p for p in listed.json()["projects"] if p["id"] == project_id)


def api_key_field(core):
    """What the settings tree says of the plugin's secret, beyond its declaration."""
    owners = ask(core, "GET", "/api/settings").json()["owners"]
    owner = next(owner for owner in owners if owner["owner"] == f"plugin:{PLUGIN}")
    field = owner["sections"][0]["fields"][0]
    return {key: field[key] for key in ("filled", "unreadable") if key in field}


def test_values_whose_key_is_missing_stay_untouched_until_it_is_back(core_bin, tmp_path):
    install = install_with_plugin(tmp_path)
    first = Core(core_bin, install).wait_banner()
    try:
        made = ask(first, "POST", "/api/projects", {
            "name": "kept", "sources": ["http://127.0.0.1/a"], "plugin_id": PLUGIN, "destination": str(tmp_path / "d"),
            "settings": {"user": "ann", "token": "t0ken"}, "section_settings": {"s": {"password": "pw"}}})
        assert made.status == 201, made.body
        project_id = made.json()["id"]
        kept = project_of(first, project_id)
        assert kept["settings"] == {"user": "ann"} and "unreadable" not in kept
        saved = ask(first, "PATCH", f"/api/settings/plugin:{PLUGIN}", {"values": {"api_key": "k3y"}})
        assert saved.status == 200, saved.body
    finally:
        first.terminate()
    before = sealed_rows(install)
    assert all(text.startswith("ksbox1:") for table in ("project_settings", "project_section_settings",
                                                        "remembered_answer") for text in before[table])

    key = install / "secret.key"
    moved = tmp_path / "secret.key"
    key.rename(moved)
    second = Core(core_bin, install).wait_banner()
    try:
        assert not key.exists(), "a new key was made over values sealed with the old one"
        shown = project_of(second, project_id)
        # Named as unreadable; no plugin default stands in for them.
        assert shown["unreadable"] == {"settings": True, "section_settings": ["s"]}
        assert shown["settings"] == {} and shown["section_settings"] == {}
        detail = f"cannot be opened with this installation's key ({key})"
        for method, path, body, status, says in [
            # The form sent back without its secret: it would seal defaults over them.
            ("PATCH", f"/api/projects/{project_id}", {"settings": {"user": "bob"}}, 409, detail),
            ("DELETE", f"/api/projects/{project_id}", None, 409, detail),
            # Its own secret first: a worker would be handed the default.
            ("POST", f"/api/projects/{project_id}/run", {}, 409,
             f"the stored settings of plugin '{PLUGIN}' cannot be opened with this installation's key"),
            ("POST", "/api/projects", {"name": "new", "sources": ["http://127.0.0.1/b"], "plugin_id": PLUGIN,
                                       "section_settings": {"s": {"password": "other"}}}, 409, str(key)),
        ]:
            answer = ask(second, method, path, body)
            assert answer.status == status, (method, path, answer.body)
            if says:
                assert says in answer.json()["detail"], (method, path, answer.body)
        assert ask(second, "GET", f"/api/projects/{project_id}").json()["unreadable"]["settings"] is True
        assert api_key_field(second) == {"unreadable": True}
        assert sealed_rows(install) == before, "a sealed row was written over"
    finally:
        assert second.terminate() == 0
    _, log = second.stop_output()
    assert f"the key file {key} is missing, but core.db holds values protected with it" in log

    moved.rename(key)
    third = Core(core_bin, install).wait_banner()
    try:
        back = project_of(third, project_id)
        assert "unreadable" not in back
        assert api_key_field(third) == {"filled": True}
        assert back["settings"] == {"user": "ann"} and back["section_settings"] == {"s": {"password": "pw"}}
        # The secret itself is there too: a change that leaves it out keeps it.
        changed = ask(third, "PATCH", f"/api/projects/{project_id}", {"settings": {"user": "bob"}})
        assert changed.status == 200, changed.body
        with sqlite3.connect(install / "core.db") as db:
            assert db.execute("SELECT COUNT(*) FROM project_settings").fetchone() == (1,)
    finally:
        third.terminate()
