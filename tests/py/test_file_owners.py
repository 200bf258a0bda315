"""Whose file stands at a name, through the real serving core: projects of
the local-files plugin sharing one folder, runs stopped or killed and taken
up again, files recognised or fetched beside what stands at their names.
Every done item's file is its own file, and no two items name one file."""
import fcntl
import html
import shutil
import signal
import time

import pytest

from conftest import FIXTURES
from http_host_helpers import Core, ask
from pump_helpers import Server, pattern
from run_helpers import ended


@pytest.fixture(scope="module")
def server():
    running = Server()
    yield running
    running.close()


def install(tmp_path, name):
    folder = tmp_path / name
    shutil.copytree(FIXTURES / "plugins" / "local-files", folder / "plugins" / "local-files")
    return folder


def started(core_bin, folder, subfolders=True):
    core = Core(core_bin, folder).wait_banner()
    if not subfolders:
        assert ask(core, "PATCH", "/api/settings/core", {"values": {"project_subfolders": False}}).status == 200
    return core


def project(core, server, tmp_path, name, links, page_name=None, **fields):
    """A project of the local-files plugin over a page of (address, name) links, with any other fields of its
    creation (a destination, settings); answers its id."""
    page = tmp_path / f"{page_name or name}.html"
    page.write_text("".join(f'<a href="{html.escape(href)}">{html.escape(text)}</a>\n' for href, text in links))
    made = ask(core, "POST", "/api/projects", {"name": name, "sources": [server.url(f"/tree{page}")],
                                               "plugin_id": "local-files", **fields})
    assert made.status == 201, made.body
    return made.json()["id"]


def run_to_end(core, project_id):
    answer = ask(core, "POST", f"/api/projects/{project_id}/run")
    assert answer.status == 200, answer.body
    return ended(core, answer.json()["id"])


def items_of(core, project_id):
    answer = ask(core, "GET", f"/api/projects/{project_id}/items?since=0&limit=1000")
    assert answer.status == 200, answer.body
    return answer.json()["items"]


def leave_run(core, run_id, left_by, folder):
    """The run left with its partial file: "a stop", or its core killed
    outright (the worker goes with it)."""
    if left_by == "a stop":
        assert ask(core, "POST", f"/api/runs/{run_id}/stop").status == 200
        assert ended(core, run_id)["state"] == "finished"
    else:
        core.process.send_signal(signal.SIGKILL)
        core.stop_output(wait=True)
        (folder / "core-listen").unlink(missing_ok=True)


def wait_unlocked(part, timeout=60):
    """Waits until no process holds the partial file's lock any more."""
    deadline = time.monotonic() + timeout
    with open(part, "rb") as held:
        while True:
            try:
                fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
                fcntl.flock(held, fcntl.LOCK_UN)
                return
            except BlockingIOError:
                assert time.monotonic() < deadline, f"{part} is still being written"
                time.sleep(0.01)


def wait_for_bytes(part, at_least=10000, timeout=60):
    deadline = time.monotonic() + timeout
    while not (part.exists() and part.stat().st_size >= at_least):
        assert time.monotonic() < deadline, f"nothing was written to {part}"
        time.sleep(0.01)


