"""A long run through the real core, the core killed outright at random
moments and started again on the same install: every item the registry calls
done has its whole, right file, and the run that finishes the work asks the
server for no finished file again."""
import hashlib
import random
import shutil
import signal
import time
from urllib.parse import parse_qs, urlsplit

import pytest

from conftest import FIXTURES
from http_host_helpers import Core, ask
from pump_helpers import Server, pattern

FILES = 200
SIZE = 16384
# Each file comes in four slow pieces: the whole run lasts a few seconds.
SLOW = "&piece=4096&delay=0.1"
KILLS = 20
SEED = 20261226


@pytest.fixture
def server():
    running = Server()
    try:
        yield running
    finally:
        running.close()


def done_items(core, project_id):
    rows, offset = [], 0
    while True:
        page = ask(core, "GET", f"/api/projects/{project_id}/items?state=done&offset={offset}&limit=200")
        assert page.status == 200, page.body
        items = page.json()["items"]
        rows.extend(items)
        if not items:
            return rows
        offset += len(items)


def seed_of(url):
    return int(parse_qs(urlsplit(url).query)["seed"][0])


def check_done(core, project_id, destination):
    """The done items, each checked against what the server sends for it."""
    rows = done_items(core, project_id)
    expected = {i: hashlib.sha256(pattern(0, SIZE, i)).hexdigest() for i in range(1, FILES + 1)}
    for row in rows:
        assert row["state"] == "done"
        body = (destination / row["path"]).read_bytes()
        seed = seed_of(row["key"])
        assert row["path"] == f"file-{seed:03}.bin", row
        assert len(body) == SIZE, row
        assert hashlib.sha256(body).hexdigest() == expected[seed], row
    return {seed_of(row["key"]) for row in rows}


def start(core, project_id):
    """Takes the restore offer a killed core left, else starts the run again."""
    taken = ask(core, "POST", "/api/queue/restore")
    if taken.status == 200:
        return
    assert taken.status == 404, taken.body
    started = ask(core, "POST", f"/api/projects/{project_id}/run", {})
    assert started.status == 200, started.body


def asked_for(server, since):
    return [seed_of(entry["path"]) for entry in server.requests()[since:] if entry["path"].startswith("/bytes/")]


def test_kills_at_random_moments_lose_and_refetch_nothing(core_bin, tmp_path, server):
    install = tmp_path / "install"
    shutil.copytree(FIXTURES / "plugins" / "local-files", install / "plugins" / "local-files")
    destination = tmp_path / "many"
    moments = random.Random(SEED)

    core = Core(core_bin, install).wait_banner()
    made = ask(core, "POST", "/api/projects", {"name": "many", "sources": [server.url(f"/list/{FILES}?size={SIZE}{SLOW}")],
                                                "plugin_id": "local-files", "destination": str(destination)})
    assert made.status == 201, made.body
    project_id = made.json()["id"]
    assert ask(core, "POST", f"/api/projects/{project_id}/run", {}).status == 200

    last_start = None
    for _ in range(KILLS):
        time.sleep(moments.uniform(0.05, 1.0))
        core.process.send_signal(signal.SIGKILL)
        core.stop_output(wait=True)
        # A killed core leaves its listen file behind: the next one is ready only once it writes its own.
        (install / "core-listen").unlink(missing_ok=True)
        core = Core(core_bin, install).wait_banner()
        last_start = (len(server.requests()), check_done(core, project_id, destination))
        # The card counts what the killed run landed, not what its last finished run left.
        card = ask(core, "GET", f"/api/projects/{project_id}").json()
        assert (card["files_count"], card["files_size"]) == (len(last_start[1]), len(last_start[1]) * SIZE), card
        start(core, project_id)

    # Work on until every file is done; the run started last is the one checked.
    try:
        while True:
            deadline = time.monotonic() + 120
            while ask(core, "GET", "/api/runs").json()["runs"]:
                assert time.monotonic() < deadline, "the run never ended"
                time.sleep(0.05)
            finished = check_done(core, project_id, destination)
            if len(finished) == FILES:
                break
            last_start = (len(server.requests()), finished)
            start(core, project_id)
        since, done_before = last_start
        assert len(done_before) < FILES
        refetched = set(asked_for(server, since)) & done_before
        assert not refetched, sorted(refetched)
    finally:
        core.terminate()
