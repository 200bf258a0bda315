"""Deleting a project through the real core, beside what else touches it: a
second deletion, a discard in flight, the thumbnails its run left queued,
and a row the core did not write."""
import json
import os
import shutil
import sqlite3
import threading
import time

import pytest

from conftest import FIXTURES
from http_host_helpers import Core, Events, ask, png


@pytest.fixture(scope="module")
def core(core_bin, tmp_path_factory):
    install = tmp_path_factory.mktemp("deletion") / "install"
    shutil.copytree(FIXTURES / "plugins" / "local-files", install / "plugins" / "local-files")
    running = Core(core_bin, install)
    try:
        yield running.wait_banner()
    finally:
        running.terminate()


def ran(core, name, source, destination):
    """A project of the local-files plugin, run to its end; answers its id."""
    made = ask(core, "POST", "/api/projects", {"name": name, "sources": [source], "plugin_id": "local-files",
                                                "destination": str(destination)})
    assert made.status == 201, made.body
    project_id = made.json()["id"]
    run = ask(core, "POST", f"/api/projects/{project_id}/run").json()
    deadline = time.monotonic() + 120
    while ask(core, "GET", f"/api/runs/{run['id']}").json()["state"] != "finished":
        assert time.monotonic() < deadline, "the run never ended"
        time.sleep(0.05)
    return project_id


def keys_of(core, project_id):
    keys, offset = [], 0
    while True:
        page = ask(core, "GET", f"/api/projects/{project_id}/items?offset={offset}&limit=200").json()["items"]
        keys += [row["key"] for row in page]
        if len(page) < 200:
            return keys
        offset += len(page)


def in_thread(call):
    """Starts `call` on a thread; answers the thread and where its answer lands."""
    answered = {}
    thread = threading.Thread(target=lambda: answered.update(answer=call()))
    thread.start()
    return thread, answered


def trashed(core, name):
    return [record for record in ask(core, "GET", "/api/trash").json()["trash"] if record["name"] == name]


def events_of(events, project_id):
    """(name, what) of every event about the project, in the order heard."""
    with events.heard:
        lines = list(events.lines)
    out = []
    for name, data in zip(lines, lines[1:]):
        if name.startswith("event: ") and data.startswith("data: "):
            payload = json.loads(data[len("data: "):])
            if payload.get("project_id") == project_id:
                out.append((name[len("event: "):], payload.get("what")))
    return out


def test_two_deletions_of_one_project_make_one_trash_record(core, server, tmp_path):
    destination = tmp_path / "twice"
    project_id = ran(core, "twice", server.url("/list/1500?size=10"), destination)
    path = f"/api/projects/{project_id}?files=true"
    threads = [in_thread(lambda: ask(core, "DELETE", path)) for _ in range(2)]
    for thread, _ in threads:
        thread.join()
    answers = sorted(((answered["answer"].status, answered["answer"].json()) for _, answered in threads),
                     key=lambda answer: answer[0])
    assert answers[0][0] == 200 and answers[0][1]["files_removed"] == 1500, answers
    assert answers[1] == (404, {"detail": f"no project {project_id}"})
    assert len(trashed(core, "twice")) == 1


def test_a_deletion_beside_a_discard_tells_what_each_did(core, server, tmp_path):
    destination = tmp_path / "raced"
    project_id = ran(core, "raced", server.url("/list/3000?size=10"), destination)
    keys = keys_of(core, project_id)
    assert len(keys) == 3000
    events = Events(core)
    try:
        events.wait_for(": open")
        discarding, discarded = in_thread(
            lambda: ask(core, "POST", f"/api/projects/{project_id}/items/discard", {"keys": keys}))
        # The discard has passed its checks once its files start to go.
        while discarding.is_alive() and len(list(destination.iterdir())) == 3000:
            pass
        deleted = ask(core, "DELETE", f"/api/projects/{project_id}?files=true")
        discarding.join()
        events.wait_for("event: project.changed")
        deadline = time.monotonic() + 10
        while ("project.changed", "deleted") not in events_of(events, project_id):
            assert time.monotonic() < deadline, events_of(events, project_id)
            time.sleep(0.05)
        heard = events_of(events, project_id)
    finally:
        events.close()
    assert discarded["answer"].status == 200, discarded["answer"].body
    assert discarded["answer"].json()["files_removed"] == 3000
    # The deletion came second: the discard had taken every file.
    assert deleted.status == 200 and deleted.json()["files_removed"] == 0, deleted.body
    assert [record["files_removed"] for record in trashed(core, "raced")] == [False]
    assert heard.index(("items.gone", None)) < heard.index(("project.changed", "deleted")), heard


