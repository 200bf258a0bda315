"""Protected values whose key went missing, through the real core: nothing
reads them as defaults, nothing writes over them, no new key is made, and
once the key file is back every value reads as it was."""
from concurrent.futures import ThreadPoolExecutor
import json
import os
import shutil
import socket
import sqlite3

import pytest

from conftest import FIXTURES
from http_host_helpers import Core, ask

PLUGIN = "keeps-secrets"
SEALED = [("project_settings", "settings"), ("project_section_settings", "settings"),
          ("remembered_answer", "settings"), ("deleted_project", "settings"),
          ("deleted_project", "section_settings"), ("setting", "value")]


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
        return {(table, column): sorted(row[0] for row in db.execute(f"SELECT {column} FROM {table}"))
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
                                                        "remembered_answer") for text in before[table, "settings"])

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


def test_a_lost_key_is_given_up_only_when_asked(core_bin, tmp_path):
    install = install_with_plugin(tmp_path)
    first = Core(core_bin, install).wait_banner()
    try:
        kept_id, trashed_id = (ask(first, "POST", "/api/projects", {
            "name": name, "sources": [f"http://127.0.0.1/{name}"], "plugin_id": PLUGIN,
            "destination": str(tmp_path / name), "settings": {"user": "ann", "token": "t0ken"},
            "section_settings": {"s": {"password": "pw"}}}).json()["id"] for name in ("kept", "trashed"))
        assert ask(first, "DELETE", f"/api/projects/{trashed_id}").status == 200
        assert ask(first, "PATCH", f"/api/settings/plugin:{PLUGIN}", {"values": {"api_key": "k3y"}}).status == 200
        assert ask(first, "PATCH", "/api/settings/core", {"values": {"journal_limit": 500}}).status == 200
    finally:
        first.terminate()
    before = sealed_rows(install)
    lost = {text for texts in before.values() for text in texts if text.startswith("ksbox1:")}
    # Each project's settings and answers (one in the trash), the remembered
    # section and the plugin's secret.
    assert len(lost) == 6
    key = install / "secret.key"
    key.unlink()

    way_out = f"put the key file back and restart the core, or restart it with --new-secret-key"
    keyless = Core(core_bin, install).wait_banner()
    try:
        record_id = next(r["id"] for r in ask(keyless, "GET", "/api/trash").json()["trash"] if r["name"] == "trashed")
        for method, path, body in [
            ("POST", f"/api/trash/{record_id}/restore", None),
            ("POST", "/api/projects", {"name": "new", "sources": ["http://127.0.0.1/new"], "plugin_id": PLUGIN}),
            ("PATCH", f"/api/projects/{kept_id}", {"settings": {"user": "bob", "token": "n3w"}}),
            ("PATCH", f"/api/projects/{kept_id}", {"settings": {"user": "bob"}}),
        ]:
            answer = ask(keyless, method, path, body)
            assert answer.status == 409, (method, path, answer.body)
            assert way_out in answer.json()["detail"] and "anew" not in answer.json()["detail"], answer.body
    finally:
        assert keyless.terminate() == 0
    _, log = keyless.stop_output()
    assert way_out in log
    assert not key.exists() and sealed_rows(install) == before

    anew = Core(core_bin, install, "--new-secret-key").wait_banner()
    try:
        made = ask(anew, "POST", "/api/projects", {"name": "new", "sources": ["http://127.0.0.1/new"],
                                                   "plugin_id": PLUGIN, "destination": str(tmp_path / "new"),
                                                   "settings": {"token": "fr3sh"}})
        assert made.status == 201, made.body
        # The project stays, its protected settings and answers gone.
        kept = project_of(anew, kept_id)
        assert "unreadable" not in kept and kept["settings"] == {} and kept["section_settings"] == {}
        assert api_key_field(anew) == {}
        owners = ask(anew, "GET", "/api/settings").json()["owners"]
        assert next(o for o in owners if o["owner"] == "core")["values"]["journal_limit"] == 500
        assert ask(anew, "POST", f"/api/trash/{record_id}/restore").status == 201
    finally:
        assert anew.terminate() == 0
    _, log = anew.stop_output()
    assert f"the key file {key} is missing and --new-secret-key was given: 6 values protected with it were " \
           "dropped, and a new key is made" in log
    after = sealed_rows(install)
    assert not lost & {text for texts in after.values() for text in texts}
    new_key = key.read_bytes()

    # With the key there, the option changes nothing.
    again = Core(core_bin, install, "--new-secret-key").wait_banner()
    try:
        assert ask(again, "GET", f"/api/projects/{made.json()['id']}").json()["settings"] == {}
        assert "unreadable" not in ask(again, "GET", f"/api/projects/{made.json()['id']}").json()
    finally:
        assert again.terminate() == 0
    assert key.read_bytes() == new_key and sealed_rows(install) == after


def call_said(core):
    """The agent's call and the person's, of a tool that reads no project."""
    agent = ask(core, "POST", "/api/mcp", {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                                           "params": {"name": "said", "arguments": {}}}).json()["result"]
    person = ask(core, "POST", "/api/plugins/wire-tools/tools/said", {})
    assert person.status == 200, person.body
    return agent["structuredContent"], person.json()


