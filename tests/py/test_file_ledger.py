"""The core's one record of whose file stands at a name, through the real
serving core and the local-files plugin: projects sharing one folder never
take, write over or remove each other's files, a folder at a file's name is
passed by, and a removal takes only the files the project's own entries
name, each while it is still the very file it recorded."""
import json
import os
import signal
import sqlite3
import subprocess
import time
import urllib.parse

import pytest

from pump_helpers import pattern
from conftest import SANITIZED
from run_helpers import ended
from test_file_owners import (install, items_of, leave_run, project, run_to_end, server, started,  # noqa: F401
                              wait_for_bytes, wait_unlocked)
from http_host_helpers import Core, ask, children_of, killed_at_stop
from test_project_changes import in_thread, quietly


def twins(core, server, tmp_path, second_query, on_existing):
    """Project "twin" twice over one folder: the first's five files of
    4,096 B, then the second's other files under the same names."""
    names = [f"f-{i}.bin" for i in range(5)]
    first_links = [(server.url(f"/bytes/4096?seed={i}&n=a-{on_existing}-{i}"), name) for i, name in enumerate(names)]
    first = project(core, server, tmp_path, "twin", first_links, "first")
    assert run_to_end(core, first)["result"] == "completed"
    second_links = [(server.url(f"/bytes/4096?seed={50 + i}{second_query}&n=b-{on_existing}-{i}"), name)
                    for i, name in enumerate(names)]
    second = project(core, server, tmp_path, "twin", second_links, "second", settings={"on_existing": on_existing})
    assert run_to_end(core, second)["result"] == "completed"
    return names, first, second


# The second project's files carry the first one's names and fit what the
# server declares for them (the same length, or none at all): still they are
# the first project's files, so each of the second's is fetched beside, and
# told to refresh it writes over none of them. Deleting the second project
# with its files then leaves every file of the first.
@pytest.mark.parametrize("second_query, on_existing", [
    ("", "recognise"), ("&nolength=1", "recognise"), ("", "refresh"), ("&nolength=1", "refresh")])
def test_a_file_another_record_names_is_never_taken_written_over_or_removed(core_bin, server, tmp_path, monkeypatch,
                                                                            second_query, on_existing):
    downloads = tmp_path / "Downloads"
    downloads.mkdir()
    monkeypatch.setenv("KS_DOWNLOADS_DIR", str(downloads))
    core = started(core_bin, install(tmp_path, "install"))
    try:
        names, first, second = twins(core, server, tmp_path, second_query, on_existing)
        folder = downloads / "twin"
        theirs = {row["path"]: row for row in items_of(core, first)}
        mine = items_of(core, second)
        assert sorted(theirs) == names and all(row["state"] == "done" for row in theirs.values())
        assert len(mine) == 5 and all(row["state"] == "done" and row["path"] not in names for row in mine), mine
        for row in mine:
            seed = int(row["key"].split("seed=")[1].split("&")[0])
            assert (folder / row["path"]).read_bytes() == pattern(0, 4096, seed)
        for i, name in enumerate(names):
            assert (folder / name).read_bytes() == pattern(0, 4096, i)
        gone = ask(core, "DELETE", f"/api/projects/{second}?files=true")
        assert gone.status == 200, gone.body
        assert (gone.json()["files_removed"], gone.json()["files_kept"]) == (5, 0), gone.body
        assert sorted(path.name for path in folder.iterdir()) == names
        for i, name in enumerate(names):
            assert (folder / name).read_bytes() == pattern(0, 4096, i)
    finally:
        core.terminate()


# A folder stands at the name a file wants: whatever the setting, it is no
# file of the item's, and the file lands beside it, whole or through a
# partial file, at the first run.
@pytest.mark.parametrize("on_existing", ["recognise", "refresh"])
@pytest.mark.parametrize("body", ["/bytes/500?seed=3", "/bytes/20000?seed=3&piece=2000&delay=0.01"])
def test_a_folder_at_a_files_name_is_passed_by(core_bin, server, tmp_path, on_existing, body):
    destination = tmp_path / "dest"
    (destination / "old.bin").mkdir(parents=True)
    (destination / "old.bin" / "inside.txt").write_text("mine")
    core = started(core_bin, install(tmp_path, "install"))
    try:
        link = server.url(f"{body}&n=folder-{on_existing}-{len(body)}")
        made = project(core, server, tmp_path, "folder", [(link, "old.bin")], destination=str(destination),
                       settings={"on_existing": on_existing})
        assert run_to_end(core, made)["result"] == "completed"
        (row,) = items_of(core, made)
        assert row["state"] == "done" and row["path"] != "old.bin", row
        size = int(body.split("/bytes/")[1].split("?")[0])
        assert (destination / row["path"]).read_bytes() == pattern(0, size, 3)
        assert (destination / "old.bin" / "inside.txt").read_text() == "mine"
        assert not list(destination.glob("*.part"))
    finally:
        core.terminate()


# A new project's first run meets, at the names its files want, what the
# person and another project put there: the person's file of the file's size
# is recognised, and nothing else is taken, changed or removed (the person's
# file of another size, a folder, another project's file). Deleting the project with its files then
# removes its own files, each counted, and nothing else.
def test_what_stands_at_a_new_projects_names_is_left_as_it_stands(core_bin, server, tmp_path):
    destination = tmp_path / "shared"
    destination.mkdir()
    core = started(core_bin, install(tmp_path, "install"))
    try:
        other = project(core, server, tmp_path, "other", [(server.url("/bytes/700?seed=9&together=1&n=st-o"),
                                                           "theirs.bin")], destination=str(destination))
        assert run_to_end(core, other)["result"] == "completed"
        (destination / "person.bin").write_bytes(b"p" * 300)
        (destination / "same.bin").write_bytes(b"s" * 700)
        (destination / "folder.bin").mkdir()
        (destination / "folder.bin" / "inside.txt").write_text("mine")
        names = ["person.bin", "folder.bin", "theirs.bin", "same.bin", "free.bin"]
        made = project(core, server, tmp_path, "new", [(server.url(f"/bytes/700?seed={i}&together=1&n=st-{i}"), name)
                                                        for i, name in enumerate(names)],
                       destination=str(destination))
        assert run_to_end(core, made)["result"] == "completed"
        rows = {row["key"]: row for row in items_of(core, made)}
        landed = {}
        for i, name in enumerate(names):
            (row,) = [row for key, row in rows.items() if key.endswith(f"n=st-{i}")]
            assert row["state"] == "done", row
            landed[name] = row["path"]
            if name != "same.bin":
                assert (destination / row["path"]).read_bytes() == pattern(0, 700, i)
        assert landed["free.bin"] == "free.bin" and landed["same.bin"] == "same.bin", landed
        assert (destination / "same.bin").read_bytes() == b"s" * 700
        assert all(landed[name] != name for name in names[:-2]), landed

        def standing():
            assert (destination / "person.bin").read_bytes() == b"p" * 300
            assert (destination / "folder.bin" / "inside.txt").read_text() == "mine"
            assert (destination / "theirs.bin").read_bytes() == pattern(0, 700, 9)

        standing()
        gone = ask(core, "DELETE", f"/api/projects/{made}?files=true")
        assert gone.status == 200, gone.body
        assert (gone.json()["files_removed"], gone.json()["files_kept"]) == (len(names), 0), gone.body
        standing()
        assert sorted(path.name for path in destination.iterdir()) == sorted(set(names) - {"same.bin", "free.bin"})
        (row,) = items_of(core, other)
        assert row["state"] == "done" and row["path"] == "theirs.bin", row
    finally:
        core.terminate()


# Two projects share a folder; the second one's links carry the first one's
# names and sizes. The person edits two of the first one's files (one grows
# a line, one is cut short). Deleting the second project with its files
# removes its own files and no file of the first, edited or not, and the
# first still lists each of them as done.
def test_a_removal_keeps_every_file_another_record_names_whatever_its_size(core_bin, server, tmp_path):
    destination = tmp_path / "gallery"
    destination.mkdir()
    core = started(core_bin, install(tmp_path, "install"))
    try:
        names = [f"p-{i}.jpg" for i in range(6)]
        a = project(core, server, tmp_path, "gallery-a", [(server.url(f"/bytes/5000?seed={i}&n=ga-{i}"), name)
                                                          for i, name in enumerate(names)],
                    destination=str(destination))
        assert run_to_end(core, a)["result"] == "completed"
        b = project(core, server, tmp_path, "gallery-b", [(server.url(f"/bytes/5000?seed={i}&n=gb-{i}"), name)
                                                          for i, name in enumerate(names)],
                    destination=str(destination))
        assert run_to_end(core, b)["result"] == "completed"
        with open(destination / names[0], "ab") as grown:
            grown.write(b"a line more\n")
        with open(destination / names[1], "r+b") as cut:
            cut.truncate(3000)
        gone = ask(core, "DELETE", f"/api/projects/{b}?files=true")
        assert gone.status == 200, gone.body
        assert gone.json()["files_kept"] == 0, gone.body
        assert sorted(path.name for path in destination.iterdir()) == names
        rows = {row["path"]: row for row in items_of(core, a)}
        assert sorted(rows) == names and all(row["state"] == "done" for row in rows.values())
        for i, name in enumerate(names[2:], start=2):
            assert (destination / name).read_bytes() == pattern(0, 5000, i)
        assert (destination / names[1]).stat().st_size == 3000
    finally:
        core.terminate()


