"""A project's landed files through the real core: listed since a watermark,
served with the safe headers, byte ranges and revalidation, renamed,
thumbnailed, made the cover and thrown away, with the journal read in two
languages."""
import json
import os
import pathlib
import shutil
import signal
import sqlite3
import threading
import time

import pytest

from conftest import FIXTURES
from http_host_helpers import Core, children_of, png
from pump_helpers import Server, pattern

FILES = 6
SIZE = 4096


def local_files_core(core_bin, tmp_path, monkeypatch):
    """A serving core with the local-files plugin, downloading into a folder
    of the test's; the core, a way to ask it and that folder."""
    install = tmp_path / "install"
    shutil.copytree(FIXTURES / "plugins" / "local-files", install / "plugins" / "local-files")
    downloads = tmp_path / "Downloads"
    downloads.mkdir()
    monkeypatch.setenv("KS_DOWNLOADS_DIR", str(downloads))
    core = Core(core_bin, install).wait_banner()
    bearer = {"Authorization": "Bearer " + core.token(), "Content-Type": "application/json"}

    def ask(method, path, body=None, **headers):
        sent = dict(bearer)
        sent.update({k.replace("_", "-"): v for k, v in headers.items()})
        data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        return core.request(method, path, headers=sent, body=data)

    return core, ask, downloads


@pytest.fixture
def landed(core_bin, tmp_path, monkeypatch):
    server = Server()
    core, ask, downloads = local_files_core(core_bin, tmp_path, monkeypatch)
    try:
        made = ask("POST", "/api/projects", {"name": "demo", "sources": [server.url(f"/list/{FILES}")],
                                             "plugin_id": "local-files"})
        assert made.status == 201, made.body
        project = made.json()["id"]
        assert ask("POST", f"/api/projects/{project}/run", {}).status in (200, 202)
        deadline = time.monotonic() + 60
        while True:
            answer = ask("GET", f"/api/projects/{project}/items?since=0")
            page = answer.json()
            assert "matched" in page, (answer.status, page)
            if page["matched"] == FILES or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        assert page["matched"] == FILES, page
        yield ask, project, page, downloads / "demo"
    finally:
        core.terminate()
        server.close()


def test_landed_files_are_listed_served_and_revalidated(landed):
    ask, project, page, folder = landed
    rows = page["items"]
    assert [row["landed_seq"] for row in rows] == sorted(row["landed_seq"] for row in rows)
    assert all(row["state"] == "done" and row["missing"] is False for row in rows)
    assert page["latest_seq"] == rows[-1]["landed_seq"]
    assert ask("GET", f"/api/projects/{project}/items?since={page['latest_seq']}").json()["items"] == []

    by_name = {row["path"]: row["key"] for row in rows}
    first = by_name["file-001.bin"]
    whole = ask("GET", f"/api/projects/{project}/file?key={first}")
    assert whole.status == 200
    assert whole.body == pattern(0, SIZE, 1)
    assert whole.header("X-Content-Type-Options") == "nosniff"
    assert whole.header("Content-Security-Policy") == "sandbox; default-src 'none'"
    assert whole.header("Content-Disposition").startswith("attachment;")
    etag = whole.header("ETag")

    part = ask("GET", f"/api/projects/{project}/file?key={first}", Range="bytes=10-19")
    assert (part.status, part.body) == (206, pattern(10, 20, 1))
    assert part.header("Content-Range") == f"bytes 10-19/{SIZE}"
    assert ask("GET", f"/api/projects/{project}/file?key={first}", Range=f"bytes={SIZE}-").status == 416
    again = ask("GET", f"/api/projects/{project}/file?key={first}", If_None_Match=f'"x", {etag}', Range="bytes=0-1")
    assert (again.status, again.body) == (304, b"")
    assert again.header("Content-Disposition").startswith("attachment;")

    # Named anew, a picture opens inline and a page or a drawing never does.
    for path, name, disposition in (("file-001.bin", "a.jpg", "inline;"), ("file-002.bin", "p.html", "attachment;"),
                                    ("file-003.bin", "v.svg", "attachment;")):
        renamed = ask("POST", f"/api/projects/{project}/items/rename", {"key": by_name[path], "name": name})
        assert renamed.json() == {"key": by_name[path], "path": name}
        served = ask("GET", f"/api/projects/{project}/file?key={by_name[path]}")
        assert served.header("Content-Disposition").startswith(disposition), name
    for name, status, detail in (
            ("a/b", 400, "a file name cannot contain a path separator \u2014 renaming does not move files"),
            ("..", 400, "a file name cannot be '.' or '..'"),
            ("x\u0000y", 400, "a file name cannot contain '\\x00'"),
            ("a.jpg", 409, "a file with that name is already there")):
        refused = ask("POST", f"/api/projects/{project}/items/rename", {"key": by_name["file-004.bin"], "name": name})
        assert (refused.status, refused.json()) == (status, {"detail": detail}), name
    assert (folder / "a.jpg").read_bytes() == pattern(0, SIZE, 1)
    assert (folder / "file-004.bin").read_bytes() == pattern(0, SIZE, 4)

    where = ask("GET", f"/api/projects/{project}/file/where?key={first}").json()
    assert where == {"path": str((folder / "a.jpg").resolve())}


