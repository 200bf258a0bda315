"""What the core writes of its own state, through the real core: a run's end
is recorded whatever holds core.db's lock meanwhile, a kill right after it
leaves the run in the lifetime totals, a deletion that frees many wide
trash records never holds up the core's other writes, and a full disk
refuses changes at once while reads and the run's end wait for nothing."""
import errno
import shutil
import sqlite3
import subprocess
import threading
import time

import pytest

from conftest import FIXTURES
from http_host_helpers import Core, ask, killed_at_stop
from run_helpers import ended, unruly

ENDING = {"class": "state", "records": [{"kind": "outcome", "result": "completed"}]}
LANDING = {"class": "state", "records": [{"kind": "item", "key": "a", "url": "http://127.0.0.1/a", "path": "a.bin"},
                                         {"kind": "outcome", "result": "completed"}]}


def install_with_unruly(tmp_path):
    install = tmp_path / "install"
    shutil.copytree(FIXTURES / "plugins" / "unruly", install / "plugins" / "unruly")
    return install


def files_downloaded(core):
    about = ask(core, "GET", "/api/about")
    assert about.status == 200, about.body
    return about.json()["downloaded"]["files"]


def last_result(core, project_id):
    """The result of the project's last run, as its card shows it."""
    return ask(core, "GET", f"/api/projects/{project_id}").json()["run"]["result"]


def held_for(core):
    """Seconds the loop took to answer its health."""
    began = time.monotonic()
    assert core.get("/api/health").status == 200
    return time.monotonic() - began


def test_a_run_that_ends_while_another_holds_core_db_records_its_end(core_bin, tmp_path):
    install = install_with_unruly(tmp_path)
    core = Core(core_bin, install).wait_banner()
    gate = tmp_path / "end-now"
    project_id = unruly(core, tmp_path, "script", script=[{"until_exists": str(gate)}, LANDING])
    run = ask(core, "POST", f"/api/projects/{project_id}/run", {}).json()
    # Held longer than the busy time-out: a write the core gives up on then
    # is lost, and the run reads as crashed at the next start.
    outside = sqlite3.connect(install / "core.db", isolation_level=None, timeout=10)
    try:
        outside.execute("BEGIN IMMEDIATE")
        gate.touch()
        assert ended(core, run["id"])["result"] == "completed"
        assert held_for(core) < 1.0
        time.sleep(6.5)
        assert held_for(core) < 1.0
    finally:
        outside.execute("ROLLBACK")
        outside.close()
    deadline = time.monotonic() + 30
    while files_downloaded(core) != 1:
        assert time.monotonic() < deadline, "the run's end never reached the totals"
        time.sleep(0.1)
    assert core.terminate() == 0
    again = Core(core_bin, install).wait_banner()
    try:
        assert last_result(again, project_id) == "completed"
        assert files_downloaded(again) == 1
    finally:
        again.terminate()


# Changes asked together while another program holds core.db past the busy
# time-out, behind a run's end kept for it: the first waits the time-out
# out, the others are refused in moments rather than each waiting it out in
# turn, a read answers meanwhile, and once a change is written again a short
# hold is waited out as before.
def test_changes_asked_while_another_holds_core_db_are_refused_in_turn_without_waiting_again(core_bin, tmp_path):
    install = install_with_unruly(tmp_path)
    core = Core(core_bin, install).wait_banner()
    gate = tmp_path / "end-now"
    try:
        project_id = unruly(core, tmp_path, "script", script=[{"until_exists": str(gate)}, ENDING])
        run = ask(core, "POST", f"/api/projects/{project_id}/run", {}).json()
        assert ask(core, "GET", f"/api/projects/{project_id}").status == 200
        changes = [("PATCH", f"/api/projects/{project_id}", {"name": f"renamed {n}"}) for n in range(2)] + \
                  [("PATCH", "/api/settings/core", {"values": {"max_runs": 3 + n}}) for n in range(2)]
        outside = sqlite3.connect(install / "core.db", isolation_level=None, timeout=10, check_same_thread=False)
        try:
            outside.execute("BEGIN IMMEDIATE")
            gate.touch()
            assert ended(core, run["id"])["result"] == "completed"
            answers = [None] * len(changes)
            began = time.monotonic()

            def change(n):
                answers[n] = (ask(core, *changes[n]), time.monotonic() - began)

            asking = [threading.Thread(target=change, args=(n,)) for n in range(len(changes))]
            for thread in asking:
                thread.start()
            for thread in asking:
                thread.join(60)
            assert None not in answers, "a change got no answer within the client's time-out"
            for answer, _ in answers:
                assert answer.status == 503, answer.body
                assert str(install / "core.db") in answer.json()["detail"], answer.body
            assert max(took for _, took in answers) < 9.0, [took for _, took in answers]
            assert held_for(core) < 1.0
            read = time.monotonic()
            assert ask(core, "GET", f"/api/projects/{project_id}").status == 200
            assert time.monotonic() - read < 1.0
        finally:
            outside.execute("ROLLBACK")
        assert ask(core, *changes[0]).status == 200
        # Written again: the busy time-out holds once more.
        outside.execute("BEGIN IMMEDIATE")
        releasing = threading.Timer(1.0, lambda: outside.execute("ROLLBACK"))
        releasing.start()
        try:
            assert ask(core, *changes[2]).status == 200
        finally:
            releasing.join()
            outside.close()
        assert core.terminate() == 0
        core = Core(core_bin, install).wait_banner()
        assert ask(core, "GET", f"/api/projects/{project_id}").json()["name"] == "renamed 0"
        assert core_values(core)["max_runs"] == 3
        assert last_result(core, project_id) == "completed"
    finally:
        core.terminate()