def standing(folder):
    """How many entries the folder holds; none once it is gone."""
    try:
        return len(os.listdir(folder))
    except FileNotFoundError:
        return 0


# core.db taken by another program while a project's files go, after the
# deletion's own first look at its lock: the deletion says that core.db
# refused it and how many files went, a discard stands, and either way the
# project's card counts what is left once core.db takes writes again. A
# deletion asked again goes through, its record saying the files went.
@pytest.mark.parametrize("road", ["deletion", "discard"])
def test_core_db_taken_while_files_go_is_told_and_the_card_comes_right(core, server, tmp_path, road):
    name = f"taken-{road}"
    destination = tmp_path / name
    count = 5000
    project_id = ran(core, name, server.url(f"/list/{count}?size=1"), destination)
    assert ask(core, "GET", f"/api/projects/{project_id}").json()["files_count"] == count
    keys = keys_of(core, project_id) if road == "discard" else None
    removing, removed = in_thread(
        lambda: ask(core, "DELETE", f"/api/projects/{project_id}?files=true") if road == "deletion" else
        ask(core, "POST", f"/api/projects/{project_id}/items/discard", {"keys": keys}))
    while removing.is_alive() and standing(destination) == count:
        pass
    held = sqlite3.connect(core.install_dir / "core.db", isolation_level=None, timeout=10)
    try:
        held.execute("BEGIN IMMEDIATE")
        removing.join(timeout=60)
    finally:
        held.execute("ROLLBACK")
        held.close()
    answer = removed["answer"]
    assert standing(destination) == 0
    if road == "deletion":
        detail = answer.json()["detail"]
        assert answer.status == 503 and f"project {project_id} is not deleted" in detail, answer.body
        assert "core.db cannot be written" in detail and f"{count} of its files were removed" in detail, detail
        assert trashed(core, name) == []
    else:
        assert answer.status == 200 and answer.json()["files_removed"] == count, answer.body
    deadline = time.monotonic() + 20
    while ask(core, "GET", f"/api/projects/{project_id}").json()["files_count"] != 0:
        assert time.monotonic() < deadline, "the card still counts the removed files"
        time.sleep(0.05)
    if road == "deletion":
        again = ask(core, "DELETE", f"/api/projects/{project_id}?files=true")
        assert again.status == 200 and again.json()["files_removed"] == 0, again.body
        assert [record["files_removed"] for record in trashed(core, name)] == [True]
        assert ask(core, "GET", f"/api/projects/{project_id}").status == 404


@pytest.mark.parametrize("route, body", [
    ("cover", lambda key: {"key": key}),
    ("items/rename", lambda key: {"key": key, "name": "renamed.png"}),
], ids=["cover", "rename"])
def test_what_comes_during_a_deletion_waits_and_finds_no_project(core, server, tmp_path, route, body):
    source = tmp_path / "source"
    source.mkdir()
    (source / "cover.png").write_bytes(png(64, 48))
    links = [f'<a href="/tree{source}/cover.png">cover.png</a>']
    for i in range(3000):
        (source / f"f-{i:04}.txt").write_text("x")
        links.append(f'<a href="/tree{source}/f-{i:04}.txt">f-{i:04}.txt</a>')
    (source / "index.html").write_text("<html><body>" + "\n".join(links) + "</body></html>")
    destination = tmp_path / "covered"
    project_id = ran(core, "covered", server.url(f"/tree{source}/index.html"), destination)
    rows = ask(core, "GET", f"/api/projects/{project_id}/items?limit=5000").json()["items"]
    picture = next(row["key"] for row in rows if "cover.png" in json.dumps(row))
    deleting, deleted = in_thread(lambda: ask(core, "DELETE", f"/api/projects/{project_id}?files=true"))
    # The deletion has passed its checks once its files start to go.
    while deleting.is_alive() and len(list(destination.iterdir())) == 3001:
        pass
    chosen = ask(core, "POST", f"/api/projects/{project_id}/{route}", body(picture))
    deleting.join()
    assert deleted["answer"].status == 200, deleted["answer"].body
    assert (chosen.status, chosen.json()) == (404, {"detail": f"no project {project_id}"})
    assert not (core.install_dir / "projects" / project_id).exists()
    # Nothing outlives the project in its destination under a new name.
    assert not (destination / "renamed.png").exists()


