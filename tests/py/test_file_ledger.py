"""The core's one record of whose file stands at a name, through the real
serving core and the local-files plugin: projects sharing one folder never
take, write over or remove each other's files, a folder at a file's name is
passed by, and a removal takes only the files the project's own entries
name, each while it is still the very file it recorded."""
import os
import signal
import time

import pytest

from pump_helpers import pattern
from run_helpers import ended
from test_file_owners import (install, items_of, project, run_to_end, server, started,  # noqa: F401
                              wait_for_bytes, wait_unlocked)
from http_host_helpers import ask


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


# On a file system that keeps no extended attributes, the core and its
# worker are killed four times in the first moments of a run, before any
# resume file was written: each next run takes back the partial file the
# last one left (the core entered it before its name showed it), and the
# fifth ends the file whole at its own name, with nothing left beside.
def test_without_extended_attributes_kills_cost_no_names(core_bin, server, tmp_path, monkeypatch):
    import http_host_helpers
    preload = ":".join(part for part in (os.environ.get("LD_PRELOAD", ""), os.environ["KS_NO_XATTR"]) if part)
    plain = http_host_helpers.without_sanitizer
    monkeypatch.setattr(http_host_helpers, "without_sanitizer",
                        lambda *args, **kwargs: {**plain(*args, **kwargs), "LD_PRELOAD": preload})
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