def test_a_core_killed_right_after_a_run_ended_keeps_the_run_in_its_totals(core_bin, tmp_path):
    install = install_with_unruly(tmp_path)
    first = Core(core_bin, install, env={"KS_TEST_STOP_AT": "run-end:committed"}).wait_banner()
    project_id = unruly(first, tmp_path, "script", script=[LANDING])
    assert ask(first, "POST", f"/api/projects/{project_id}/run", {}).status == 200
    killed_at_stop(first)
    again = Core(core_bin, install).wait_banner()
    try:
        assert last_result(again, project_id) == "completed"
        assert files_downloaded(again) == 1
        # A second start adds nothing again.
        assert again.terminate() == 0
        third = Core(core_bin, install).wait_banner()
        try:
            assert files_downloaded(third) == 1
        finally:
            third.terminate()
    finally:
        if again.process.poll() is None:
            again.terminate()


RECORDS = 60
RECORD_SIZE = 4 * 1024 * 1024


def test_freeing_many_wide_trash_records_holds_up_no_other_write(core_bin, tmp_path):
    install = install_with_unruly(tmp_path)
    Core(core_bin, install).wait_banner().terminate()
    # Records as a core that kept many wide projects would hold them; each is
    # freed at the next deletion, the trash now keeping one.
    with sqlite3.connect(install / "core.db") as db:
        wide = "x" * RECORD_SIZE
        db.executemany(
            "INSERT INTO deleted_project (id, name, destination, plugin_id, sources, settings, files_removed, "
            "deleted_at) VALUES (?, ?, '/nowhere', NULL, '[]', ?, 0, '2020-01-01T00:00:00+00:00')",
            [(f"{n:016x}", f"old-{n}", wide) for n in range(RECORDS)])
    core = Core(core_bin, install).wait_banner()
    try:
        assert ask(core, "PATCH", "/api/settings/core", {"values": {"trash_limit": 1}}).status == 200
        project_id = unruly(core, tmp_path, "complete")
        # Beside the deletion, a write of the loop's own, again and again,
        # and the loop's health.
        done = threading.Event()
        statuses, held = [], []

        def writing():
            while not done.is_set():
                changed = ask(core, "PATCH", "/api/settings/core", {"values": {"max_runs": 2 + len(statuses) % 2}})
                statuses.append(changed.status)

        def answering():
            while not done.is_set():
                held.append(held_for(core))
                time.sleep(0.02)

        beside = [threading.Thread(target=writing), threading.Thread(target=answering)]
        for thread in beside:
            thread.start()
        try:
            deleted = ask(core, "DELETE", f"/api/projects/{project_id}")
            # The deletion answers once its own commit is in; the records
            # over the ceiling go after it, while the writes go on.
            # Counted beside the core: the planted records are no settings
            # the core could read back.
            deadline = time.monotonic() + 120
            listed = []
            with sqlite3.connect(install / "core.db", timeout=10) as beside_db:
                while not listed or listed[-1] != ["complete"]:
                    assert time.monotonic() < deadline, "the records over the ceiling were never freed"
                    listed.append([name for (name,) in beside_db.execute("SELECT name FROM deleted_project")])
                    time.sleep(0.1)
        finally:
            done.set()
            for thread in beside:
                thread.join(30)
        assert deleted.status == 200, deleted.body
        assert statuses and set(statuses) == {200}, statuses
        assert held and max(held) < 1.0, held
        assert len(listed[0]) > 1, "the deletion waited for the records over the ceiling to go"
        assert [r["name"] for r in ask(core, "GET", "/api/trash").json()["trash"]] == ["complete"]
    finally:
        core.terminate()


HOLD = 3.0


def core_values(core):
    owners = ask(core, "GET", "/api/settings").json()["owners"]
    return next(owner["values"] for owner in owners if owner["owner"] == "core")


def root_of_bookmarks(core):
    return ask(core, "GET", "/api/bookmarks").json()["roots"][0]["id"]


# A change the loop itself takes in, the status it answers and a check that
# it was written.
CHANGES = {
    "settings": (lambda core: ("PATCH", "/api/settings/core", {"values": {"max_runs": 2}}), 200,
                 lambda core: core_values(core)["max_runs"] == 2),
    "setting reset": (lambda core: ("POST", "/api/settings/core/reset", {"key": "trash_limit"}), 200,
                      lambda core: core_values(core)["trash_limit"] == 50),
    "bookmark": (lambda core: ("POST", "/api/bookmarks", {"parent": root_of_bookmarks(core),
                                                           "url": "https://held.test/"}), 201,
                 lambda core: "held.test" in ask(core, "GET", "/api/bookmarks").body.decode()),
}