def test_nothing_makes_a_deleted_projects_folder_again(core, server, tmp_path):
    pictures = tmp_path / "pictures"
    pictures.mkdir()
    picture = png(64, 48)
    links = []
    for i in range(300):
        (pictures / f"p-{i:03}.png").write_bytes(picture)
        links.append(f'<a href="/tree{pictures}/p-{i:03}.png">p-{i:03}.png</a>')
    (pictures / "index.html").write_text("<html><body>" + "\n".join(links) + "</body></html>")
    project_id = ran(core, "pictures", server.url(f"/tree{pictures}/index.html"), tmp_path / "got")
    folder = core.install_dir / "projects" / project_id
    events = Events(core)
    try:
        events.wait_for(": open")
        assert ask(core, "DELETE", f"/api/projects/{project_id}").status == 200
        events.wait_for("event: project.changed")
        # Long enough for the thumbnails the run left queued to be made.
        time.sleep(3)
        heard = events_of(events, project_id)
    finally:
        events.close()
    assert not folder.exists(), sorted(path.name for path in folder.iterdir())
    assert heard[-1] == ("project.changed", "deleted"), heard
    # Nor does the card keep trying its cover there.
    assert f"could not store a cover in {folder}" not in (core.install_dir / "logs" / "core.log").read_text()


def test_a_row_the_core_did_not_write_takes_no_list_down(core_bin, tmp_path):
    install = tmp_path / "install"
    first = Core(core_bin, install).wait_banner()
    made = ask(first, "POST", "/api/projects", {"name": "mine", "sources": ["http://127.0.0.1/a"]}).json()
    first.terminate()
    # A hand-edited core.db: an id of another form, naming a plugin long gone.
    odd = "Legacy.1"
    with sqlite3.connect(install / "core.db") as db:
        db.execute("INSERT INTO project (id, name, destination, plugin_id, created_at, seen) "
                   "SELECT ?, 'odd', destination, 'gone-plugin', created_at, 1 FROM project WHERE id = ?",
                   (odd, made["id"]))
    stranger = install / "projects" / odd
    stranger.mkdir(parents=True)
    (stranger / "keep.txt").write_text("not the core's")
    second = Core(core_bin, install).wait_banner()
    try:
        listed = ask(second, "GET", "/api/projects")
        assert listed.status == 200, listed.body
        shapes = {project["id"]: project for project in listed.json()["projects"]}
        assert set(shapes) == {made["id"], odd}
        assert shapes[odd]["plugin_state_dir"] is None and shapes[odd]["has_cover"] is False
        read = ask(second, "GET", f"/api/projects/{odd}")
        assert read.status == 200 and read.json()["id"] == odd and read.json()["downloaded_files"] == 0, read.body
        refused = ask(second, "POST", f"/api/projects/{odd}/run")
        assert (refused.status, refused.json()) == (409, {"detail": f"project {odd} cannot run: its id cannot name a folder"})
        renamed = ask(second, "PATCH", f"/api/projects/{odd}", {"name": "renamed"})
        assert renamed.status == 200 and renamed.json()["name"] == "renamed", renamed.body
        gone = ask(second, "DELETE", f"/api/projects/{odd}?files=true")
        assert gone.status == 200, gone.body
        assert ask(second, "GET", f"/api/projects/{odd}").status == 404
        assert [p["id"] for p in ask(second, "GET", "/api/projects").json()["projects"]] == [made["id"]]
    finally:
        second.terminate()
    # A folder its id would name is no folder the core made: never touched.
    assert (stranger / "keep.txt").read_text() == "not the core's"


def names_and_bytes(folder):
    return {path.name: path.read_bytes() for path in folder.iterdir()}


@pytest.mark.parametrize("road", ["deletion", "discard"])
def test_removing_a_projects_files_takes_none_another_project_holds(core, server, tmp_path, road):
    # Two projects filling one folder under the same names, the second's files
    # of another size: whatever the second's rows say, the first's stay.
    shared = tmp_path / "shared"
    first = ran(core, f"first-{road}", server.url("/list/20?size=4096"), shared)
    held = names_and_bytes(shared)
    assert len(held) == 20
    second = ran(core, f"second-{road}", server.url("/list/20?size=9000"), shared)
    if road == "deletion":
        answer = ask(core, "DELETE", f"/api/projects/{second}?files=true")
    else:
        answer = ask(core, "POST", f"/api/projects/{second}/items/discard", {"keys": keys_of(core, second)})
    assert answer.status == 200, answer.body
    # The second's own files (if it had any) went; the first's are as they were.
    assert names_and_bytes(shared) == held
    rows = ask(core, "GET", f"/api/projects/{first}/items?limit=50").json()["items"]
    assert len(rows) == 20 and not any(row["missing"] for row in rows), rows
    key = next(row["key"] for row in rows if row["path"] == "file-007.bin")
    assert ask(core, "GET", f"/api/projects/{first}/file?key={key}").body == held["file-007.bin"]