@pytest.mark.parametrize("whose", ["plugin", "project"])
def test_a_tool_call_refuses_settings_that_cannot_be_opened_as_a_run_does(core_bin, tmp_path, whose):
    install = tmp_path / "install"
    folder = install / "plugins" / "wire-tools"
    shutil.copytree(FIXTURES / "plugins" / "wire-tools", folder)
    manifest = json.loads((folder / "plugin.json").read_text())
    manifest.update(settings_schema=[{"id": "login", "label": "Login", "fields": [
        {"id": "token", "type": "secret", "label": "Token"}]}],
        global_settings=[{"id": "account", "label": "Account", "fields": [
            {"id": "api_key", "type": "secret", "label": "Key", "level": "basic", "apply": "live"}]}])
    (folder / "plugin.json").write_text(json.dumps(manifest))
    first = Core(core_bin, install).wait_banner()
    try:
        made = ask(first, "POST", "/api/projects", {
            "name": "tooled", "sources": ["http://127.0.0.1/a"], "plugin_id": "wire-tools",
            "destination": str(tmp_path / "d"), "settings": {"token": "t0ken"}})
        assert made.status == 201, made.body
        project_id = made.json()["id"]
        if whose == "plugin":
            saved = ask(first, "PATCH", "/api/settings/plugin:wire-tools", {"values": {"api_key": "k3y"}})
            assert saved.status == 200, saved.body
        assert call_said(first) == ({"locale": "en"}, {"locale": "en"})
        assert ask(first, "GET", f"/api/projects/{project_id}/catalog").json()["entry"] == "wire"
    finally:
        first.terminate()
    (install / "secret.key").unlink()

    second = Core(core_bin, install).wait_banner()
    try:
        catalog = ask(second, "GET", f"/api/projects/{project_id}/catalog")
        assert catalog.status == 200 and catalog.json() == {}, catalog.body
        said = call_said(second)
        if whose == "project":
            # A call about no project reads only the plugin's settings.
            assert said == ({"locale": "en"}, {"locale": "en"})
            return
        words = "the stored settings of plugin 'wire-tools' cannot be opened with this installation's key"
        assert said == ({"error": {"code": "PLUGIN_UNAVAILABLE", "message": words}},) * 2
        # A run of the plugin refuses with the same words.
        ran = ask(second, "POST", f"/api/projects/{project_id}/run", {})
        assert ran.status == 409 and words in ran.json()["detail"], ran.body
    finally:
        second.terminate()


def unix_socket(path):
    """A unix socket bound at `path`, by its short name: the whole path may
    be longer than a socket's address holds."""
    held = socket.socket(socket.AF_UNIX)
    here = os.getcwd()
    os.chdir(path.parent)
    try:
        held.bind(path.name)
    finally:
        os.chdir(here)
        held.close()


@pytest.mark.parametrize("make", [os.mkfifo, os.mkdir, unix_socket], ids=["fifo", "folder", "socket"])
def test_a_key_file_that_is_no_file_ends_the_start_with_the_reason(core_bin, tmp_path, make):
    install = tmp_path / "install"
    install.mkdir()
    key = install / "secret.key"
    make(key)
    core = Core(core_bin, install)
    _, err = core.stop_output(wait=True)
    assert core.process.returncode == 1, err
    assert f"the key file {key} is not a regular file" in err
    assert not (install / "core-listen").exists()


def test_wide_settings_read_back_whole_and_a_deletion_beside_their_listing(core_bin, tmp_path):
    # Settings this wide are opened, shaped and written apart from the loop:
    # every answer still holds them whole, in order, without the secret, also
    # after a change and back from the trash, and a listing taken while the
    # project goes answers with it or without it.
    core = Core(core_bin, install_with_plugin(tmp_path)).wait_banner()
    try:
        wide = {f"k{n}": n for n in range(10_000)}
        made = ask(core, "POST", "/api/projects", {
            "name": "wide", "sources": ["http://127.0.0.1/a"], "plugin_id": PLUGIN,
            "destination": str(tmp_path / "d"), "settings": {"user": "me", "token": "hidden", **wide}})
        assert made.status == 201, made.body
        shown = ["user", *wide]
        project_id = made.json()["id"]
        for answer in (made.json(), ask(core, "GET", f"/api/projects/{project_id}").json(), project_of(core, project_id)):
            assert list(answer["settings"]) == shown
            assert answer["settings"] == {"user": "me", **wide}
        changed = ask(core, "PATCH", f"/api/projects/{project_id}", {"name": "wider", "settings": {"user": "you", **wide}})
        assert changed.status == 200, changed.body
        for answer in (changed.json(), ask(core, "GET", f"/api/projects/{project_id}").json()):
            assert answer["name"] == "wider" and list(answer["settings"]) == shown
            assert answer["settings"] == {"user": "you", **wide}
        with ThreadPoolExecutor(2) as pool:
            listing = pool.submit(ask, core, "GET", "/api/projects")
            deleting = pool.submit(ask, core, "DELETE", f"/api/projects/{project_id}")
            listed, deleted = listing.result(), deleting.result()
        assert deleted.status == 200, deleted.body
        assert listed.status == 200, listed.body
        assert [p["settings"] == {"user": "you", **wide} for p in listed.json()["projects"]] in ([], [True])
        assert ask(core, "GET", "/api/projects").json()["projects"] == []
        [record] = ask(core, "GET", "/api/trash").json()["trash"]
        restored = ask(core, "POST", f"/api/trash/{record['id']}/restore")
        assert restored.status == 201, restored.body
        assert restored.json()["name"] == "wider" and restored.json()["settings"] == {"user": "you", **wide}
    finally:
        core.terminate()