# A removal takes only partial files the project really made: a browser's
# partial file at the name its failed link would have used, and another
# project's finished file whose name ends like a partial file, both stay
# and count for nothing; the project's own partial files, under the plain
# name and under a variant, go and are counted.
def test_a_removal_takes_only_the_partial_files_the_project_made(core_bin, server, tmp_path):
    destination = tmp_path / "shared"
    destination.mkdir()
    (destination / "report.pdf.part").write_bytes(b"the browser's")
    core = started(core_bin, install(tmp_path, "install"))
    try:
        other = project(core, server, tmp_path, "other", [(server.url("/bytes/700?seed=9&n=zpart"), "z.bin.part")],
                        destination=str(destination))
        assert run_to_end(core, other)["result"] == "completed"
        (z,) = items_of(core, other)
        slow = [(server.url(f"/bytes/400000?seed={i}&piece=1000&delay=0.05&etag=%22s{i}%22&n=slow-{i}"), "same.bin")
                for i in range(2)]
        links = [(server.url("/status/404?n=report"), "report.pdf"), (server.url("/bytes/10?n=zz"), "z.bin")] + slow
        mine = project(core, server, tmp_path, "mine", links, destination=str(destination))
        run_id = ask(core, "POST", f"/api/projects/{mine}/run").json()["id"]
        wait_for_bytes(destination / "same.bin.part", at_least=5000)
        parts = lambda: sorted(p.name for p in destination.glob("same*.part"))  # noqa: E731
        for _ in range(600):
            if len(parts()) == 2:
                break
            wait_for_bytes(destination / "same.bin.part", at_least=1)
        assert len(parts()) == 2, parts()
        assert ask(core, "POST", f"/api/runs/{run_id}/stop").status == 200
        assert ended(core, run_id)["state"] == "finished"
        for name in parts():
            wait_unlocked(destination / name)
        gone = ask(core, "DELETE", f"/api/projects/{mine}?files=true")
        assert gone.status == 200, gone.body
        landed_z = [row["path"] for row in items_of(core, other)]
        assert (gone.json()["files_removed"], gone.json()["files_kept"]) == (3, 0), gone.body
        assert (destination / "report.pdf.part").read_bytes() == b"the browser's"
        assert (destination / z["path"]).read_bytes() == pattern(0, 700, 9)
        assert not list(destination.glob("same*"))
        assert landed_z == [z["path"]]
    finally:
        core.terminate()


# A stopped run's partial file, since removed, and another file put at its
# name (another core's partial file in a shared downloads folder): the
# project's entry names nothing there any more, so a deletion with files, or
# a discard of the item, leaves that file and counts it for nothing.
@pytest.mark.parametrize("road", ["deletion", "discard"])
def test_another_file_at_a_partial_files_name_is_neither_removed_nor_counted(core_bin, server, tmp_path, road):
    destination = tmp_path / "shared"
    destination.mkdir()
    folder = install(tmp_path, "install")
    core = started(core_bin, folder)
    try:
        link = server.url(f"/bytes/400000?seed=4&piece=1000&delay=0.02&etag=%22w%22&n=elsewhere-{road}")
        made = project(core, server, tmp_path, "elsewhere", [(link, "w.bin")], destination=str(destination))
        part = destination / "w.bin.part"
        stopped_with_a_partial(core, made, part)
        part.unlink()
        part.write_bytes(b"another core's")
        if road == "deletion":
            gone = ask(core, "DELETE", f"/api/projects/{made}?files=true")
        else:
            with sqlite3.connect(folder / "projects" / made / "project.db") as db:
                (key,), = db.execute("SELECT key FROM item")
            gone = ask(core, "POST", f"/api/projects/{made}/items/discard", {"keys": [key]})
        assert gone.status == 200, gone.body
        assert (gone.json()["files_removed"], gone.json()["files_kept"]) == (0, 0), gone.body
        assert part.read_bytes() == b"another core's"
    finally:
        core.terminate()


# On a file system that keeps no birth times, the owner name a run gives
# its files is what proves them the project's: a deletion with files, or a
# discard of the items, removes the file written whole, the one recognised
# as an item's and the stopped run's partial file, and counts them. The
# person's file put at another partial file's name is left; under that
# file's freed inode number nothing but the name it lacks tells it from the
# project's, and it is counted as kept.
@pytest.mark.parametrize("road", ["deletion", "discard"])
def test_without_birth_times_a_removal_knows_the_projects_files_by_their_owner_name(core_bin, server, tmp_path,
                                                                                   monkeypatch, road):
    cores_preload(monkeypatch, os.environ["KS_NO_BIRTH_TIME"])
    destination = tmp_path / "shared"
    destination.mkdir()
    folder = install(tmp_path, "install")
    core = started(core_bin, folder)
    try:
        slow = "piece=1000&delay=0.02&etag=%22u%22"
        links = [(server.url(f"/bytes/700?seed=3&together=1&n=unborn-{road}"), "d.bin"),
                 (server.url(f"/bytes/400000?seed=4&{slow}&n=unborn-w-{road}"), "w.bin"),
                 (server.url(f"/bytes/400000?seed=5&{slow}&n=unborn-x-{road}"), "x.bin"),
                 (server.url(f"/bytes/700?seed=6&n=unborn-r-{road}"), "r.bin")]
        (destination / "r.bin").write_bytes(pattern(0, 700, 6))
        made = project(core, server, tmp_path, "unborn", links, destination=str(destination))
        run_id = ask(core, "POST", f"/api/projects/{made}/run").json()["id"]
        for name in ("w.bin.part", "x.bin.part"):
            wait_for_bytes(destination / name, at_least=5000)
        assert ask(core, "POST", f"/api/runs/{run_id}/stop").status == 200
        assert ended(core, run_id)["state"] == "finished"
        for name in ("w.bin.part", "x.bin.part"):
            wait_unlocked(destination / name)
        assert (destination / "d.bin").exists()
        number = (destination / "x.bin.part").stat().st_ino
        theirs = person_takes_the_name(destination / "x.bin.part", 6000, 9)
        reused = (destination / "x.bin.part").stat().st_ino == number
        if road == "deletion":
            gone = ask(core, "DELETE", f"/api/projects/{made}?files=true")
        else:
            with sqlite3.connect(folder / "projects" / made / "project.db") as db:
                keys = [key for (key,) in db.execute("SELECT key FROM item")]
            gone = ask(core, "POST", f"/api/projects/{made}/items/discard", {"keys": keys})
        assert gone.status == 200, gone.body
        assert (gone.json()["files_removed"], gone.json()["files_kept"]) == (3, int(reused)), gone.body
        assert sorted(p.name for p in destination.iterdir()) == ["x.bin.part"]
        assert (destination / "x.bin.part").read_bytes() == theirs
    finally:
        core.terminate()


def cores_preload(monkeypatch, shim):
    """The cores this test starts, and their workers, load `shim` too."""
    import http_host_helpers
    preload = ":".join(part for part in (os.environ.get("LD_PRELOAD", ""), shim) if part)
    plain = http_host_helpers.without_sanitizer
    monkeypatch.setattr(http_host_helpers, "without_sanitizer",
                        lambda *args, **kwargs: {**plain(*args, **kwargs), "LD_PRELOAD": preload})