def test_thumbnail_cover_discard_and_journal(landed):
    ask, project, page, folder = landed
    key = {row["path"]: row["key"] for row in page["items"]}["file-005.bin"]
    assert ask("POST", f"/api/projects/{project}/items/rename", {"key": key, "name": "pic.png"}).status == 200
    (folder / "pic.png").write_bytes(png())

    thumb = ask("GET", f"/api/projects/{project}/thumb?item={key}")
    if thumb.status == 202:
        assert thumb.header("Retry-After") == "2"
        deadline = time.monotonic() + 30
        while thumb.status != 200 and time.monotonic() < deadline:
            time.sleep(0.1)
            thumb = ask("GET", f"/api/projects/{project}/thumb?item={key}")
    assert thumb.status == 200
    assert thumb.header("Content-Type") == "image/webp"
    assert thumb.body[8:12] == b"WEBP"

    chosen = ask("POST", f"/api/projects/{project}/cover", {"key": key})
    assert chosen.status == 200, chosen.body
    assert chosen.json()["has_cover"] is True
    cover = ask("GET", f"/api/projects/{project}/cover")
    assert (cover.status, cover.header("Content-Type")) == (200, "image/webp")

    other = {row["path"]: row["key"] for row in page["items"]}["file-006.bin"]
    thrown = ask("POST", f"/api/projects/{project}/items/discard", {"keys": [other]})
    assert thrown.json() == {"discarded": 1, "files_removed": 1, "files_kept": 0}
    assert not (folder / "file-006.bin").exists()

    english = ask("GET", f"/api/projects/{project}/journal?category=core").json()["entries"]
    assert english[0]["text"] == "Files thrown away. Removed: 1, of them from disk: 1"
    ukrainian = ask("GET", f"/api/projects/{project}/journal?category=core&locale=uk").json()["entries"]
    assert ukrainian[0]["text"] == "Файли викинуто. Вилучено: 1, з них із диска: 1"


def test_removal_counts_every_recorded_file_and_follows_no_link(landed, tmp_path):
    ask, project, page, folder = landed
    key = {row["path"]: row["key"] for row in page["items"]}
    # Paths recorded by other means than a run: one absolute inside the
    # destination, one that climbs and comes back.
    with sqlite3.connect(folder.parent.parent / "install" / "projects" / project / "project.db") as db:
        db.execute("UPDATE item SET path = ? WHERE key = ?", (str(folder / "file-001.bin"), key["file-001.bin"]))
        db.execute("UPDATE item SET path = ? WHERE key = ?", ("sub/../file-002.bin", key["file-002.bin"]))
    thrown = ask("POST", f"/api/projects/{project}/items/discard", {"keys": [key["file-001.bin"], key["file-002.bin"]]})
    assert thrown.json() == {"discarded": 2, "files_removed": 1, "files_kept": 1}
    assert not (folder / "file-001.bin").exists()
    assert (folder / "file-002.bin").exists()

    # The destination swapped for a link to somebody else's folder holding the
    # same names: nothing there is touched, and the answer says what stayed.
    elsewhere = tmp_path / "elsewhere"
    folder.rename(elsewhere)
    (elsewhere / "unrelated").mkdir()
    folder.symlink_to(elsewhere, target_is_directory=True)
    deadline = time.monotonic() + 30
    while ask("GET", "/api/runs").json()["runs"] and time.monotonic() < deadline:
        time.sleep(0.05)
    deleted = ask("DELETE", f"/api/projects/{project}?files=true")
    assert deleted.status == 200, deleted.body
    assert deleted.json() == {"files_removed": 0, "files_kept": 4, "folder_removed": False}
    assert sorted(path.name for path in elsewhere.iterdir()) == [
        "file-002.bin", "file-003.bin", "file-004.bin", "file-005.bin", "file-006.bin", "unrelated"]
    assert folder.is_symlink()