@pytest.mark.parametrize("kind", CHANGES)
def test_a_change_beside_a_long_write_of_core_db_keeps_the_loop_answering(core_bin, tmp_path, kind):
    request, status, written = CHANGES[kind]
    core = Core(core_bin, tmp_path / "install").wait_banner()
    try:
        assert ask(core, "PATCH", "/api/settings/core", {"values": {"trash_limit": 7}}).status == 200
        method, path, body = request(core)
        # Another connection holds core.db's write lock for HOLD seconds, as a
        # wide change on the lane does: the change waits for it, the loop must
        # not.
        outside = sqlite3.connect(tmp_path / "install" / "core.db", isolation_level=None, timeout=10,
                                  check_same_thread=False)
        answers, held = [], []
        changing = threading.Thread(target=lambda: answers.append(ask(core, method, path, body)))
        try:
            outside.execute("BEGIN IMMEDIATE")
            began = time.monotonic()
            changing.start()
            time.sleep(0.3)
            answering = threading.Thread(target=lambda: held.append(held_for(core)))
            answering.start()
            answering.join(max(0.0, HOLD - (time.monotonic() - began)))
        finally:
            outside.execute("ROLLBACK")
            outside.close()
        answering.join(30)
        changing.join(30)
        assert held and held[0] < 1.0, held
        assert answers and answers[0].status == status, answers and answers[0].body
        assert written(core)
    finally:
        core.terminate()


class SmallDisk:
    """A small tmpfs of its own, for an install whose disk fills up."""

    def __init__(self, path):
        self.path = path
        path.mkdir()
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m,mode=0700", "tmpfs", str(path)],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            pytest.skip("a small tmpfs cannot be mounted here: " + mounted.stderr.strip())
        self.filler = path / "filler"

    def fill(self):
        with open(self.filler, "wb", buffering=0) as filler:
            try:
                while True:
                    filler.write(b"\0" * 65536)
            except OSError as full:
                assert full.errno == errno.ENOSPC, full

    def free(self):
        self.filler.unlink()

    def unmount(self):
        subprocess.run(["umount", "-l", str(self.path)], check=True)


@pytest.fixture
def small_disk(tmp_path):
    disk = SmallDisk(tmp_path / "disk")
    try:
        yield disk
    finally:
        disk.unmount()


# A change of core.db a person asks for, the status it answers once there is
# room, and what it left, read back after a restart.
FULL_DISK_WRITES = {
    "creation": (lambda tmp_path, made: ("POST", "/api/projects", {
        "name": "second", "sources": ["http://127.0.0.1/y"], "plugin_id": "unruly",
        "destination": str(tmp_path / "second"), "settings": {"mode": "complete"}}), 201,
        lambda core, made: "second" in [p["name"] for p in ask(core, "GET", "/api/projects").json()["projects"]]),
    "rename": (lambda tmp_path, made: ("PATCH", f"/api/projects/{made}", {"name": "renamed"}), 200,
               lambda core, made: ask(core, "GET", f"/api/projects/{made}").json()["name"] == "renamed"),
    "settings": (lambda tmp_path, made: ("PATCH", "/api/settings/core", {"values": {"max_runs": 3}}), 200,
                 lambda core, made: core_values(core)["max_runs"] == 3),
}


# With core.db's disk full, the end of a run that was under way is kept to
# be written once there is room; meanwhile a change is refused at once and
# says why, a read answers as ever, and afterwards the same change goes
# through and the run's end is there after a restart.
@pytest.mark.parametrize("change", FULL_DISK_WRITES)
def test_a_full_disk_refuses_changes_at_once_and_keeps_a_runs_end(core_bin, tmp_path, small_disk, change):
    request, status, written = FULL_DISK_WRITES[change]
    install = install_with_unruly(small_disk.path)
    gate = tmp_path / "end-now"
    core = Core(core_bin, install).wait_banner()
    try:
        project_id = unruly(core, tmp_path, "script",
                            script=[{"until_exists": str(gate)}, ENDING])
        run = ask(core, "POST", f"/api/projects/{project_id}/run", {}).json()
        # The run's start is written before anything read after it.
        assert ask(core, "GET", f"/api/projects/{project_id}").status == 200
        small_disk.fill()
        gate.touch()
        result = ended(core, run["id"])["result"]
        method, path, body = request(tmp_path, project_id)
        refused = ask(core, method, path, body)
        assert refused.status == 507, refused.body
        detail = refused.json()["detail"]
        assert str(install / "core.db") in detail and "full" in detail, detail
        shown = ask(core, "GET", f"/api/projects/{project_id}")
        assert (shown.status, shown.json()["name"]) == (200, "script"), shown.body
        small_disk.free()
        changed = ask(core, method, path, body)
        assert changed.status == status, changed.body
        assert core.terminate() == 0
        core = Core(core_bin, install).wait_banner()
        assert written(core, project_id)
        assert last_result(core, project_id) == result
    finally:
        core.terminate()