# On a file system that keeps no extended attributes, the core and its
# worker are killed four times in the first moments of a run, before any
# resume file was written: each next run takes back the partial file the
# last one left (the core entered it before its name showed it), and the
# fifth ends the file whole at its own name, with nothing left beside.
def test_without_extended_attributes_kills_cost_no_names(core_bin, server, tmp_path, monkeypatch):
    cores_preload(monkeypatch, os.environ["KS_NO_XATTR"])
    destination = tmp_path / "dest"
    destination.mkdir()
    folder = install(tmp_path, "install")
    core = started(core_bin, folder)
    try:
        link = server.url("/bytes/200000?seed=4&piece=1000&delay=0.01&etag=%22x%22&n=no-attributes")
        made = project(core, server, tmp_path, "bare", [(link, "same.bin")], destination=str(destination))
        page = tmp_path / "bare.html"
        for kill in range(4):
            # The page changes at every run, so that the plugin lists its link
            # again though no row of it was written before the kill.
            page.write_text(page.read_text() + f"<!-- {kill} -->\n")
            asked = len([r for r in server.requests() if r["path"].endswith("n=no-attributes")])
            assert ask(core, "POST", f"/api/projects/{made}/run").status == 200
            deadline = time.monotonic() + 60
            while len([r for r in server.requests() if r["path"].endswith("n=no-attributes")]) == asked:
                assert time.monotonic() < deadline, "the run never asked for its file"
                time.sleep(0.01)
            time.sleep(0.2)
            core.process.send_signal(signal.SIGKILL)
            core.stop_output(wait=True)
            (folder / "core-listen").unlink(missing_ok=True)
            for part in destination.glob("*.part"):
                wait_unlocked(part)
            core = started(core_bin, folder)
        page.write_text(page.read_text() + "<!-- last -->\n")
        last = run_to_end(core, made)
        assert last["result"] == "completed", last
        rows = ask(core, "GET", f"/api/projects/{made}/items?limit=10").json()["items"]
        (row,) = rows
        assert (row["state"], row["path"]) == ("done", "same.bin"), (row, sorted(p.name for p in destination.iterdir()))
        assert sorted(path.name for path in destination.iterdir()) == ["same.bin"]
        assert (destination / "same.bin").read_bytes() == pattern(0, 200000, 4)
    finally:
        core.terminate()


def person_takes_the_name(part, size, seed):
    """The partial file at `part` removed and a file of the person's made at
    its name, longer than it was and under the inode number it had: ext4
    gives a freed number to a later new file in its folder, and files are
    made there until one has it. Answers the person's bytes."""
    theirs = pattern(0, size, seed)
    number = part.stat().st_ino
    part.unlink()
    made = []
    try:
        for i in range(20000):
            made.append(part.parent / f".person-{i}")
            made[-1].write_bytes(b"")
            if made[-1].stat().st_ino == number:
                made.pop().rename(part)
                break
        else:
            part.write_bytes(b"")
    finally:
        for path in made:
            path.unlink()
    part.write_bytes(theirs)
    return theirs


# A project's partial file, left by a stopped run or by a kill of its core,
# is removed by the person, who at once makes a file of their own at its
# name, longer than the partial was (and, on ext4, under its freed inode
# number): it is not the file the item left, so the item's next run writes
# nothing into it, starts over beside it and lands its own bytes whole.
@pytest.mark.parametrize("left_by", ["a stop", "a kill"])
def test_a_resume_continues_only_the_very_file_the_item_left(core_bin, server, tmp_path, left_by):
    destination = tmp_path / "dest"
    destination.mkdir()
    folder = install(tmp_path, "install")
    core = started(core_bin, folder)
    try:
        link = server.url(f"/bytes/300000?seed=6&piece=1000&delay=0.01&etag=%22r%22&n=reborn-{left_by[2:]}")
        made = project(core, server, tmp_path, "reborn", [(link, "same.bin")], destination=str(destination))
        run_id = ask(core, "POST", f"/api/projects/{made}/run").json()["id"]
        part = destination / "same.bin.part"
        wait_for_bytes(part, at_least=150000)
        leave_run(core, run_id, left_by, folder)
        wait_unlocked(part)
        theirs = person_takes_the_name(part, part.stat().st_size + 50000, 99)
        if left_by == "a kill":
            core = started(core_bin, folder)
        assert run_to_end(core, made)["result"] == "completed"
        (row,) = items_of(core, made)
        assert row["state"] == "done", row
        assert (destination / row["path"]).read_bytes() == pattern(0, 300000, 6)
        assert part.read_bytes() == theirs
        assert sorted(p.name for p in destination.iterdir()) == sorted([row["path"], "same.bin.part"])
    finally:
        core.terminate()


def restored(core, name):
    """The one trash record of `name` restored; answers the new project's id."""
    (record,) = [r for r in ask(core, "GET", "/api/trash").json()["trash"] if r["name"] == name]
    answer = ask(core, "POST", f"/api/trash/{record['id']}/restore")
    assert answer.status in (200, 201), answer.body
    return answer.json()["id"]


# A project's file landed under its own variant name, the plain name being
# held when it ran: by another program's partial file that still stands,
# or by a file of the person's removed since. The project goes through the
# trash and back four times: each restored project, which has no rows, takes
# back the file it landed instead of fetching it again under a longer name,
# and one copy of it stands after every trip.
@pytest.mark.parametrize("held_by", ["a partial file", "a file removed since"])
def test_a_restored_project_takes_back_its_own_file_after_any_number_of_trips(core_bin, server, tmp_path, held_by):
    destination = tmp_path / "dest"
    destination.mkdir()
    held = destination / ("x.bin.part" if held_by == "a partial file" else "x.bin")
    held.write_bytes(b"not the project's")
    core = started(core_bin, install(tmp_path, "install"))
    try:
        made = project(core, server, tmp_path, "trips", [(server.url(f"/bytes/6000?seed=5&n=trips-{held.name}"), "x.bin")],
                       destination=str(destination))
        assert run_to_end(core, made)["result"] == "completed"
        (row,) = items_of(core, made)
        landed = row["path"]
        assert landed != "x.bin", row
        if held_by == "a file removed since":
            held.unlink()
        first = (destination / landed).stat().st_ino
        for trip in range(4):
            assert ask(core, "DELETE", f"/api/projects/{made}").status == 200
            made = restored(core, "trips")
            assert run_to_end(core, made)["result"] == "completed", trip
            (row,) = items_of(core, made)
            assert (row["state"], row["path"]) == ("done", landed), (trip, row)
            ours = sorted(p.name for p in destination.iterdir() if p.read_bytes() == pattern(0, 6000, 5))
            assert ours == [landed], (trip, sorted(p.name for p in destination.iterdir()))
            # Taken back as it stands, never written again.
            assert (destination / landed).stat().st_ino == first
    finally:
        core.terminate()


# A trash record forgotten while a project is deleted into the trash: the
# files the deleted project landed stay its record's, however long the
# trash takes to read meanwhile (many records of long names here), so the
# project restored takes back its file under the variant name it landed
# as, never fetching a second copy.
def test_a_record_forgotten_beside_a_deletion_leaves_the_deleted_projects_files_its_own(core_bin, server, tmp_path):
    destination = tmp_path / "dest"
    destination.mkdir()
    (destination / "x.bin.part").write_bytes(b"not the project's")
    folder = install(tmp_path, "install")
    Core(core_bin, folder).wait_banner().terminate()
    records = 900
    with sqlite3.connect(folder / "core.db") as db:
        db.executemany(
            "INSERT INTO deleted_project (id, name, destination, plugin_id, sources, tags, settings, section_settings, "
            "files_removed, deleted_at) VALUES (?, ?, '/nowhere', 'local-files', '[]', '[]', '{}', '{}', 0, "
            "'2020-01-01T00:00:00+00:00')",
            [(f"{n:016x}", f"old-{n}-" + "n" * 20_000) for n in range(records)])
    core = started(core_bin, folder)
    try:
        assert ask(core, "PATCH", "/api/settings/core", {"values": {"trash_limit": 1000}}).status == 200
        made = project(core, server, tmp_path, "beside", [(server.url("/bytes/6000?seed=6&n=beside"), "x.bin")],
                       destination=str(destination))
        assert run_to_end(core, made)["result"] == "completed"
        (row,) = items_of(core, made)
        landed = row["path"]
        assert landed != "x.bin", row
        first = (destination / landed).stat().st_ino
        for trip, delay in enumerate([0.0, 0.01, 0.03]):
            answers = {}
            forgetting = in_thread(lambda: answers.update(forgot=ask(core, "DELETE", f"/api/trash/{trip:016x}").status))
            time.sleep(delay)
            answers["deleted"] = ask(core, "DELETE", f"/api/projects/{made}").status
            forgetting.join(60)
            assert answers == {"forgot": 204, "deleted": 200}, answers
            made = restored(core, "beside")
            assert run_to_end(core, made)["result"] == "completed", trip
            (row,) = items_of(core, made)
            assert (row["state"], row["path"]) == ("done", landed), (trip, row)
            ours = sorted(p.name for p in destination.iterdir() if p.read_bytes() == pattern(0, 6000, 6))
            assert ours == [landed], (trip, sorted(p.name for p in destination.iterdir()))
            assert (destination / landed).stat().st_ino == first
    finally:
        core.terminate()