# Two projects download into one folder. The first one's partial file is
# left unfinished: its run stopped, or its core and worker killed outright.
# The second project's file of the same name (another file) never takes that
# partial file over, in the same core or in another core sharing the
# folder, and the first one's later run ends it with its own bytes.
@pytest.mark.parametrize("left_by", ["a stop", "a kill"])
def test_a_partial_file_is_taken_up_only_by_the_file_that_left_it(core_bin, server, tmp_path, monkeypatch, left_by):
    downloads = tmp_path / "Downloads"
    downloads.mkdir()
    monkeypatch.setenv("KS_DOWNLOADS_DIR", str(downloads))
    first_install, second_install = install(tmp_path, "first"), install(tmp_path, "second")
    slow = server.url(f"/bytes/150000?seed=1&piece=1000&delay=0.02&etag=%22a%22&n=a-{left_by[2:]}")
    other = server.url(f"/bytes/100000?seed=2&etag=%22b%22&n=b-{left_by[2:]}")
    core = started(core_bin, first_install, subfolders=False)
    second = None
    try:
        a = project(core, server, tmp_path, "a", [(slow, "same.bin")])
        b_core = core
        run_id = ask(core, "POST", f"/api/projects/{a}/run").json()["id"]
        wait_for_bytes(downloads / "same.bin.part")
        leave_run(core, run_id, left_by, first_install)
        if left_by != "a stop":
            wait_unlocked(downloads / "same.bin.part")
            second = b_core = started(core_bin, second_install, subfolders=False)
        b = project(b_core, server, tmp_path, "b", [(other, "same.bin")])
        assert run_to_end(b_core, b)["result"] == "completed"
        if left_by == "a kill":
            core = started(core_bin, first_install, subfolders=False)
        before = len(server.requests())
        assert run_to_end(core, a)["result"] == "completed"
        (item_a,) = items_of(core, a)
        (item_b,) = items_of(b_core, b)
        assert item_a["state"] == item_b["state"] == "done", (item_a, item_b)
        assert item_a["path"] != item_b["path"]
        assert (downloads / item_a["path"]).read_bytes() == pattern(0, 150000, 1)
        assert (downloads / item_b["path"]).read_bytes() == pattern(0, 100000, 2)
        if left_by == "a stop":
            # The stopped file went on from where it was.
            (asked,) = [r for r in server.requests()[before:] if r["path"].endswith("n=a-stop")]
            assert item_a["path"] == "same.bin" and asked["headers"].get("range", "").startswith("bytes=")
            assert not list(downloads.glob("*.part"))
    finally:
        for running in (core, second):
            if running is not None and running.process.poll() is None:
                running.terminate()


# Two projects of one name without a destination of their own share one
# folder. The second one's files carry the first one's names but are other
# files, of another size than the server declares for them: none is taken
# for the second project's own, each is fetched beside, and the first
# project's files stay as they were.
def test_a_file_of_another_size_at_the_name_is_not_recognised(core_bin, server, tmp_path, monkeypatch):
    downloads = tmp_path / "Downloads"
    downloads.mkdir()
    monkeypatch.setenv("KS_DOWNLOADS_DIR", str(downloads))
    core = started(core_bin, install(tmp_path, "install"))
    try:
        names = [f"f-{i}.bin" for i in range(1, 6)]
        first = project(core, server, tmp_path, "twin", [(server.url(f"/bytes/4096?seed={i}&n=t1-{i}"), name)
                                                         for i, name in enumerate(names, start=1)], "first")
        assert run_to_end(core, first)["result"] == "completed"
        second = project(core, server, tmp_path, "twin", [(server.url(f"/bytes/9000?seed={100 + i}&n=t2-{i}"), name)
                                                          for i, name in enumerate(names, start=1)], "second")
        assert run_to_end(core, second)["result"] == "completed"
        folder = downloads / "twin"
        firsts = {row["key"]: row for row in items_of(core, first)}
        seconds = {row["key"]: row for row in items_of(core, second)}
        for i, name in enumerate(names, start=1):
            mine = seconds[server.url(f"/bytes/9000?seed={100 + i}&n=t2-{i}")]
            theirs = firsts[server.url(f"/bytes/4096?seed={i}&n=t1-{i}")]
            assert mine["state"] == theirs["state"] == "done"
            assert theirs["path"] == name and mine["path"] != name, (mine, theirs)
            assert (folder / mine["path"]).read_bytes() == pattern(0, 9000, 100 + i)
            assert (folder / name).read_bytes() == pattern(0, 4096, i)
    finally:
        core.terminate()


# A folder holding a file at a name that several links of one run want, and
# that fits every one of them: one of them takes it, and each other link is
# fetched beside it under a name of its own, though none of them has a
# record in the core yet when it asks.
def test_links_of_one_run_wanting_one_standing_file_take_it_once(core_bin, server, tmp_path):
    destination = tmp_path / "dest"
    destination.mkdir()
    (destination / "same.bin").write_bytes(b"x" * 500)
    core = started(core_bin, install(tmp_path, "install"))
    try:
        links = [(server.url(f"/bytes/500?seed={i}&n=s-{i}"), "same.bin") for i in range(6)]
        six = project(core, server, tmp_path, "six", links, destination=str(destination))
        assert run_to_end(core, six)["result"] == "completed"
        rows = items_of(core, six)
        assert len(rows) == 6 and all(row["state"] == "done" for row in rows), rows
        paths = [row["path"] for row in rows]
        assert len(set(paths)) == 6 and paths.count("same.bin") == 1, paths
        assert (destination / "same.bin").read_bytes() == b"x" * 500
        for row in rows:
            if row["path"] != "same.bin":
                seed = int(row["key"].split("seed=")[1].split("&")[0])
                assert (destination / row["path"]).read_bytes() == pattern(0, 500, seed)
    finally:
        core.terminate()


