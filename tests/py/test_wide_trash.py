"""The trash of wide projects, through the real core: listed from what the
answer shows, so that no change waits behind a listing; a record forgotten
and the trash emptied without holding up the loop."""
import json
import shutil
import sqlite3
import threading
import time

import pytest

from conftest import FIXTURES
from http_host_helpers import Core, ask
from run_helpers import unruly

RECORDS = 30
MEMBERS = 200_000


def held_for(core, path="/api/health"):
    began = time.monotonic()
    assert core.get(path).status == 200
    return time.monotonic() - began


@pytest.fixture
def wide_trash(core_bin, tmp_path):
    """A core whose trash keeps RECORDS records of wide settings and answers,
    written as a core that deleted such projects keeps them."""
    install = tmp_path / "install"
    shutil.copytree(FIXTURES / "plugins" / "unruly", install / "plugins" / "unruly")
    Core(core_bin, install).wait_banner().terminate()
    settings = json.dumps({f"member-{n}": f"value-{n}" for n in range(MEMBERS)})
    sections = json.dumps({"extra": {f"answer-{n}": n for n in range(MEMBERS)}})
    with sqlite3.connect(install / "core.db") as db:
        db.executemany(
            "INSERT INTO deleted_project (id, name, destination, plugin_id, sources, tags, settings, "
            "section_settings, files_removed, deleted_at) VALUES (?, ?, '/nowhere', 'unruly', '[\"http://127.0.0.1/x\"]', "
            "'[\"wide\"]', ?, ?, 0, ?)",
            [(f"{n:016x}", f"wide-{n}", settings, sections, f"2020-01-01T00:00:{n:02}+00:00") for n in range(RECORDS)])
    core = Core(core_bin, install).wait_banner()
    try:
        yield core
    finally:
        if core.process.poll() is None:
            core.terminate()


def beside(task, probe):
    """Runs `task` in a thread and `probe` again and again meanwhile; what
    `task` answered and the figures `probe` gave."""
    answers, figures = [], []
    worker = threading.Thread(target=lambda: answers.append(task()))
    worker.start()
    while worker.is_alive():
        figures.append(probe())
        time.sleep(0.02)
    worker.join()
    return answers[0], figures


def test_a_wide_trash_is_listed_from_what_the_answer_shows_and_holds_no_change_up(wide_trash, tmp_path):
    core = wide_trash
    project_id = unruly(core, tmp_path, "complete")
    names = iter(range(1000))

    def renamed():
        began = time.monotonic()
        answer = ask(core, "PATCH", f"/api/projects/{project_id}", {"name": f"narrow-{next(names)}"})
        assert answer.status == 200, answer.body
        return time.monotonic() - began

    def listing():
        return [ask(core, "GET", "/api/trash") for _ in range(3)]

    listings, waits = beside(listing, renamed)
    for listed in listings:
        assert listed.status == 200, listed.body
        records = listed.json()["trash"]
        assert [r["name"] for r in records] == [f"wide-{n}" for n in reversed(range(RECORDS))]
        assert records[0]["tags"] == ["wide"] and records[0]["sources"] == ["http://127.0.0.1/x"]
        assert "settings" not in records[0] and "section_settings" not in records[0]
    assert waits and max(waits) < 0.5, waits


def test_forgetting_and_emptying_a_wide_trash_leave_the_loop_free(wide_trash):
    core = wide_trash

    def forgetting():
        forgotten = [ask(core, "DELETE", f"/api/trash/{n:016x}").status for n in range(5)]
        emptied = ask(core, "DELETE", "/api/trash").status
        return forgotten, emptied

    (forgotten, emptied), held = beside(forgetting, lambda: held_for(core))
    assert forgotten == [204] * 5 and emptied == 204
    assert held and max(held) < 0.5, held
    assert ask(core, "GET", "/api/trash").json()["trash"] == []
    again = ask(core, "DELETE", f"/api/trash/{0:016x}")
    assert (again.status, again.json()) == (404, {"detail": f"no trash record {0:016x}"})