@pytest.mark.parametrize("recorded, stays", [(SIZE, True), (SIZE + 1, False), (None, True)],
                         ids=["the same file", "another size", "no size"])
def test_a_discard_takes_no_file_an_item_that_stays_holds(landed, recorded, stays):
    ask, project, page, folder = landed
    key = {row["path"]: row["key"] for row in page["items"]}
    # Two items of the project naming one file, as a run that gave both the
    # same name once left them; the size says whether it is the file kept.
    with sqlite3.connect(folder.parent.parent / "install" / "projects" / project / "project.db") as db:
        db.execute("UPDATE item SET path = 'file-001.bin', size = ? WHERE key = ?", (recorded, key["file-002.bin"]))
    thrown = ask("POST", f"/api/projects/{project}/items/discard", {"keys": [key["file-001.bin"]]})
    assert thrown.json() == {"discarded": 1, "files_removed": 0 if stays else 1, "files_kept": 1 if stays else 0}
    assert (folder / "file-001.bin").exists() is stays
    served = ask("GET", f"/api/projects/{project}/file?key={key['file-002.bin']}")
    assert served.status == (200 if stays else 404)


def webp_size(data):
    """Width and height of a WebP picture, read from its first chunk."""
    assert data[:4] == b"RIFF" and data[8:12] == b"WEBP", data[:16]
    kind, body = data[12:16], data[20:]
    if kind == b"VP8 ":
        return int.from_bytes(body[6:8], "little") & 0x3FFF, int.from_bytes(body[8:10], "little") & 0x3FFF
    if kind == b"VP8L":
        bits = int.from_bytes(body[1:5], "little")
        return (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1
    assert kind == b"VP8X", kind
    return int.from_bytes(body[4:7], "little") + 1, int.from_bytes(body[7:10], "little") + 1


PICTURES = 12


@pytest.fixture
def pictures(core_bin, tmp_path, monkeypatch):
    """A run of small pictures, each of a width of its own, landed; renamed
    and swapped by the test as the run ends."""
    server = Server()
    site = tmp_path / "site"
    site.mkdir()
    links = []
    for i in range(PICTURES):
        (site / f"p-{i:02}.png").write_bytes(png(40 + 10 * i, 30))
        links.append(f'<li><a href="/tree{site}/p-{i:02}.png">p-{i:02}.png</a></li>')
    (site / "index.html").write_text("<html><body><ul>" + "".join(links) + "</ul></body></html>")
    core, ask, downloads = local_files_core(core_bin, tmp_path, monkeypatch)
    try:
        made = ask("POST", "/api/projects", {"name": "pics", "sources": [server.url(f"/tree{site}/index.html")],
                                             "plugin_id": "local-files"})
        assert made.status == 201, made.body
        yield ask, made.json()["id"], downloads / "pics"
    finally:
        core.terminate()
        server.close()


def landed_pictures(ask, project):
    """Runs the project of pictures until each has landed; each file's key by its name."""
    assert ask("POST", f"/api/projects/{project}/run", {}).status in (200, 202)
    deadline = time.monotonic() + 60
    while True:
        rows = ask("GET", f"/api/projects/{project}/items?since=0").json()["items"]
        if sum(row["state"] == "done" for row in rows) == PICTURES or time.monotonic() > deadline:
            break
        time.sleep(0.02)
    key = {row["path"]: row["key"] for row in rows}
    assert len(key) == PICTURES, rows
    return key


def test_a_picture_renamed_or_swapped_as_the_run_ends_gets_a_thumbnail_of_its_own_file(pictures):
    ask, project, folder = pictures
    key = landed_pictures(ask, project)
    # Each file keeps its picture, whatever it is named: the width it was made with.
    width_of = {item: 40 + 10 * int(name[2:4]) for name, item in key.items()}
    # At once, while the run's thumbnails wait their turn: the first four
    # swapped in pairs, the next four renamed, the rest left as they are.
    for a, b in ((0, 1), (2, 3)):
        first, second = f"p-{a:02}.png", f"p-{b:02}.png"
        for name, wanted in ((first, "swapping.png"), (second, first), ("swapping.png", second)):
            moving = key[name] if name != "swapping.png" else key[first]
            assert ask("POST", f"/api/projects/{project}/items/rename",
                       {"key": moving, "name": wanted}).status == 200, (name, wanted)
        key[first], key[second] = key[second], key[first]
    for i in range(4, 8):
        assert ask("POST", f"/api/projects/{project}/items/rename",
                   {"key": key[f"p-{i:02}.png"], "name": f"renamed-{i:02}.png"}).status == 200
        key[f"renamed-{i:02}.png"] = key.pop(f"p-{i:02}.png")

    for name, item in key.items():
        width = width_of[item]
        thumb = ask("GET", f"/api/projects/{project}/thumb?item={item}")
        deadline = time.monotonic() + 30
        while thumb.status == 202 and time.monotonic() < deadline:
            time.sleep(0.1)
            thumb = ask("GET", f"/api/projects/{project}/thumb?item={item}")
        assert thumb.status == 200, (name, thumb.status, thumb.body)
        assert webp_size(thumb.body) == (width, 30), name
        again = ask("GET", f"/api/projects/{project}/thumb?item={item}")
        assert (again.status, webp_size(again.body)) == (200, (width, 30)), name
    rows = ask("GET", f"/api/projects/{project}/items?since=0").json()["items"]
    assert {row["key"]: (row["width"], row["height"]) for row in rows} == {
        item: (width, 30) for item, width in width_of.items()}


@pytest.mark.parametrize("pace", [0.3, 0.0], ids=["a-persons-pace", "at-full-speed"])
def test_two_items_swapping_names_while_the_grid_asks_each_show_their_own_picture(pictures, pace):
    ask, project, folder = pictures
    key = landed_pictures(ask, project)
    first, second = key["p-00.png"], key["p-01.png"]
    width_of = {first: 40, second: 50}
    name_of = {first: "p-00.png", second: "p-01.png"}
    answers, wrong = [], []
    done = threading.Event()

    def grid():
        # As the page does: every thumbnail of the grid asked again and
        # again, a 202 asked again later.
        while not done.is_set():
            for item in (first, second):
                thumb = ask("GET", f"/api/projects/{project}/thumb?item={item}")
                answers.append(thumb.status)
                if thumb.status == 200 and webp_size(thumb.body) != (width_of[item], 30):
                    wrong.append((item, webp_size(thumb.body)))

    askers = [threading.Thread(target=grid) for _ in range(2)]
    for asker in askers:
        asker.start()
    try:
        for _ in range(4 if pace else 12):
            for moving, wanted in ((first, "swapping.png"), (second, name_of[first]), (first, name_of[second])):
                renamed = ask("POST", f"/api/projects/{project}/items/rename", {"key": moving, "name": wanted})
                assert renamed.status == 200, renamed.body
            name_of[first], name_of[second] = name_of[second], name_of[first]
            time.sleep(pace)
        time.sleep(0.3)
    finally:
        done.set()
        for asker in askers:
            asker.join()
    assert wrong == []
    # A file that moved is asked about again, never said to hold no picture.
    assert set(answers) <= {200, 202}, sorted(set(answers))
    assert answers.count(200) > 0
    for item in (first, second):
        thumb = ask("GET", f"/api/projects/{project}/thumb?item={item}")
        deadline = time.monotonic() + 30
        while thumb.status == 202 and time.monotonic() < deadline:
            time.sleep(0.1)
            thumb = ask("GET", f"/api/projects/{project}/thumb?item={item}")
        assert (thumb.status, webp_size(thumb.body)) == (200, (width_of[item], 30))


KILLS = 8


def test_renames_cut_short_by_a_killed_core_leave_every_item_its_own_file(core_bin, tmp_path, monkeypatch):
    # Each item named back and forth as fast as the core answers, the core
    # killed outright meanwhile and started again: every item still names a
    # file there, and that file is its own.
    server = Server()
    core, ask, downloads = local_files_core(core_bin, tmp_path, monkeypatch)
    try:
        made = ask("POST", "/api/projects", {"name": "demo", "sources": [server.url(f"/list/{FILES}")],
                                             "plugin_id": "local-files"})
        project = made.json()["id"]
        assert ask("POST", f"/api/projects/{project}/run", {}).status in (200, 202)
        deadline = time.monotonic() + 60
        while True:
            rows = ask("GET", f"/api/projects/{project}/items?since=0").json()["items"]
            if sum(row["state"] == "done" for row in rows) == FILES:
                break
            assert time.monotonic() < deadline, rows
            time.sleep(0.05)
        seed_of = {row["key"]: int(row["path"][5:8]) for row in rows}
        for kill in range(KILLS):
            cut = threading.Event()

            def rename_again_and_again(item, round_=kill):
                for n in range(10 ** 6):
                    try:
                        ask("POST", f"/api/projects/{project}/items/rename",
                            {"key": item, "name": f"r{round_}-{n % 2}-{seed_of[item]}.bin"})
                    except OSError:
                        return
                    if cut.is_set():
                        return

            renamers = [threading.Thread(target=rename_again_and_again, args=(item,)) for item in seed_of]
            for renamer in renamers:
                renamer.start()
            time.sleep(0.2 + 0.05 * kill)
            core.process.kill()
            core.stop_output(wait=True)
            cut.set()
            for renamer in renamers:
                renamer.join()
            (core.install_dir / "core-listen").unlink(missing_ok=True)
            core = Core(core_bin, core.install_dir).wait_banner()
            bearer = {"Authorization": "Bearer " + core.token(), "Content-Type": "application/json"}

            def ask(method, path, body=None, core=core, bearer=bearer):
                return core.request(method, path, headers=bearer, body=None if body is None else json.dumps(body).encode())

            rows = ask("GET", f"/api/projects/{project}/items?since=0").json()["items"]
            for row in rows:
                file = downloads / "demo" / row["path"]
                assert file.is_file(), (kill, row["path"], sorted(p.name for p in file.parent.iterdir()))
                assert file.read_bytes() == pattern(0, SIZE, seed_of[row["key"]]), (kill, row["path"])
    finally:
        core.terminate()
        server.close()


def test_a_picture_whose_thumbnail_process_was_killed_is_made_by_another(core_bin, tmp_path, monkeypatch):
    # The picture processes killed from outside while they wait for work: the
    # next thumbnail made is of the file's own picture, never "no picture".
    server = Server()
    site = tmp_path / "site"
    site.mkdir()
    for i in range(2):
        (site / f"p-{i}.png").write_bytes(png(40 + 10 * i, 30))
    (site / "index.html").write_text("".join(f'<a href="/tree{site}/p-{i}.png">p-{i}.png</a>' for i in range(2)))
    core, ask, downloads = local_files_core(core_bin, tmp_path, monkeypatch)
    try:
        made = ask("POST", "/api/projects", {"name": "pics", "sources": [server.url(f"/tree{site}/index.html")],
                                             "plugin_id": "local-files"})
        project = made.json()["id"]
        assert ask("POST", f"/api/projects/{project}/run", {}).status in (200, 202)
        deadline = time.monotonic() + 60
        while True:
            rows = ask("GET", f"/api/projects/{project}/items?since=0").json()["items"]
            if sum(row["state"] == "done" for row in rows) == 2:
                break
            assert time.monotonic() < deadline, rows
            time.sleep(0.05)
        first, second = sorted(rows, key=lambda row: row["path"])

        def thumb_of(item):
            thumb = ask("GET", f"/api/projects/{project}/thumb?item={item}")
            deadline = time.monotonic() + 30
            while thumb.status == 202 and time.monotonic() < deadline:
                time.sleep(0.1)
                thumb = ask("GET", f"/api/projects/{project}/thumb?item={item}")
            return thumb

        assert thumb_of(first["key"]).status == 200
        pictures = [pid for pid in children_of(core.process.pid)
                    if b"--thumb-worker" in pathlib.Path(f"/proc/{pid}/cmdline").read_bytes()]
        assert pictures
        for pid in pictures:
            os.kill(pid, signal.SIGKILL)
        while set(pictures) & set(children_of(core.process.pid)):
            time.sleep(0.01)
        # A thumbnail none was made of yet: made while the page waits.
        with sqlite3.connect(tmp_path / "install" / "projects" / project / "project.db") as db:
            db.execute("UPDATE item SET thumb_at = NULL WHERE key = ?", (second["key"],))
        for row, width in ((second, 50), (first, 40)):
            thumb = thumb_of(row["key"])
            assert (thumb.status, thumb.status == 200 and webp_size(thumb.body)) == (200, (width, 30)), thumb.body
    finally:
        core.terminate()
        server.close()