# A kill of the core right after a deletion or a restore committed, before
# the ledger of files heard of it: the next start settles the ledger by what
# core.db says, so the restored project still takes its file back as it
# stands and nothing of it is lost or doubled. A deletion that removed the
# files leaves no entry of them to its record.
@pytest.mark.parametrize("step", ["deletion", "deletion with files", "restore"])
def test_a_kill_between_a_deletion_or_restore_and_the_ledger_keeps_the_files_the_projects(core_bin, server, tmp_path,
                                                                                          step):
    point = "restore:committed" if step == "restore" else "deletion:committed"
    destination = tmp_path / "dest"
    destination.mkdir()
    folder = install(tmp_path, "install")
    core = Core(core_bin, folder, env={"KS_TEST_STOP_AT": point}).wait_banner()
    try:
        link = server.url(f"/bytes/7000?seed=8&n=settled-{point}")
        made = project(core, server, tmp_path, "settled", [(link, "y.bin")], destination=str(destination))
        assert run_to_end(core, made)["result"] == "completed"
        first = (destination / "y.bin").stat().st_ino
        if step == "deletion with files":
            step = in_thread(quietly(lambda: ask(core, "DELETE", f"/api/projects/{made}?files=true")))
            killed_at_stop(core)
            step.join(20)
            assert list(destination.iterdir()) == []
            with sqlite3.connect(folder / "files.db") as db:
                assert db.execute("SELECT path, project FROM file").fetchall() == []
            return
        if point == "deletion:committed":
            step = in_thread(quietly(lambda: ask(core, "DELETE", f"/api/projects/{made}")))
        else:
            assert ask(core, "DELETE", f"/api/projects/{made}").status == 200
            (record,) = [r for r in ask(core, "GET", "/api/trash").json()["trash"] if r["name"] == "settled"]
            step = in_thread(quietly(lambda: ask(core, "POST", f"/api/trash/{record['id']}/restore")))
        killed_at_stop(core)
        step.join(20)
        core = started(core_bin, folder)
        if point == "deletion:committed":
            made = restored(core, "settled")
        else:
            (shown,) = [p for p in ask(core, "GET", "/api/projects").json()["projects"] if p["name"] == "settled"]
            made = shown["id"]
        assert run_to_end(core, made)["result"] == "completed"
        (row,) = items_of(core, made)
        assert (row["state"], row["path"]) == ("done", "y.bin"), row
        assert sorted(p.name for p in destination.iterdir()) == ["y.bin"]
        assert (destination / "y.bin").stat().st_ino == first
    finally:
        if core.process.poll() is None:
            core.terminate()


# A rename whose file the person removed says the file is missing; one whose
# wanted name another file holds says the name is taken. Neither changes the
# row or the disk.
@pytest.mark.parametrize("case, detail", [("removed", "not on disk"), ("taken", "already there")])
def test_a_rename_says_what_is_wrong(core_bin, server, tmp_path, case, detail):
    destination = tmp_path / "dest"
    destination.mkdir()
    core = started(core_bin, install(tmp_path, "install"))
    try:
        made = project(core, server, tmp_path, "named", [(server.url(f"/bytes/900?seed=2&n=named-{case}"), "a.bin")],
                       destination=str(destination))
        assert run_to_end(core, made)["result"] == "completed"
        (row,) = items_of(core, made)
        if case == "removed":
            (destination / "a.bin").unlink()
        else:
            (destination / "b.bin").write_bytes(b"the person's")
        answer = ask(core, "POST", f"/api/projects/{made}/items/rename", {"key": row["key"], "name": "b.bin"})
        assert answer.status == 409, answer.body
        assert detail in answer.json()["detail"], answer.body
        assert items_of(core, made)[0]["path"] == "a.bin"
    finally:
        core.terminate()


# A kill of the core between a rename's move on disk and its row: the next
# start sets the row to the name the file has, which serves it, and the next
# run takes that file as it stands and leaves no second copy.
def test_a_rename_killed_between_its_move_and_its_row_is_mended_at_the_next_start(core_bin, server, tmp_path):
    destination = tmp_path / "dest"
    destination.mkdir()
    folder = install(tmp_path, "install")
    core = Core(core_bin, folder, env={"KS_TEST_STOP_AT": "rename:moved"}).wait_banner()
    try:
        made = project(core, server, tmp_path, "moved", [(server.url("/bytes/1200?seed=3&n=moved"), "a.bin")],
                       destination=str(destination))
        assert run_to_end(core, made)["result"] == "completed"
        (row,) = items_of(core, made)
        step = in_thread(quietly(lambda: ask(core, "POST", f"/api/projects/{made}/items/rename",
                                             {"key": row["key"], "name": "renamed.bin"})))
        killed_at_stop(core)
        step.join(20)
        assert sorted(p.name for p in destination.iterdir()) == ["renamed.bin"]
        core = started(core_bin, folder)
        (row,) = items_of(core, made)
        assert row["path"] == "renamed.bin", row
        served = ask(core, "GET", f"/api/projects/{made}/file?key={urllib.parse.quote(row['key'], safe='')}")
        assert served.status == 200 and served.body == pattern(0, 1200, 3)
        first = (destination / "renamed.bin").stat().st_ino
        assert run_to_end(core, made)["result"] == "completed"
        assert sorted(p.name for p in destination.iterdir()) == ["renamed.bin"]
        assert (destination / "renamed.bin").stat().st_ino == first
    finally:
        if core.process.poll() is None:
            core.terminate()


def recorded(folder, part):
    """Whether a worker of the install recorded the partial file `part` for its next run."""
    for kept in folder.rglob("transfers.json"):
        try:
            if part in kept.read_text():
                return True
        except OSError:
            pass
    return False


def downloaded(core):
    return ask(core, "GET", "/api/about").json()["downloaded"]["bytes"]


# A file the server cuts halfway is resumed in the same run: the bytes the
# run's first attempt fetched count too, the run's figure reaches the whole
# file and never goes down on the way, and the lifetime grows by the file.
def test_a_file_resumed_within_its_run_counts_every_byte_once(core_bin, server, tmp_path):
    destination = tmp_path / "dest"
    destination.mkdir()
    core = started(core_bin, install(tmp_path, "install"))
    try:
        before = downloaded(core)
        link = server.url("/cutonce/counted/2000000?piece=20000&delay=0.01")
        made = project(core, server, tmp_path, "cut", [(link, "cut.bin")], destination=str(destination))
        run_id = ask(core, "POST", f"/api/projects/{made}/run").json()["id"]
        seen = []
        while (run := ask(core, "GET", f"/api/runs/{run_id}").json())["state"] != "finished":
            seen.append(run["bytes_done"])
            time.sleep(0.01)
        run = ended(core, run_id)
        assert (run["result"], run["bytes_done"]) == ("completed", 2000000), run
        assert seen == sorted(seen), seen
        assert len([r for r in server.requests() if "/cutonce/counted/" in r["path"]]) == 2
        assert (destination / "cut.bin").read_bytes() == pattern(0, 2000000)
        assert downloaded(core) - before == 2000000
    finally:
        core.terminate()


# A run killed outright (its core with its worker, or the worker alone)
# while its file is half fetched: what the killed run fetched reaches the
# lifetime totals, and the next run, which continues the file, counts the
# rest, so that over both runs the totals grow by the file exactly, however
# much the worker wrote after its last word.
@pytest.mark.parametrize("killed", ["the core", "the worker"])
def test_a_killed_runs_bytes_are_counted_once_over_it_and_the_next(core_bin, server, tmp_path, killed):
    destination = tmp_path / "dest"
    destination.mkdir()
    folder = install(tmp_path, "install")
    core = started(core_bin, folder)
    try:
        before = downloaded(core)
        size = 3000000
        # Slow enough (4.5 s whole) that a loaded machine still kills it
        # halfway: the partial is recorded once a second.
        link = server.url(f"/bytes/{size}?seed=7&piece=20000&delay=0.03&etag=%22k%22&n=killed-{killed[4:]}")
        made = project(core, server, tmp_path, "killed", [(link, "k.bin")], destination=str(destination))
        run_id = ask(core, "POST", f"/api/projects/{made}/run").json()["id"]
        part = destination / "k.bin.part"
        wait_for_bytes(part, at_least=400000)
        # Killed once the worker recorded its partial file, so that the next
        # run continues it, and once the core heard of its bytes.
        deadline = time.monotonic() + 30
        while not (recorded(folder, "k.bin.part") and ask(core, "GET", f"/api/runs/{run_id}").json()["bytes_done"] >= 400000):
            assert time.monotonic() < deadline
            time.sleep(0.01)
        if killed == "the core":
            core.process.send_signal(signal.SIGKILL)
            core.stop_output(wait=True)
            (folder / "core-listen").unlink(missing_ok=True)
            wait_unlocked(part)
            core = started(core_bin, folder)
        else:
            for pid in children_of(core.process.pid):
                os.kill(pid, signal.SIGKILL)
            assert ended(core, run_id)["state"] == "finished"
            wait_unlocked(part)
        left = part.stat().st_size
        assert 0 < left < size
        last = run_to_end(core, made)
        assert last["result"] == "completed", last
        assert (destination / "k.bin").read_bytes() == pattern(0, size, 7)
        (resumed,) = [r for r in server.requests() if r["path"].endswith(f"n=killed-{killed[4:]}")][1:]
        assert resumed["headers"].get("range") == f"bytes={left}-"
        assert downloaded(core) - before == size
    finally:
        core.terminate()