# Another program's partial file at a name holds that name for the whole of
# a run that lands many files in its folder: those standing before the run,
# and one made while the run is under way, long after the folder's names
# were first asked about; one removed meanwhile leaves its name free again.
# Each small body comes in one piece with its length, so that it is written
# whole and named at once. Six slow links (their addresses sort between the
# others', as the links are taken about in turn) hold every connection for a
# while; the names changed meanwhile are of files the server was not yet
# asked for, the last of them.
def test_another_programs_partial_file_holds_its_name_all_through_a_long_run(core_bin, server, tmp_path):
    destination = tmp_path / "dest"
    destination.mkdir()
    standing = range(290, 300)
    for i in standing:
        (destination / f"f-{i}.bin.part").write_bytes(b"another program's")
    core = started(core_bin, install(tmp_path, "install"))
    try:
        def fast(i):
            return (server.url(f"/bytes/600?n={'a' if i < 100 else 'c'}{i:03d}&seed={i % 200}&together=1"),
                    f"f-{i}.bin")
        links = [fast(i) for i in range(100)]
        links += [(server.url(f"/bytes/600?n=b{i}&piece=100&delay=0.5"), f"s-{i}.bin") for i in range(6)]
        links += [fast(i) for i in range(100, 300)]
        named = {url: name.removesuffix(".bin") for url, name in links}
        made = project(core, server, tmp_path, "long", links, destination=str(destination))
        answer = ask(core, "POST", f"/api/projects/{made}/run")
        assert answer.status == 200, answer.body
        deadline = time.monotonic() + 60
        while sum(row["state"] == "done" for row in items_of(core, made)) < 100:
            assert time.monotonic() < deadline, "the first files never landed"
            time.sleep(0.02)
        asked = {request["path"].split("n=")[1].split("&")[0] for request in server.requests()
                 if "/bytes/600?n=" in request["path"]}
        freed = max(i for i in standing if f"c{i}" not in asked)
        held = max(i for i in range(280, 290) if f"c{i}" not in asked)
        (destination / f"f-{held}.bin.part").write_bytes(b"another program's")
        (destination / f"f-{freed}.bin.part").unlink()
        assert ended(core, answer.json()["id"])["result"] == "completed"
        rows = {named[row["url"]]: row for row in items_of(core, made)}
        assert len(rows) == 306 and all(row["state"] == "done" for row in rows.values())
        beside = {f"f-{i}" for i in [*standing, held] if i != freed}
        for name in beside:
            assert rows[name]["path"] not in (f"{name}.bin", f"{name}.bin.part"), rows[name]
            assert (destination / f"{name}.bin.part").read_bytes() == b"another program's"
            assert not (destination / f"{name}.bin").exists()
        assert [name for name in rows if name not in beside and rows[name]["path"] != f"{name}.bin"] == []
        for i in range(300):
            assert (destination / rows[f"f-{i}"]["path"]).read_bytes() == pattern(0, 600, i % 200)
    finally:
        core.terminate()