def test_the_cores_own_folders_are_no_destination(core, tmp_path):
    install = core.install_dir.resolve()
    other = ask(core, "POST", "/api/projects", {"name": "other", "sources": ["http://127.0.0.1:9/x"],
                                                 "destination": str(tmp_path / "other")}).json()["id"]
    refused = {"detail": f"a destination cannot be the core's own folder or lie inside it: {install}"}
    for destination in (install, install / "projects", install / "projects" / other, install / "plugins",
                        install / "plugins" / "local-files", install / "logs", install / "not-there" / "deeper",
                        install / "projects" / ".." / "logs"):
        answer = ask(core, "POST", "/api/projects", {"name": "own", "sources": ["http://127.0.0.1:9/x"],
                                                      "destination": str(destination)})
        assert (answer.status, answer.json()) == (400, refused), destination
    assert "own" not in [project["name"] for project in ask(core, "GET", "/api/projects").json()["projects"]]
    # A folder beside it is no folder of the core's.
    beside = ask(core, "POST", "/api/projects", {"name": "beside", "sources": ["http://127.0.0.1:9/x"],
                                                  "destination": str(install) + "-downloads"})
    assert beside.status == 201, beside.body


def test_a_stored_destination_in_the_cores_own_folder_never_runs(core, server, tmp_path):
    made = ask(core, "POST", "/api/projects", {"name": "moved in", "sources": [server.url("/list/2")],
                                                "plugin_id": "local-files", "destination": str(tmp_path / "out")})
    project_id = made.json()["id"]
    # Stored before such a destination was refused, or written by hand.
    logs = core.install_dir.resolve() / "logs"
    with sqlite3.connect(core.install_dir / "core.db", timeout=30) as db:
        db.execute("UPDATE project SET destination = ? WHERE id = ?", (str(logs), project_id))
    before = sorted(path.name for path in logs.iterdir())
    refused = ask(core, "POST", f"/api/projects/{project_id}/run")
    assert (refused.status, refused.json()) == (409, {
        "detail": f"project 'moved in' cannot run: its destination is the core's own folder or lies inside it: "
                  f"{core.install_dir.resolve()}"})
    assert sorted(path.name for path in logs.iterdir()) == before


@pytest.mark.parametrize("road", ["deletion", "discard"])
def test_a_destination_holding_the_core_removes_nothing_of_it(core, server, tmp_path, road):
    install = core.install_dir.resolve()
    # What the other road's project left there is still its trash record's:
    # the person clears it away, so that this road's files take their names.
    for left in install.parent.glob("file-*.bin"):
        left.unlink()
    # The folder holding the installation, as a home folder would.
    project_id = ran(core, f"home-{road}", server.url("/list/3?size=100"), install.parent)
    rows = {row["path"]: row["key"] for row in ask(core, "GET", f"/api/projects/{project_id}/items").json()["items"]}
    kept = {"access-token": (install / "access-token").read_bytes()}
    # Rows naming the core's own files, as a site's links named so would.
    with sqlite3.connect(install / "projects" / project_id / "project.db") as db:
        db.execute("UPDATE item SET path = ?, size = ? WHERE key = ?",
                   (f"{install.name}/access-token", len(kept["access-token"]), rows["file-001.bin"]))
        db.execute("UPDATE item SET path = ?, size = NULL WHERE key = ?", (f"{install.name}/core.db",
                                                                          rows["file-002.bin"]))
    if road == "deletion":
        answer = ask(core, "DELETE", f"/api/projects/{project_id}?files=true")
        assert answer.json() == {"files_removed": 1, "files_kept": 2, "folder_removed": False}, answer.body
    else:
        answer = ask(core, "POST", f"/api/projects/{project_id}/items/discard", {"keys": list(rows.values())})
        assert answer.json() == {"discarded": 3, "files_removed": 1, "files_kept": 2}, answer.body
    assert not (install.parent / "file-003.bin").exists()
    assert (install / "access-token").read_bytes() == kept["access-token"]
    assert (install / "core.db").is_file()
    assert ask(core, "GET", "/api/projects").status == 200