def stopped_with_a_partial(core, made, part):
    run_id = ask(core, "POST", f"/api/projects/{made}/run").json()["id"]
    wait_for_bytes(part, at_least=20000)
    assert ask(core, "POST", f"/api/runs/{run_id}/stop").status == 200
    assert ended(core, run_id)["state"] == "finished"
    wait_unlocked(part)


# Two projects of one name share a folder, each with a partial file left by
# a stopped run, and both are deleted within one second. Restoring the
# first gives it back its own partial file only: deleted with its files
# after a run, it takes none of the second one's, which its own restore
# then takes back and continues.
def test_two_records_of_one_name_deleted_in_one_second_keep_their_own_files(core_bin, server, tmp_path):
    destination = tmp_path / "dest"
    destination.mkdir()
    core = started(core_bin, install(tmp_path, "install"))
    try:
        links = {side: server.url(f"/bytes/400000?seed={seed}&piece=1000&delay=0.02&etag=%22{side}%22&n=same-second-{side}")
                 for side, seed in (("a", 1), ("b", 2))}
        made = {side: project(core, server, tmp_path, "twice", [(link, f"{side}.bin")], f"twice-{side}",
                              destination=str(destination)) for side, link in links.items()}
        for side in made:
            stopped_with_a_partial(core, made[side], destination / f"{side}.bin.part")
        theirs = (destination / "b.bin.part").read_bytes()
        # Both deletions within one second of the clock.
        while time.time() % 1 > 0.3:
            time.sleep(0.01)
        for side in made:
            assert ask(core, "DELETE", f"/api/projects/{made[side]}").status == 200
        records = {r["sources"][0].rsplit("/", 1)[1]: r for r in ask(core, "GET", "/api/trash").json()["trash"]}
        assert records["twice-a.html"]["deleted_at"] == records["twice-b.html"]["deleted_at"]
        first = ask(core, "POST", f"/api/trash/{records['twice-a.html']['id']}/restore").json()["id"]
        assert run_to_end(core, first)["result"] == "completed"
        gone = ask(core, "DELETE", f"/api/projects/{first}?files=true")
        assert gone.status == 200, gone.body
        assert sorted(p.name for p in destination.iterdir()) == ["b.bin.part"]
        assert (destination / "b.bin.part").read_bytes() == theirs
        second = ask(core, "POST", f"/api/trash/{records['twice-b.html']['id']}/restore").json()["id"]
        assert run_to_end(core, second)["result"] == "completed"
        (row,) = items_of(core, second)
        assert (row["state"], row["path"]) == ("done", "b.bin"), row
        assert sorted(p.name for p in destination.iterdir()) == ["b.bin"]
        assert (destination / "b.bin").read_bytes() == pattern(0, 400000, 2)
    finally:
        core.terminate()


# A run stopped with its file half fetched, its project deleted with its
# files kept and restored: the restored project's run continues that very
# partial file from where it stood (a Range from its size, under the
# server's validator), the file ends whole, and over both runs the totals
# grow by the file once; on a file system that keeps no birth times too,
# where the name the partial file carries is what tells it. A partial file
# the person replaced while the project was in the trash (under its freed
# inode number, on ext4) is never continued: the item starts over beside it
# and leaves it as it is, also where no birth time tells it from the file
# the ledger names by the same device and inode. One the person cut short
# is no longer what its entry describes either: the item fetches its file
# from the start.
@pytest.mark.parametrize("meanwhile, births", [
    ("nothing", True), ("the person replaced it", True), ("the person cut it", True), ("nothing", False),
    ("the person replaced it", False)])