# Several links of one run want one name: one lands at it, the others beside
# it under variants of their own. The project is deleted with its files kept
# and taken back from the trash, so that no row of the core names any file
# any more, and run again: each link takes back the very file it landed (the
# one at the name or its own variant), of one size with the others or not,
# nothing is fetched again and no file is left that no row names. Told to
# refresh files that no longer fit, each writes over its own file there.
@pytest.mark.parametrize("sizes, on_existing, cut", [
    ("one size", "recognise", False),
    ("sizes of their own", "recognise", False),
    ("one size", "refresh", True),
])
def test_links_of_one_run_placed_beside_one_name_take_their_files_back(core_bin, server, tmp_path, sizes,
                                                                       on_existing, cut):
    destination = tmp_path / "dest"
    destination.mkdir()
    core = started(core_bin, install(tmp_path, "install"))
    try:
        size = {i: 700 + (i if sizes == "sizes of their own" else 0) for i in range(6)}
        links = [(server.url(f"/bytes/{size[i]}?seed={i}&n=back-{i}"), "same.bin") for i in range(6)]
        first = project(core, server, tmp_path, "back", links, destination=str(destination),
                        settings={"on_existing": on_existing})
        assert run_to_end(core, first)["result"] == "completed"
        landed = {row["key"]: row["path"] for row in items_of(core, first)}
        assert len(set(landed.values())) == 6 and "same.bin" in landed.values(), landed
        files = sorted(path.name for path in destination.iterdir())
        assert files == sorted(landed.values())
        if cut:
            for name in files:
                (destination / name).write_bytes(b"old")

        assert ask(core, "DELETE", f"/api/projects/{first}").status == 200
        (record,) = ask(core, "GET", "/api/trash").json()["trash"]
        restored = ask(core, "POST", f"/api/trash/{record['id']}/restore")
        assert restored.status == 201, restored.body
        again = restored.json()["id"]
        assert items_of(core, again) == []
        assert run_to_end(core, again)["result"] == "completed"
        rows = items_of(core, again)
        assert all(row["state"] == "done" for row in rows), rows
        assert {row["key"]: row["path"] for row in rows} == landed
        assert sorted(path.name for path in destination.iterdir()) == files
        for i, (href, _) in enumerate(links):
            assert (destination / landed[href]).read_bytes() == pattern(0, size[i], i)
        entries = ask(core, "GET", f"/api/projects/{again}/journal?limit=50").json()["entries"]
        recognised = [entry["params"]["count"] for entry in entries if entry["key"] == "transfer.recognised"]
        assert recognised == ([] if cut else [6]), entries
    finally:
        core.terminate()


# A destination holding the core's install folder, as a home folder would,
# and a site whose links are named into the install folder's place: the
# core's own files are neither written over nor taken as done, nothing new
# is written among them, no row names them, and each such file fails
# saying why. The run's other file lands as ever.
def test_links_named_into_the_cores_own_folder_put_nothing_there(core_bin, server, tmp_path):
    home = tmp_path / "home"
    folder = install(home, ".kestrin")
    core = started(core_bin, folder)
    try:
        own = folder.resolve()
        (own / "queue.json").touch(exist_ok=True)
        token = (own / "access-token").read_bytes()
        # Each of the core's files offered at its own size, so that it would be
        # taken as the item's own; and names new to the folder, to be written.
        # A link in the destination leading into it names the same files.
        (home / "shortcut").symlink_to(own)
        sizes = {".kestrin/access-token": len(token),
                 ".kestrin/queue.json": (own / "queue.json").stat().st_size or 1,
                 ".kestrin/core.db": (own / "core.db").stat().st_size, ".kestrin/fresh.bin": 700,
                 ".kestrin/projects/fresh.bin": 800, ".kestrin/plugins/local-files/fresh.bin": 900,
                 "shortcut/access-token": len(token), "shortcut/fresh.bin": 1000}
        links = [(server.url(f"/bytes/{size}?seed={n}&n=own-{n}"), name)
                 for n, (name, size) in enumerate(sizes.items(), start=1)]
        links.append((server.url("/bytes/600?seed=50&n=own-fine"), "fine.bin"))
        project_id = project(core, server, tmp_path, "home", links, page_name="own", destination=str(home))
        assert run_to_end(core, project_id)["result"] == "completed"
        assert [(row["key"], row["path"]) for row in items_of(core, project_id)] == [(links[-1][0], "fine.bin")]
        failed = ask(core, "GET", f"/api/projects/{project_id}/items?state=failed&limit=50").json()["items"]
        assert sorted((row["key"], row["path"]) for row in failed) == sorted((href, None) for href, _ in links[:-1])
        assert (home / "fine.bin").read_bytes() == pattern(0, 600, 50)
        assert (own / "access-token").read_bytes() == token
        served = {pattern(0, size, n) for n, size in enumerate(sizes.values(), start=1)}
        within = [path for path in own.rglob("*") if path.is_file()]
        assert not [path for path in within if path.name.startswith("fresh") or path.name.endswith(".part")]
        assert not [path for path in within if path.stat().st_size in sizes.values() and path.read_bytes() in served]
        entries = ask(core, "GET", f"/api/projects/{project_id}/journal?limit=50").json()["entries"]
        refused = {entry["params"].get("path") for entry in entries if entry["key"] == "download.path_refused"}
        assert refused == set(sizes), entries
        assert all(f"the core's own folder: {own}" in entry["params"]["detail"]
                   for entry in entries if entry["key"] == "download.path_refused")
        # The core's own records are as they were: its projects all there.
        assert [p["id"] for p in ask(core, "GET", "/api/projects").json()["projects"]] == [project_id]
    finally:
        core.terminate()
