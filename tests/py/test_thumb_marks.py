"""What the thumbnails of a large run teach of its items, through the real
core: every picture's measures land, and the loop stays free while they do."""
import json
import shutil
import sqlite3
import threading
import time

from conftest import FIXTURES, SANITIZED
from http_host_helpers import Core, ask
from run_helpers import ended, unruly

PICTURES = 3000
# Where a sanitizer slows every step, a body of megabytes takes longer to
# read, however free the loop.
SLOWER = 4 if SANITIZED else 1
# A change carrying the body is written and synced on the core's own lane,
# which a loaded disk can hold for seconds; a loop held by the measures kept
# such a body waiting for minutes.
BODY_BOUND = 5.0 * SLOWER


def measured(project_dir):
    with sqlite3.connect(f"file:{project_dir / 'project.db'}?mode=ro", uri=True, timeout=10) as db:
        return db.execute("SELECT COUNT(*) FROM item WHERE width IS NOT NULL AND thumb_at IS NOT NULL").fetchone()[0]


def test_the_measures_of_many_thumbnails_land_beside_a_free_loop(core_bin, tmp_path):
    install = tmp_path / "install"
    shutil.copytree(FIXTURES / "plugins" / "unruly", install / "plugins" / "unruly")
    core = Core(core_bin, install).wait_banner()
    try:
        project_id = unruly(core, tmp_path, "many", count=PICTURES, per_frame=200)
        other = unruly(core, tmp_path, "complete")
        project_dir = install / "projects" / project_id
        run = ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"]
        # A wide body, taken in many reads of the loop, and the loop's health,
        # again and again while the pictures are made and their measures land.
        body = {"description": "d" * 1_300_000}
        bodies, held = [], []
        done = threading.Event()

        def sending():
            while not done.is_set():
                began = time.monotonic()
                answer = ask(core, "PATCH", f"/api/projects/{other}", body)
                assert answer.status == 200, answer.body
                bodies.append(time.monotonic() - began)

        def probing():
            while not done.is_set():
                began = time.monotonic()
                assert core.get("/api/health").status == 200
                held.append(time.monotonic() - began)
                time.sleep(0.02)

        beside = [threading.Thread(target=sending), threading.Thread(target=probing)]
        for thread in beside:
            thread.start()
        try:
            assert ended(core, run, timeout=120)["result"] == "completed"
            deadline = time.monotonic() + 120
            while measured(project_dir) < PICTURES:
                assert time.monotonic() < deadline, measured(project_dir)
                time.sleep(0.2)
        finally:
            done.set()
            for thread in beside:
                thread.join(30)
        assert held and max(held) < 0.5 * SLOWER, sorted(held)[-5:]
        assert bodies and max(bodies) < BODY_BOUND, sorted(bodies)[-5:]
        rows = ask(core, "GET", f"/api/projects/{project_id}/items?since=0&limit=5").json()["items"]
        assert rows and all((row["width"], row["height"]) == (1, 1) for row in rows), rows
    finally:
        core.terminate()