def test_a_partial_file_left_before_a_deletion_is_continued_after_the_restore(core_bin, server, tmp_path, monkeypatch,
                                                                              meanwhile, births):
    if not births:
        cores_preload(monkeypatch, os.environ.get("KS_NO_BIRTH_TIME") or os.path.join(
            os.path.dirname(os.environ["KS_NO_XATTR"]), "libks_no_birth_time.so"))
    destination = tmp_path / "dest"
    destination.mkdir()
    folder = install(tmp_path, "install")
    core = started(core_bin, folder)
    try:
        before = downloaded(core)
        size = 400000
        tag = {"nothing": "kept", "the person replaced it": "replaced", "the person cut it": "cut"}[meanwhile]
        tag += "" if births else "-unborn"
        link = server.url(f"/bytes/{size}?seed=8&piece=1000&delay=0.01&etag=%22t%22&n=through-trash-{tag}")
        made = project(core, server, tmp_path, "through", [(link, "t.bin")], destination=str(destination))
        part = destination / "t.bin.part"
        stopped_with_a_partial(core, made, part)
        assert recorded(folder, "t.bin.part")
        left = part.stat().st_size
        assert 0 < left < size
        assert ask(core, "DELETE", f"/api/projects/{made}").status == 200
        theirs = None
        if meanwhile == "the person replaced it":
            theirs = person_takes_the_name(part, left + 50000, 99)
        elif meanwhile == "the person cut it":
            os.truncate(part, left // 2)
        asked = len(server.requests())
        made = restored(core, "through")
        assert run_to_end(core, made)["result"] == "completed"
        (row,) = items_of(core, made)
        assert row["state"] == "done", row
        assert (destination / row["path"]).read_bytes() == pattern(0, size, 8)
        (again,) = [r for r in server.requests()[asked:] if r["path"].endswith(f"n=through-trash-{tag}")]
        if meanwhile == "nothing":
            assert (again["headers"].get("range"), again["headers"].get("if-range")) == (f"bytes={left}-", '"t"')
            assert row["path"] == "t.bin" and sorted(p.name for p in destination.iterdir()) == ["t.bin"]
            assert downloaded(core) - before == size
        else:
            assert "range" not in again["headers"], again
        if theirs is not None:
            assert part.read_bytes() == theirs
            assert sorted(p.name for p in destination.iterdir()) == sorted([row["path"], "t.bin.part"])
    finally:
        core.terminate()


# The resume file a deleted project's plugin left is read only as a plain
# file of its state folder's own and of a size a run writes: a pipe at its
# name, a link at its name or at the state folder's (whose target holds the
# run's very entries), or a file beyond any run's size are not read. The
# deletion ends, its record keeps no entries, the file a link leads to is
# left as it is, and the restored project fetches its file from the start.
@pytest.mark.parametrize("standing", ["a pipe", "a link to a copy", "a linked state folder", "too wide"])
def test_a_resume_file_that_is_no_plain_file_of_the_state_folder_is_not_read(core_bin, server, tmp_path, standing):
    destination = tmp_path / "dest"
    destination.mkdir()
    folder = install(tmp_path, "install")
    core = started(core_bin, folder)
    try:
        tag = standing.replace(" ", "-")
        link = server.url(f"/bytes/400000?seed=7&piece=1000&delay=0.01&etag=%22w%22&n=odd-resume-{tag}")
        made = project(core, server, tmp_path, "odd", [(link, "w.bin")], destination=str(destination))
        stopped_with_a_partial(core, made, destination / "w.bin.part")
        (kept,) = [p for p in folder.rglob("transfers.json") if made in str(p)]
        text = kept.read_text()
        elsewhere = tmp_path / "elsewhere"
        if standing == "a pipe":
            kept.unlink()
            os.mkfifo(kept)
        elif standing == "a link to a copy":
            elsewhere.mkdir()
            (elsewhere / kept.name).write_text(text)
            kept.unlink()
            kept.symlink_to(elsewhere / kept.name)
        elif standing == "a linked state folder":
            kept.parent.rename(elsewhere)
            kept.parent.symlink_to(elsewhere)
        else:
            kept.write_text(text + " " * (64 << 20))
        assert ask(core, "DELETE", f"/api/projects/{made}").status == 200
        with sqlite3.connect(folder / "core.db") as db:
            assert db.execute("SELECT resume_entries FROM deleted_project").fetchall() == [(None,)]
        if elsewhere.exists():
            assert (elsewhere / kept.name).read_text() == text
        asked = len(server.requests())
        made = restored(core, "odd")
        assert run_to_end(core, made)["result"] == "completed"
        (row,) = items_of(core, made)
        assert (destination / row["path"]).read_bytes() == pattern(0, 400000, 7)
        (again,) = [r for r in server.requests()[asked:] if r["path"].endswith(f"n=odd-resume-{tag}")]
        assert "range" not in again["headers"], again
    finally:
        core.terminate()


# A resume entry names a partial file in a folder of the destination, which
# is swapped for a link to a folder elsewhere between the core's look at the
# path and its opening of the file, and the entry describes the file there:
# the core follows no link on the way, so neither the deletion's record nor
# the restore takes that file for the project's (nor names it its own).
def test_a_folder_swapped_for_a_link_while_a_resume_entry_is_looked_at_is_not_followed(core_bin, server, tmp_path):
    from http_host_helpers import stopped
    destination = tmp_path / "dest"
    (destination / "sub").mkdir(parents=True)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    theirs = elsewhere / "o.bin.part"
    theirs.write_bytes(b"not the project's")
    folder = install(tmp_path, "install")
    core = Core(core_bin, folder, env={"KS_TEST_STOP_AT": "resume-entry:found"}).wait_banner()

    def answered_past_stops(method, path):
        answers = []
        step = in_thread(lambda: answers.append(ask(core, method, path)))
        while step.is_alive():
            if stopped(core.process.pid):
                if (destination / "sub").is_dir() and not (destination / "sub").is_symlink():
                    (destination / "sub").rename(destination / "sub-was")
                    (destination / "sub").symlink_to(elsewhere)
                core.process.send_signal(signal.SIGCONT)
            time.sleep(0.01)
        step.join()
        return answers[0]

    try:
        link = server.url("/bytes/400000?seed=2&piece=1000&delay=0.01&etag=%22s%22&n=swapped-folder")
        made = project(core, server, tmp_path, "swapped", [(link, "s.bin")], destination=str(destination))
        stopped_with_a_partial(core, made, destination / "s.bin.part")
        (kept,) = [p for p in folder.rglob("transfers.json") if made in str(p)]
        whole = json.loads(kept.read_text())
        (entry,) = whole["items"].values()
        info = theirs.stat()
        born = subprocess.run(["stat", "-c", "%.9W", str(theirs)], capture_output=True, text=True).stdout.split(".")
        # Written and named so that it is looked at first.
        whole["items"] = {"0-elsewhere": dict(entry, part_path="sub/o.bin.part", file={
            "device": info.st_dev, "inode": info.st_ino, "size": 0, "length": None,
            "born": int(born[0]) * 10 ** 9 + int(born[1])}), **whole["items"]}
        kept.write_text(json.dumps(whole))
        assert answered_past_stops("DELETE", f"/api/projects/{made}").status == 200
        with sqlite3.connect(folder / "core.db") as db:
            (stored,), = db.execute("SELECT resume_entries FROM deleted_project").fetchall()
        assert "0-elsewhere" not in (stored or ""), stored
        (record,) = ask(core, "GET", "/api/trash").json()["trash"]
        assert answered_past_stops("POST", f"/api/trash/{record['id']}/restore").status == 201
        assert "user.kestrin.owner" not in os.listxattr(theirs)
        assert theirs.read_bytes() == b"not the project's"
    finally:
        if core.process.poll() is None:
            core.process.send_signal(signal.SIGCONT)
            core.terminate()


# files.db is found unreadable (not a database, or cut short) when the core
# starts: the core starts all the same and says so, a project's next run
# fetches nothing twice, and its deletion with its files leaves the
# person's file.
@pytest.mark.parametrize("broken", ["not a database", "cut short"])
def test_an_unreadable_file_ledger_is_set_aside_and_no_file_is_lost(core_bin, server, tmp_path, broken):
    destination = tmp_path / "dest"
    destination.mkdir()
    folder = install(tmp_path, "install")
    core = started(core_bin, folder)
    try:
        made = project(core, server, tmp_path, "broken", [(server.url(f"/bytes/3000?seed=1&n=broken-{broken[:3]}"),
                                                           "c.bin")], destination=str(destination))
        assert run_to_end(core, made)["result"] == "completed"
    finally:
        core.terminate()
    ledger_file = folder / "files.db"
    for end in ("-wal", "-shm"):
        (folder / f"files.db{end}").unlink(missing_ok=True)
    ledger_file.write_bytes(b"no database here " * 300 if broken == "not a database" else ledger_file.read_bytes()[:700])
    (destination / "mine.txt").write_text("the person's")
    core = started(core_bin, folder)
    try:
        assert run_to_end(core, made)["result"] == "completed"
        assert sorted(p.name for p in destination.iterdir()) == ["c.bin", "mine.txt"]
        assert (destination / "c.bin").read_bytes() == pattern(0, 3000, 1)
        assert ask(core, "DELETE", f"/api/projects/{made}?files=true").status == 200
        assert (destination / "mine.txt").read_text() == "the person's"
        log = (folder / "logs" / "core.log").read_text()
        assert "files.db cannot be read" in log and "set aside" in log, log[-2000:]
    finally:
        core.terminate()


# files.db breaks partway through its rows: the entries read before the
# fault go with the file set aside, none is asked about afterwards. Another
# project landing a file at the name of one of them looks it up by its
# inode, which found an entry of the file set aside (freed memory).
def test_a_file_ledger_broken_partway_is_set_aside_whole(core_bin, server, tmp_path):
    destination = tmp_path / "dest"
    destination.mkdir()
    folder = install(tmp_path, "install")
    core = started(core_bin, folder)
    try:
        made = project(core, server, tmp_path, "first", [(server.url("/bytes/3000?seed=1&n=partway-a"), "c.bin")],
                       destination=str(destination))
        assert run_to_end(core, made)["result"] == "completed"
    finally:
        core.terminate()
    ledger_file = folder / "files.db"
    db = sqlite3.connect(ledger_file)
    (row,) = db.execute("SELECT * FROM file").fetchall()
    # Enough rows after c.bin's for the table to span many pages.
    db.executemany("INSERT INTO file VALUES (" + ", ".join("?" * len(row)) + ")",
                   [(f"{destination}/filler-{n:04d}-{'x' * 200}.bin", *row[1:]) for n in range(400)])
    db.commit()
    db.execute("PRAGMA journal_mode = DELETE")
    (page_size,) = db.execute("PRAGMA page_size").fetchone()
    db.close()
    data = bytearray(ledger_file.read_bytes())
    pages = len(data) // page_size
    assert pages > 20
    # The later half of the pages: the scan reads c.bin's row, then fails.
    for page in range(pages // 2, pages):
        data[page * page_size:(page + 1) * page_size] = b"\xff" * page_size
    ledger_file.write_bytes(bytes(data))
    theirs = (destination / "c.bin").read_bytes()
    core = started(core_bin, folder)
    try:
        other = project(core, server, tmp_path, "second",
                        [(server.url("/bytes/5000?seed=2&nolength=1&n=partway-b"), "c.bin")],
                        destination=str(destination))
        assert run_to_end(core, other)["result"] == "completed"
        assert core.process.poll() is None
        assert (destination / "c.bin").read_bytes() == theirs
        assert "files.db cannot be read" in (folder / "logs" / "core.log").read_text()
    finally:
        core.terminate()


# A project's partial file, left by a stopped run, goes with it through the
# trash and back: the restored project, deleted with its files before it
# ever ran, removes that partial file and counts it.
def test_a_restored_project_deleted_with_its_files_before_a_run_removes_its_partial_file(core_bin, server, tmp_path):
    destination = tmp_path / "dest"
    destination.mkdir()
    (destination / "mine.bin").write_bytes(b"the person's")
    core = started(core_bin, install(tmp_path, "install"))
    try:
        link = server.url("/bytes/400000?seed=3&piece=1000&delay=0.02&etag=%22p%22&n=back-and-gone")
        made = project(core, server, tmp_path, "back", [(link, "p.bin")], destination=str(destination))
        stopped_with_a_partial(core, made, destination / "p.bin.part")
        assert ask(core, "DELETE", f"/api/projects/{made}").status == 200
        made = restored(core, "back")
        gone = ask(core, "DELETE", f"/api/projects/{made}?files=true")
        assert gone.status == 200, gone.body
        assert (gone.json()["files_removed"], gone.json()["files_kept"]) == (1, 0), gone.body
        assert sorted(p.name for p in destination.iterdir()) == ["mine.bin"]
    finally:
        core.terminate()


# A run's partial file given its name on disk, and the core killed before it
# heard so, is still that item's file by its identity: another project of
# the same folder whose link fits it (no declared length) never takes it,
# lands its own file beside, and its deletion with its files leaves it.
def test_a_partial_file_given_its_name_unheard_is_still_its_items(core_bin, server, tmp_path):
    destination = tmp_path / "dest"
    destination.mkdir()
    core = started(core_bin, install(tmp_path, "install"))
    try:
        link = server.url("/bytes/400000?seed=4&piece=1000&delay=0.02&etag=%22u%22&n=unheard-a")
        first = project(core, server, tmp_path, "unheard-a", [(link, "u.bin")], destination=str(destination))
        stopped_with_a_partial(core, first, destination / "u.bin.part")
        # What a kill between the move into place and its record leaves.
        os.rename(destination / "u.bin.part", destination / "u.bin")
        theirs = (destination / "u.bin").read_bytes()
        second = project(core, server, tmp_path, "unheard-b",
                         [(server.url("/bytes/5000?seed=5&nolength=1&n=unheard-b"), "u.bin")], destination=str(destination))
        assert run_to_end(core, second)["result"] == "completed"
        (row,) = items_of(core, second)
        assert row["state"] == "done" and row["path"] != "u.bin", row
        assert (destination / row["path"]).read_bytes() == pattern(0, 5000, 5)
        assert (destination / "u.bin").read_bytes() == theirs
        gone = ask(core, "DELETE", f"/api/projects/{second}?files=true")
        assert gone.status == 200, gone.body
        assert sorted(p.name for p in destination.iterdir()) == ["u.bin"]
        assert (destination / "u.bin").read_bytes() == theirs
    finally:
        core.terminate()


# A kill of the core the moment a batch's rows of landed files commit, on a
# file system that keeps no extended attributes: the ledger already names
# each of those files as its item's, so another project of the same folder,
# told to recognise what stands at its names, lands beside them instead of
# taking any of them as its own.
def test_a_kill_as_the_rows_of_landed_files_commit_leaves_them_their_items(core_bin, server, tmp_path, monkeypatch):
    cores_preload(monkeypatch, os.environ["KS_NO_XATTR"])
    destination = tmp_path / "dest"
    destination.mkdir()
    folder = install(tmp_path, "install")
    core = Core(core_bin, folder, env={"KS_TEST_STOP_AT": "landing:committed"}).wait_banner()
    names = [f"w-{i}.bin" for i in range(60)]
    try:
        made = project(core, server, tmp_path, "landing", [(server.url(f"/bytes/700?seed={i}&n=landing-a-{i}"), name)
                                                           for i, name in enumerate(names)],
                       destination=str(destination))
        assert ask(core, "POST", f"/api/projects/{made}/run").status in (200, 202)
        killed_at_stop(core)
        core = started(core_bin, folder)
        done = {row["path"] for row in items_of(core, made) if row["state"] == "done"}
        assert done
        other = project(core, server, tmp_path, "landing-b", [(server.url(f"/bytes/700?seed={i}&n=landing-b-{i}"), name)
                                                              for i, name in enumerate(names, start=100)],
                        destination=str(destination), settings={"on_existing": "recognise"})
        assert run_to_end(core, other)["result"] == "completed"
        taken = [row["path"] for row in items_of(core, other) if row["path"] in done]
        assert taken == [], taken
    finally:
        if core.process.poll() is None:
            core.terminate()


# Three projects run at once over one folder, their small files (each
# landed in one step) under the same names: whichever lands a name first
# keeps it, and the others land beside, recognising or refreshing none of
# another's on the way.
@pytest.mark.parametrize("on_existing", ["recognise", "refresh"])
def test_projects_landing_under_the_same_names_at_once_keep_their_own_files(core_bin, server, tmp_path, on_existing):
    destination = tmp_path / "dest"
    destination.mkdir()
    folder = install(tmp_path, "install")
    core = started(core_bin, folder)
    assert ask(core, "PATCH", "/api/settings/core", {"values": {"max_runs": 3}}).status == 200
    names = [f"s-{i}.bin" for i in range(60)]
    try:
        made = [project(core, server, tmp_path, f"at-once-{p}",
                        [(server.url(f"/bytes/700?seed={p * 10 + i % 7}&n=at-once-{on_existing}-{p}-{i}"), name)
                         for i, name in enumerate(names)],
                        destination=str(destination), settings={"on_existing": on_existing}) for p in range(3)]
        runs = [ask(core, "POST", f"/api/projects/{made_id}/run").json()["id"] for made_id in made]
        assert [ended(core, run_id)["result"] for run_id in runs] == ["completed"] * 3
        paths = []
        for p, made_id in enumerate(made):
            for row in items_of(core, made_id):
                seed = p * 10 + int(row["key"].rsplit("-", 1)[1]) % 7
                assert row["state"] == "done" and (destination / row["path"]).read_bytes() == pattern(0, 700, seed), row
                paths.append(row["path"])
        assert len(set(paths)) == len(paths) == 180
    finally:
        core.terminate()


def landing(core, server, tmp_path, name, count, landed, size=700, together=False, taken=()):
    """A run of `count` small files into a folder of their own, once `landed` of them stand there: the
    project, the run and the folder. `together`: each body comes in one piece with its length, so every
    file is written whole and named at once. `taken`: the names the person's files of 300 B hold
    before the run (counted in `landed`)."""
    destination = tmp_path / "dest"
    destination.mkdir()
    for i in taken:
        (destination / f"f-{i}.bin").write_bytes(b"p" * 300)
    whole = "&together=1" if together else ""
    made = project(core, server, tmp_path, name,
                   [(server.url(f"/bytes/{size}?seed={i % 50}{whole}&n={name}-{i}"), f"f-{i}.bin")
                    for i in range(count)],
                   destination=str(destination))
    run_id = ask(core, "POST", f"/api/projects/{made}/run").json()["id"]
    deadline = time.monotonic() + 30
    while len(os.listdir(destination)) < landed:
        assert time.monotonic() < deadline
        time.sleep(0.002)
    return made, run_id, destination


# A worker killed while small files land leaves every file it gave a name
# the project's, reported to the core or not, and no name it did not give
# one: deleting the project with its files empties the folder of the
# project's files, counting each, and leaves the person's that stood at
# half the names (their files were entered there as they came, each then
# met standing).
@pytest.mark.parametrize("taken", [False, True])
def test_the_files_a_killed_worker_landed_are_its_projects(core_bin, server, tmp_path, taken):
    core = started(core_bin, install(tmp_path, "install"))
    try:
        persons = range(0, 900, 2) if taken else ()
        made, run_id, destination = landing(core, server, tmp_path, f"landing-killed-{taken}", 900,
                                            150 + len(persons), together=taken, taken=persons)
        for pid in children_of(core.process.pid):
            os.kill(pid, signal.SIGKILL)
        assert ended(core, run_id)["state"] == "finished"
        landed = len(os.listdir(destination)) - len(persons)
        gone = ask(core, "DELETE", f"/api/projects/{made}?files=true")
        assert gone.status == 200, gone.body
        assert sorted(os.listdir(destination)) == sorted(f"f-{i}.bin" for i in persons)
        assert all((destination / f"f-{i}.bin").read_bytes() == b"p" * 300 for i in persons)
        assert (gone.json()["files_removed"], gone.json()["files_kept"]) == (landed, 0), gone.body
    finally:
        core.terminate()


# A run stopped while small files land, through the API or by a SIGTERM to
# the core, stops with every file it gave a name a done item of the project:
# a stop that comes as a round of files is named carries none of them off
# unrecorded, to be fetched again by the next run.
@pytest.mark.parametrize("ended_by", ["a stop", "SIGTERM"])
def test_every_file_a_stopped_run_gave_a_name_is_a_done_item(core_bin, server, tmp_path, ended_by):
    folder = install(tmp_path, "install")
    core = started(core_bin, folder)
    count = 2000
    try:
        made, run_id, destination = landing(core, server, tmp_path, "stopped", count, count // 4, size=4096,
                                            together=True)
        if ended_by == "a stop":
            assert ask(core, "POST", f"/api/runs/{run_id}/stop").status == 200
            assert ended(core, run_id)["state"] == "finished"
        else:
            assert core.terminate() == 0
            core = started(core_bin, folder)
        # A partial file a stop leaves is the next run's to continue.
        on_disk = sorted(name for name in os.listdir(destination) if not name.endswith(".part"))
        done = ask(core, "GET", f"/api/projects/{made}/items?state=done&limit={count}").json()["items"]
        assert set(on_disk) - {item["path"] for item in done} == set()
        last = run_to_end(core, made)
        assert (last["result"], last["landed"]) == ("completed", count - len(on_disk)), last
    finally:
        core.terminate()


# A batch's commit held up by another writer of the project's database
# holds up no landing: the worker's questions about its files are answered
# meanwhile, so files keep coming, and once the database is free every row
# records its file.
def test_files_keep_landing_while_their_rows_wait_for_another_writer(core_bin, server, tmp_path):
    core = started(core_bin, install(tmp_path, "install"))
    count = 1500
    try:
        made, run_id, destination = landing(core, server, tmp_path, "books-held", count, 100)
        outside = sqlite3.connect(tmp_path / "install" / "projects" / made / "project.db", isolation_level=None,
                                  timeout=10)
        try:
            outside.execute("BEGIN IMMEDIATE")
            held_from = len(os.listdir(destination))
            # Well within the core's busy time-out: its commit waits.
            time.sleep(1.5)
            held_until = len(os.listdir(destination))
        finally:
            outside.execute("ROLLBACK")
            outside.close()
        # A round of files asked about before the hold is all a run held up
        # with its books would land.
        assert held_until - held_from >= 100, (held_from, held_until)
        run = ended(core, run_id)
        assert (run["result"], run["landed"], run["counts"]["done"]) == ("completed", count, count), run
        assert len(os.listdir(destination)) == count
    finally:
        core.terminate()


def ledger_rows(folder, owner):
    with sqlite3.connect(folder / "files.db") as db:
        return sorted(os.path.basename(path) for (path,) in
                      db.execute("SELECT path FROM file WHERE project = ? AND kind = 'landed'", (owner,)))


def ledger_inodes(folder, owner):
    with sqlite3.connect(folder / "files.db") as db:
        return {inode for (inode,) in db.execute("SELECT inode FROM file WHERE project = ?", (owner,))}


class LedgerHeld:
    """files.db (or another of the install's databases) held by another writer (a person's tool, a
    backup) past the core's busy time-out."""

    def __init__(self, folder, name="files.db"):
        self.db = sqlite3.connect(folder / name, isolation_level=None, timeout=10)
        self.db.execute("BEGIN IMMEDIATE")

    def release(self):
        self.db.execute("ROLLBACK")
        self.db.close()


def held_project(core_bin, server, tmp_path, name, tag, names):
    """A fresh install and its core, with project `name` of `names` (3,000 B each, their
    requests tagged `tag`) into a folder of its own."""
    folder = install(tmp_path, "install")
    destination = tmp_path / "dest"
    destination.mkdir()
    core = started(core_bin, folder)
    links = [(server.url(f"/bytes/3000?seed={i}&n={tag}-{i}"), file) for i, file in enumerate(names)]
    try:
        made = project(core, server, tmp_path, name, links, destination=str(destination))
    except BaseException:
        core.terminate()
        raise
    return folder, destination, core, made


# A deletion with its files while core.db is held by another program would
# have its record refused after the files went: it is refused first, with
# every file and the project as they were, and goes through once released.
@pytest.mark.parametrize("files", [True, False])
def test_a_deletion_whose_record_cannot_be_written_removes_nothing(core_bin, server, tmp_path, files):
    names = ["a.bin", "b.bin"]
    folder, destination, core, made = held_project(core_bin, server, tmp_path, "core-held", "core-held", names)
    try:
        assert run_to_end(core, made)["result"] == "completed"
        held = LedgerHeld(folder, "core.db")
        try:
            answer = ask(core, "DELETE", f"/api/projects/{made}?files={str(files).lower()}")
        finally:
            held.release()
        assert answer.status == 503 and "core.db" in answer.json()["detail"], answer.body
        assert sorted(p.name for p in destination.iterdir()) == names
        assert ask(core, "GET", f"/api/projects/{made}").json()["files_count"] == len(names)
        answer = ask(core, "DELETE", f"/api/projects/{made}?files={str(files).lower()}")
        assert (answer.status, answer.json()["files_removed"]) == (200, len(names) if files else 0), answer.body
        assert sorted(p.name for p in destination.iterdir()) == ([] if files else names)
        assert [r["name"] for r in ask(core, "GET", "/api/trash").json()["trash"]] == ["core-held"]
    finally:
        core.terminate()


# A batch of landed files whose rows never committed (files.db refused their
# entries, written once it took writes again) leaves files no row names:
# the ledger proves them the project's, so they go with its files, each
# counted once.
def test_landed_files_no_row_names_go_with_the_projects_files(core_bin, server, tmp_path):
    names = [f"{letter}.bin" for letter in "abcdefghijklmnopqrstuvwx"]
    folder, destination, core, made = held_project(core_bin, server, tmp_path, "unnamed", "unnamed", names)
    try:
        held = LedgerHeld(folder)
        try:
            answer = ask(core, "POST", f"/api/projects/{made}/run")
            assert answer.status == 200, answer.body
            assert ended(core, answer.json()["id"], timeout=60 if SANITIZED else 20)["result"] == "failed"
        finally:
            held.release()
        deadline = time.monotonic() + 10
        while not ledger_rows(folder, made) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert ledger_rows(folder, made), "no landed entry was written"
        assert not any(row["state"] == "done" for row in items_of(core, made))
        standing = list(destination.iterdir())
        assert standing
        gone = ask(core, "DELETE", f"/api/projects/{made}?files=true")
        assert gone.status == 200, gone.body
        assert (gone.json()["files_removed"], gone.json()["files_kept"]) == (len(standing), 0), gone.body
        assert list(destination.iterdir()) == []
    finally:
        core.terminate()


# A write files.db refuses is told to whoever waited for it, and kept: the
# rows that call a file done do not commit without its entry, and a rename,
# a deletion or a restore whose note could not be written does not happen.
# Once files.db takes writes again the entries reach it, so that the same
# step goes through, the next run takes its own files back, and a restart
# still knows whose they are.
@pytest.mark.parametrize("road", ["landing", "rename", "deletion", "deletion with files", "restore"])
def test_a_file_ledger_write_refused_is_told_and_kept_to_be_written_again(core_bin, server, tmp_path, road):
    # A run that cannot be recorded fails while files.db is still held,
    # however many files it has: it does not wait out the busy time-out
    # once for every file.
    names = [f"{letter}.bin" for letter in ("abcdefghijklmnopqrstuvwx" if road == "landing" else "abc")]
    tag = "held-" + road.replace(" ", "-")
    folder, destination, core, made = held_project(core_bin, server, tmp_path, "held", tag, names)
    try:
        if road != "landing":
            assert run_to_end(core, made)["result"] == "completed"
        key = items_of(core, made)[0]["key"] if road == "rename" else None
        if road == "restore":
            assert ask(core, "DELETE", f"/api/projects/{made}").status == 200
            (record,) = [r for r in ask(core, "GET", "/api/trash").json()["trash"] if r["name"] == "held"]
        owner = f"trash:{record['id']}" if road == "restore" else made
        rename = {"key": key, "name": "moved.bin"}
        held = LedgerHeld(folder)
        try:
            if road == "landing":
                answer = ask(core, "POST", f"/api/projects/{made}/run")
                assert answer.status == 200, answer.body
                run = ended(core, answer.json()["id"], timeout=60 if SANITIZED else 20)
                assert run["result"] == "failed" and "files.db" in run["error_params"]["detail"], run
                assert not any(row["state"] == "done" for row in items_of(core, made))
            else:
                answer = {"rename": lambda: ask(core, "POST", f"/api/projects/{made}/items/rename", rename),
                          "deletion": lambda: ask(core, "DELETE", f"/api/projects/{made}"),
                          "deletion with files": lambda: ask(core, "DELETE", f"/api/projects/{made}?files=true"),
                          "restore": lambda: ask(core, "POST", f"/api/trash/{record['id']}/restore")}[road]()
                assert answer.status == 503 and "files.db" in answer.json()["detail"], answer.body
                assert sorted(p.name for p in destination.iterdir()) == names
                if road.startswith("deletion"):
                    assert ask(core, "GET", f"/api/projects/{made}").json()["files_count"] == len(names)
                if road == "restore":
                    assert [r["id"] for r in ask(core, "GET", "/api/trash").json()["trash"]] == [record["id"]]
        finally:
            held.release()
        # The refused batch's entries: a file linked after it waits for its
        # own landing, in the next run.
        refused = (lambda rows: rows and set(rows) <= set(names)) if road == "landing" else (lambda rows: rows == names)
        deadline = time.monotonic() + 10
        while not refused(ledger_rows(folder, owner)) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert refused(ledger_rows(folder, owner)), ledger_rows(folder, owner)
        inodes = {name: (destination / name).stat().st_ino for name in names if (destination / name).exists()}
        if road == "rename":
            assert ask(core, "POST", f"/api/projects/{made}/items/rename", rename).status == 200
            names = sorted(["moved.bin", *names[1:]])
            inodes["moved.bin"] = inodes.pop("a.bin")
        elif road == "deletion":
            assert ask(core, "DELETE", f"/api/projects/{made}").status == 200
        elif road == "deletion with files":
            answer = ask(core, "DELETE", f"/api/projects/{made}?files=true")
            assert (answer.status, answer.json()["files_removed"]) == (200, len(names)), answer.body
            assert list(destination.iterdir()) == []
            return
        if road in ("deletion", "restore"):
            made = restored(core, "held")
        core.terminate()
        core = started(core_bin, folder)
        # A file the failed run gave its name is still known as the item's
        # (by its identity: it may be entered under the partial file's name
        # it had), though no row called it done.
        if road == "landing":
            assert ledger_inodes(folder, made) >= set(inodes.values()), (ledger_inodes(folder, made), inodes)
        else:
            assert ledger_rows(folder, made) == names
        assert run_to_end(core, made)["result"] == "completed"
        assert {row["path"]: row["state"] for row in items_of(core, made)} == {name: "done" for name in names}
        assert {name: (destination / name).stat().st_ino for name in inodes} == inodes
    finally:
        if core.process.poll() is None:
            core.terminate()
