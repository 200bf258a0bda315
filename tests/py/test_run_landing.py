"""What a run's worker reports, landed through the real core: batches beside
the project's other writers, frames merged into one write, the live counts,
the worker's figures and what a crash left."""
import json
import os
import shutil
import signal
import sqlite3
import threading
import time

import pytest

from conftest import FIXTURES
from http_host_helpers import Core, Events, ask
from run_helpers import ended, unruly


@pytest.fixture
def core(core_bin, tmp_path):
    install = tmp_path / "install"
    shutil.copytree(FIXTURES / "plugins" / "unruly", install / "plugins" / "unruly")
    running = Core(core_bin, install).wait_banner()
    try:
        yield running
    finally:
        running.terminate()


def test_large_runs_land_every_batch_beside_marks_and_thumbnails(core, tmp_path):
    count = 6000
    projects = [unruly(core, tmp_path, "many", destination=tmp_path / f"many-{n}", count=count, per_frame=20)
                for n in range(2)]
    marking = threading.Event()
    marks = []

    def mark(project_id):
        favourite = True
        while not marking.is_set():
            answer = ask(core, "PATCH", f"/api/projects/{project_id}/items", {"scope": "all", "favorite": favourite})
            marks.append((answer.status, answer.body))
            favourite = not favourite

    markers = [threading.Thread(target=mark, args=(project_id,)) for project_id in projects for _ in range(4)]
    for marker in markers:
        marker.start()
    try:
        runs = [ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"] for project_id in projects]
        finished = [ended(core, run_id, timeout=240) for run_id in runs]
    finally:
        marking.set()
        for marker in markers:
            marker.join()
    for run in finished:
        assert (run["result"], run["error_key"], run["landed"], run["counts"]["done"]) == (
            "completed", None, count, count), run
    assert marks and all(status == 200 for status, _ in marks), [m for m in marks if m[0] != 200][:3]


def state(*records):
    return {"class": "state", "records": list(records)}


def journal(core, project_id):
    """The project's journal lines, oldest first, without the core's own."""
    entries = ask(core, "GET", f"/api/projects/{project_id}/journal?limit=50").json()["entries"]
    return [(entry["key"], entry["params"]) for entry in reversed(entries) if entry["category"] != "core"]


def scripted(core, tmp_path, script, name="script"):
    """Runs a project of the fixture plugin through `script` to its end."""
    project_id = unruly(core, tmp_path, "script", destination=tmp_path / name, script=script)
    run = ended(core, ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"])
    return project_id, run


BROKE = {"kind": "outcome", "result": "failed", "error_key": "fixture.broke", "params": {"why": "first"}}
AGAIN = {"kind": "outcome", "result": "failed", "error_key": "fixture.again", "params": {"why": "second"}}
ITEM = {"kind": "item", "key": "x", "url": "http://127.0.0.1/x.bin"}
LOST = {"kind": "resolution", "key": "x", "result": "failed"}
WORDS = {"key": "x", "name": "x.bin", "url": "http://127.0.0.1/x.bin"}


@pytest.mark.parametrize("frames, result, error_key, lines", [
    ([[BROKE], [{"kind": "outcome", "result": "stopped"}]], "stopped", "fixture.broke",
     [("fixture.broke", {"why": "first"})]),
    ([[BROKE], [AGAIN]], "failed", "fixture.again", [("fixture.broke", {"why": "first"}),
                                                      ("fixture.again", {"why": "second"})]),
    ([[BROKE], [ITEM, LOST]], "failed", "fixture.broke", [("fixture.broke", {"why": "first"}),
                                                           ("download.failed", WORDS)]),
], ids=["failed-then-stopped", "failed-twice", "failed-then-a-lost-file"])
def test_frames_merged_into_one_write_keep_each_frames_effects(core, tmp_path, frames, result, error_key, lines):
    project_id, run = scripted(core, tmp_path, [[state(*records) for records in frames]])
    assert (run["result"], run["error_key"]) == (result, error_key), run
    assert journal(core, project_id) == lines


@pytest.mark.parametrize("resolution, line", [
    ({"kind": "resolution", "key": "x", "result": "failed", "reason_key": "fixture.gone"},
     ("fixture.gone", WORDS)),
    ({"kind": "resolution", "key": "x", "result": "filtered", "reason_key": "fixture.skipped"},
     ("fixture.skipped", WORDS)),
])
@pytest.mark.parametrize("delivery", ["one-frame", "two-frames", "two-writes"])
def test_a_resolution_delivered_again_journals_once(core, tmp_path, resolution, line, delivery):
    script = {"one-frame": [state(ITEM, resolution, resolution)],
              "two-frames": [[state(ITEM, resolution), state(resolution)]],
              "two-writes": [state(ITEM, resolution), 0.3, state(resolution)]}[delivery]
    project_id, run = scripted(core, tmp_path, script + [state({"kind": "outcome", "result": "completed"})])
    assert run["result"] == "completed", run
    assert journal(core, project_id) == [line]


def test_each_run_journals_its_own_failures(core, tmp_path):
    lost = {"kind": "resolution", "key": "x", "result": "failed", "reason_key": "fixture.gone"}
    # Heard twice in each run, in one frame and again in the next.
    script = [state(ITEM, lost, lost), 0.2, state(lost), state({"kind": "outcome", "result": "completed"})]
    project_id = unruly(core, tmp_path, "script", script=script)
    for _ in range(2):
        run = ended(core, ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"])
        assert run["result"] == "completed", run
    assert journal(core, project_id) == [("fixture.gone", WORDS)] * 2


def landing(name):
    return state({"kind": "item", "key": name, "url": "http://127.0.0.1/" + name, "path": name})


COMPLETED = state({"kind": "outcome", "result": "completed"})


def test_counts_left_stale_by_a_burst_are_read_once_it_goes_quiet(core, tmp_path):
    script = [landing("q1.bin"), 0.02, landing("q2.bin"), 0.02, landing("q3.bin"), 4, COMPLETED]
    project_id = unruly(core, tmp_path, "script", script=script)
    events = Events(core)
    try:
        events.wait_for(": open")
        run_id = ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"]
        deadline = time.monotonic() + 30
        while (run := ask(core, "GET", f"/api/runs/{run_id}").json())["landed"] < 3:
            assert time.monotonic() < deadline, run
            time.sleep(0.02)
        landed_at = time.monotonic()
        while run["counts"]["done"] < 3:
            assert time.monotonic() - landed_at < 1.0, run
            time.sleep(0.02)
            run = ask(core, "GET", f"/api/runs/{run_id}").json()
        assert run["state"] == "running" and run["counts"]["total"] == 3, run
        # The progress events said so too, before the run ended.
        told = []
        while not told:
            assert time.monotonic() - landed_at < 2.0, events.lines[-6:]
            with events.heard:
                lines = list(events.lines)
            told = [data for name, data in zip(lines, lines[1:]) if name == "event: run.progress"
                    and json.loads(data[len("data: "):])["counts"]["done"] == 3]
            time.sleep(0.02)
        assert ended(core, run_id)["result"] == "completed"
    finally:
        events.close()


@pytest.mark.parametrize("odd, shown", [
    ({"key": "a", "downloaded": -50000, "total": 100000}, {"key": "a", "done": 0, "total": 100000}),
    ({"key": "a", "downloaded": "lots", "total": 100000}, {"key": "a", "done": 0, "total": 100000}),
    ({"key": "a", "downloaded": None, "total": 100000}, {"key": "a", "done": 0, "total": 100000}),
    ({"key": "a", "downloaded": 30, "total": -3}, {"key": "a", "done": 30, "total": None}),
    ({"key": "a", "downloaded": 2**63 - 1, "total": 100000}, {"key": "a", "done": 0, "total": 100000}),
    ({"key": "a", "downloaded": 2**63 - 1}, {"key": "a", "done": 0, "total": None}),
], ids=["negative", "a-word", "null", "negative-total", "past-its-total", "past-what-the-run-can-fetch"])
def test_figures_that_cannot_be_true_are_dropped_with_one_warning(core, tmp_path, odd, shown):
    progress = {"class": "progress", "rows": [], "finding": True,
                "transfers": [odd, {"key": "c", "downloaded": 10, "total": 40}]}
    project_id = unruly(core, tmp_path, "script", script=[progress, progress, 1.5, landing("d.bin"), COMPLETED])
    run_id = ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"]
    deadline = time.monotonic() + 30
    while not (run := ask(core, "GET", f"/api/runs/{run_id}").json())["in_flight"]:
        assert time.monotonic() < deadline and run["state"] != "finished", run
        time.sleep(0.02)
    assert run["in_flight"] == [shown, {"key": "c", "done": 10, "total": 40}]
    moving = shown["done"] + 10
    assert (run["bytes_done"], run["rows"][-1]["value"]) == (moving, moving), run
    run = ended(core, run_id)
    # The landed file's five bytes and those still in flight.
    assert (run["result"], run["landed"], run["bytes_done"]) == ("completed", 1, 5 + moving), run
    assert ask(core, "GET", "/api/about").json()["downloaded"] == {"files": 1, "bytes": 5 + moving}
    log = (core.install_dir / "logs" / "core.log").read_text()
    assert log.count("cannot be true") == 1, log
    assert "recording its finish failed" not in log and "malformed progress frame" not in log


# Bytes a second past any link: what a run can have fetched is at most this
# since it began, and a second more.
FASTEST_LINK = 100 * 1024 ** 3


@pytest.mark.parametrize("frames", [
    [{"class": "progress", "rows": [], "finding": False,
      "transfers": [{"key": f"k{n}", "downloaded": FASTEST_LINK - 1} for n in range(1000)]}],
    [{"class": "progress", "rows": [], "finding": False,
      "transfers": [{"key": f"k{n}", "downloaded": FASTEST_LINK - 1, "ended": True} for n in range(1000)]}],
    [{"class": "progress", "rows": [], "finding": False,
      "transfers": [{"key": f"k{n}", "downloaded": FASTEST_LINK - 1}]} for n in range(200)],
], ids=["many-in-one-picture", "many-ended-at-once", "one-after-another"])
def test_figures_that_together_pass_what_the_run_can_fetch_are_dropped(core, tmp_path, frames):
    # Each figure alone is one a run could reach; all of them together, no run.
    before = ask(core, "GET", "/api/about").json()["downloaded"]["bytes"]
    project_id = unruly(core, tmp_path, "script", script=[*frames, 0.3, landing("d.bin"), COMPLETED])
    began = time.monotonic()
    run = ended(core, ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"])
    could = (time.monotonic() - began + 1) * FASTEST_LINK
    assert run["result"] == "completed" and 5 <= run["bytes_done"] <= could, run
    lifetime = ask(core, "GET", "/api/about").json()["downloaded"]["bytes"] - before
    assert lifetime == run["bytes_done"], (lifetime, run)
    log = (core.install_dir / "logs" / "core.log").read_text()
    assert log.count("cannot be true") == 1, log


def test_a_large_file_counted_whole_at_its_landing_leaves_the_other_figures_their_room(core, tmp_path):
    # A file resumed at its very end lands before any picture tells where it
    # was taken up: counted whole, more than a run can fetch in a second. The
    # picture that then tells it gives that back before any figure beside it
    # is weighed.
    size = 2 * FASTEST_LINK
    (tmp_path / "script").mkdir()
    with open(tmp_path / "script" / "big.bin", "wb") as sparse:
        sparse.truncate(size)
    big = {"kind": "item", "key": "big.bin", "url": "http://127.0.0.1/big.bin", "path": "big.bin", "standing": True}
    told = {"class": "progress", "rows": [], "finding": False,
            "transfers": [{"key": "other", "downloaded": 300, "total": 1000},
                          {"key": "big.bin", "downloaded": size, "resumed_from": size - 700, "total": size}]}
    script = [state(big), told, 0.3, COMPLETED]
    run = ended(core, ask(core, "POST", f"/api/projects/{unruly(core, tmp_path, 'script', script=script)}/run")
                .json()["id"])
    assert (run["result"], run["landed"], run["bytes_done"]) == ("completed", 1, 1000), run
    assert ask(core, "GET", "/api/about").json()["downloaded"] == {"files": 1, "bytes": 1000}
    assert "cannot be true" not in (core.install_dir / "logs" / "core.log").read_text()


def moving(*transfers):
    return {"class": "progress", "rows": [], "finding": False,
            "transfers": [{"key": key, "downloaded": done, "total": 1000} for key, done in transfers]}


STOPPED = state({"kind": "outcome", "result": "stopped"})


@pytest.mark.parametrize("script, result", [
    # The file fails after its bytes came; the run goes on to its end.
    ([moving(("x", 300)), state(ITEM, LOST), COMPLETED], "completed"),
    ([moving(("x", 300)), moving(), state(BROKE)], "failed"),
    # The worker's last word on its transfers is the list left without them.
    ([moving(("x", 300)), "until_stopped", moving(), STOPPED], "stopped"),
    # It goes away with the file still moving.
    ([moving(("x", 300))], "crashed"),
], ids=["completed", "failed", "stopped", "crashed"])
def test_a_run_adds_the_bytes_it_fetched_however_it_ends(core, tmp_path, script, result):
    project_id = unruly(core, tmp_path, "script", script=[*script[:1], 0.3, *script[1:]])
    run_id = ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"]
    deadline = time.monotonic() + 30
    while ask(core, "GET", f"/api/runs/{run_id}").json()["bytes_done"] != 300:
        assert time.monotonic() < deadline
        time.sleep(0.02)
    if result == "stopped":
        ask(core, "POST", f"/api/runs/{run_id}/stop")
    run = ended(core, run_id)
    assert (run["result"], run["landed"], run["bytes_done"]) == (result, 0, 300), run
    assert ask(core, "GET", "/api/about").json()["downloaded"] == {"files": 0, "bytes": 300}


def test_a_picture_built_before_a_landing_does_not_count_the_file_again(core, tmp_path):
    # The worker's last picture still lists the file its landing just ended.
    script = [landing("s.bin"), moving(("s.bin", 300)), 0.3, moving(), COMPLETED]
    run = ended(core, ask(core, "POST", f"/api/projects/{unruly(core, tmp_path, 'script', script=script)}/run")
                .json()["id"])
    assert (run["result"], run["landed"], run["bytes_done"], run["in_flight"]) == ("completed", 1, 5, []), run
    assert ask(core, "GET", "/api/about").json()["downloaded"] == {"files": 1, "bytes": 5}


LARGEST = 2 ** 63 - 1


def test_totals_near_the_largest_integer_hold_at_it(core, tmp_path):
    # A worker's figure cannot come near the largest integer (past its
    # total, or past what a run can fetch, it is dropped), but the ledger may
    # stand there: what runs add holds at it, run after run.
    with sqlite3.connect(core.install_dir / "core.db") as db:
        db.execute("UPDATE lifetime SET files_downloaded = ?, bytes_downloaded = ? WHERE id = 1",
                   (LARGEST - 1, LARGEST - 1500))
    script = [moving(("a", 1000), ("b", 1000)), 0.5, landing("d.bin"), COMPLETED]
    for runs in (1, 2):
        project_id = unruly(core, tmp_path, "script", destination=tmp_path / f"huge-{runs}", script=script)
        run_id = ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"]
        deadline = time.monotonic() + 30
        while not (run := ask(core, "GET", f"/api/runs/{run_id}").json())["in_flight"]:
            assert time.monotonic() < deadline and run["state"] != "finished", run
            time.sleep(0.02)
        assert (run["bytes_done"], run["rows"][-1]["value"]) == (2000, 2000), run
        run = ended(core, run_id)
        assert (run["result"], run["landed"], run["bytes_done"]) == ("completed", 1, 2005), run
        assert ask(core, "GET", "/api/about").json()["downloaded"] == {"files": LARGEST, "bytes": LARGEST}
    log = (core.install_dir / "logs" / "core.log").read_text()
    assert "recording its finish failed" not in log and "negative" not in log and "cannot be true" not in log


@pytest.mark.parametrize("restarts", [0, 1, 2], ids=["next-start", "after-a-restart", "after-two-restarts"])
def test_the_reconcile_line_after_a_crash_counts_what_the_crash_left(core_bin, tmp_path, restarts):
    install = tmp_path / "install"
    shutil.copytree(FIXTURES / "plugins" / "unruly", install / "plugins" / "unruly")
    names = [f"f{n}.bin" for n in range(7)]
    # Seven files in flight, none with a partial file yet: nothing names one.
    script = [state(*({"kind": "item", "key": name, "url": "http://127.0.0.1/" + name, "relative_path": name}
                      for name in names)), "until_stopped"]
    core = Core(core_bin, install).wait_banner()
    try:
        project_id = unruly(core, tmp_path, "script", script=script)
        run_id = ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"]
        deadline = time.monotonic() + 30
        while (run := ask(core, "GET", f"/api/runs/{run_id}").json())["counts"]["active"] < 7:
            assert time.monotonic() < deadline, run
            time.sleep(0.02)
    finally:
        core.process.send_signal(signal.SIGKILL)
        core.stop_output(wait=True)
    (install / "core-listen").unlink(missing_ok=True)
    killed = run_id
    # Starts that run nothing of the project keep the count for its next run.
    for _ in range(restarts):
        assert Core(core_bin, install).wait_banner().terminate() == 0
    core = Core(core_bin, install).wait_banner()
    try:
        # Nothing reads as downloading while nothing runs.
        items = ask(core, "GET", f"/api/projects/{project_id}/items?state=pending").json()["items"]
        assert sorted(item["key"] for item in items) == names
        # The run the kill cut off has ended, as the core's end.
        db = sqlite3.connect(f"file:{install / 'core.db'}?mode=ro", uri=True)
        try:
            ends = db.execute("SELECT id, result, error_key FROM run WHERE finished_at IS NOT NULL").fetchall()
        finally:
            db.close()
        assert ends == [(killed, "crashed", "run.core_error")]
        run_id = ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"]
        # Its worker starts once the run has reconciled.
        deadline = time.monotonic() + 30
        while (run := ask(core, "GET", f"/api/runs/{run_id}").json())["state"] == "starting":
            assert time.monotonic() < deadline, run
            time.sleep(0.02)
        ask(core, "POST", f"/api/runs/{run_id}/stop")
        ended(core, run_id)
        entries = ask(core, "GET", f"/api/projects/{project_id}/journal?category=core").json()["entries"]
        assert [(entry["key"], entry["params"]) for entry in entries] == [
            ("run.reconciled", {"stranded": 7, "forgotten": 0})]
        # Told once: the next run has nothing to say of them.
        run_id = ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"]
        while ask(core, "GET", f"/api/runs/{run_id}").json()["state"] == "starting":
            time.sleep(0.02)
        ask(core, "POST", f"/api/runs/{run_id}/stop")
        ended(core, run_id)
        entries = ask(core, "GET", f"/api/projects/{project_id}/journal?category=core").json()["entries"]
        assert [entry["params"]["stranded"] for entry in entries] == [7]
    finally:
        core.terminate()


def test_a_page_limit_far_out_of_range_is_clamped(core, tmp_path):
    answers = tmp_path / "answers.jsonl"
    names = ["a.bin", "b.bin", "c.bin"]
    script = [state(*({"kind": "item", "key": name, "url": "http://127.0.0.1/" + name, "path": name}
                      for name in names)),
              {"ask": "items.query", "params": {"limit": 1e30}},
              {"ask": "items.query", "params": {"limit": -1e30}},
              {"ask": "items.skip", "params": {"limit": 1e300}},
              {"ask": "items.skip", "params": {"limit": "-1" + "0" * 30}},
              COMPLETED]
    project_id = unruly(core, tmp_path, "script", destination=tmp_path / "pages", script=script,
                        answers=str(answers))
    run = ended(core, ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"])
    assert run["result"] == "completed", run
    pages = [json.loads(line)["result"] for line in answers.read_text().splitlines()]
    assert [([row["key"] for row in page["items"]] if "items" in page else page["keys"], page["cursor"])
            for page in pages] == [(names, None), (["a.bin"], "a.bin"), (names, None), (["a.bin"], "a.bin")]


ODD_PATHS = [True, False, 1, 1.5, ["a"], {"a": 1}]


def test_a_path_that_is_not_text_names_no_file(core, tmp_path):
    # Files the paths would name, read as text: another item's, or nobody's.
    destination = tmp_path / "odd"
    destination.mkdir()
    for name in ("True", "False", "1", "1.5", "['a']", "{'a': 1}", '["a"]', '{"a":1}', '{"a": 1}'):
        (destination / name).write_text("not this item's")
    answers = tmp_path / "answers.jsonl"
    records = [{"kind": "item", "key": f"p{n}", "url": "http://127.0.0.1/x", "path": path}
               for n, path in enumerate(ODD_PATHS)]
    records += [{"kind": "item", "key": f"r{n}", "url": "http://127.0.0.1/x", "relative_path": path}
                for n, path in enumerate(ODD_PATHS)]
    records.append({"kind": "item", "key": "good", "url": "http://127.0.0.1/good.bin", "path": "good.bin"})
    project_id = unruly(core, tmp_path, "script", destination=destination, answers=str(answers),
                        script=[state(*records), {"ask": "items.query"}, COMPLETED])
    ended(core, ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"])
    [page] = [json.loads(line)["result"] for line in answers.read_text().splitlines()]
    assert {row["key"]: (row["state"], row["path"]) for row in page["items"]} == {
        "good": ("done", "good.bin"), **{f"{kind}{n}": ("active", None) for kind in "pr" for n in range(len(ODD_PATHS))}}
    log = (core.install_dir / "logs" / "core.log").read_text()
    for n, shown, kind in [(0, "True", "bool"), (2, "1", "int"), (3, "1.5", "float"), (4, "['a']", "list"),
                           (5, "{'a': 1}", "dict")]:
        assert f"dropping the path {shown} of item 'p{n}': a path is a text, not {kind}" in log
        assert f"dropping the relative_path {shown} of item 'r{n}': a path is a text, not {kind}" in log


def test_what_a_worker_sent_before_it_left_is_all_taken(core, tmp_path):
    # It asks, tells its last file, its line and its outcome, and is gone
    # before the answer can reach it.
    keys = [f"k{n}" for n in range(3000)]
    asked = {"class": "rpc", "request_id": "r-1", "method": "items.query", "params": {"keys": keys}}
    said = {"class": "log", "key": "fixture.said", "params": {"n": 1}}
    script = ["close_input", [asked, said, landing("kept.bin"), COMPLETED]]
    project_id, run = scripted(core, tmp_path, script)
    assert (run["result"], run["error_key"], run["landed"]) == ("completed", None, 1), run
    items = ask(core, "GET", f"/api/projects/{project_id}/items").json()["items"]
    assert [(item["key"], item["state"]) for item in items] == [("kept.bin", "done")]
    assert journal(core, project_id) == [("fixture.said", {"n": 1})]
    log = (core.install_dir / "logs" / "core.log").read_text()
    assert f"run {run['id']}: the worker left before the answer to its items.query call reached it" in log, log


# A question about files the core cannot read ends the run, but the records
# the worker sent before it land all the same: read while the batch before
# them waited for another writer of the project's database, or gathered
# into a batch of their own.
@pytest.mark.parametrize("method", ["files.land", "files.begin"])
@pytest.mark.parametrize("held", [False, True], ids=["free", "held"])
def test_the_records_before_a_question_the_core_cannot_read_land(core, tmp_path, method, held):
    go = tmp_path / "go"
    unreadable = {"class": "rpc", "request_id": "r-1", "method": method, "params": [1]}
    script = [{"until_exists": str(go)}, landing("a.bin"), 0.3, landing("m.bin"), unreadable, COMPLETED]
    project_id = unruly(core, tmp_path, "script", script=script)
    run_id = ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"]
    deadline = time.monotonic() + 30
    while ask(core, "GET", f"/api/runs/{run_id}").json()["state"] != "running":
        assert time.monotonic() < deadline
        time.sleep(0.05)
    outside = sqlite3.connect(core.install_dir / "projects" / project_id / "project.db", isolation_level=None,
                              timeout=10)
    try:
        if held:
            outside.execute("BEGIN IMMEDIATE")
        go.write_text("")
        # Well within the core's busy time-out: the first batch waits.
        time.sleep(1.5 if held else 0)
    finally:
        if held:
            outside.execute("ROLLBACK")
        outside.close()
    run = ended(core, run_id)
    assert run["result"] == "failed", run
    items = ask(core, "GET", f"/api/projects/{project_id}/items").json()["items"]
    assert sorted((item["key"], item["state"]) for item in items) == [("a.bin", "done"), ("m.bin", "done")]


@pytest.mark.parametrize("signal_number, name", [(signal.SIGSEGV, "SIGSEGV"), (signal.SIGKILL, "SIGKILL")])
def test_a_worker_ended_by_a_signal_leaves_its_pid_and_the_signal_in_the_log(core, tmp_path, signal_number,
                                                                            name):
    # A sanitizer's runtime takes a SIGSEGV itself and ends the worker with an
    # exit status of its own; SIGKILL reaches the worker as it is.
    if signal_number == signal.SIGSEGV and any(
            runtime in os.environ.get("LD_PRELOAD", "") for runtime in ("libasan", "libtsan")):
        pytest.skip("the sanitizer's runtime ends a worker that meets SIGSEGV with an exit status")
    project_id, run = scripted(core, tmp_path, [{"kill": int(signal_number)}])
    assert (run["result"], run["error_key"]) == ("crashed", "run.worker_crashed"), run
    ((_, said),) = [line for line in journal(core, project_id) if line[0] == "fixture.pid"]
    log = (core.install_dir / "logs" / "core.log").read_text()
    line = f"run {run['id']}: its worker (pid {said['pid']}) was ended by signal {int(signal_number)} ({name})"
    assert log.count(line) == 1, log


@pytest.mark.parametrize("status", [3, 0])
def test_a_worker_that_exits_before_its_outcome_leaves_its_pid_and_status_in_the_log(core, tmp_path, status):
    project_id, run = scripted(core, tmp_path, [{"exit": status}])
    assert (run["result"], run["error_key"]) == ("crashed", "run.worker_crashed"), run
    ((_, said),) = [line for line in journal(core, project_id) if line[0] == "fixture.pid"]
    log = (core.install_dir / "logs" / "core.log").read_text()
    line = f"run {run['id']}: its worker (pid {said['pid']}) exited with status {status} before it told the outcome"
    assert log.count(line) == 1, log


def test_a_run_a_kill_ended_counts_what_it_landed_once(core_bin, tmp_path):
    install = tmp_path / "install"
    shutil.copytree(FIXTURES / "plugins" / "unruly", install / "plugins" / "unruly")
    names = [f"k{n}.bin" for n in range(30)]
    script = [state(*({"kind": "item", "key": name, "url": "http://127.0.0.1/" + name, "path": name}
                      for name in names)), "until_stopped"]
    core = Core(core_bin, install).wait_banner()
    try:
        before = ask(core, "GET", "/api/about").json()["downloaded"]
        project_id = unruly(core, tmp_path, "script", script=script)
        run_id = ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"]
        deadline = time.monotonic() + 30
        while (run := ask(core, "GET", f"/api/runs/{run_id}").json())["landed"] < 30:
            assert time.monotonic() < deadline, run
            time.sleep(0.02)
    finally:
        core.process.send_signal(signal.SIGKILL)
        core.stop_output(wait=True)
    (install / "core-listen").unlink(missing_ok=True)
    # Each file holds its own name.
    landed = {"files": 30, "bytes": sum(len(name) for name in names)}
    for _ in range(2):
        core = Core(core_bin, install).wait_banner()
        try:
            assert ask(core, "GET", "/api/about").json()["downloaded"] == {
                "files": before["files"] + landed["files"], "bytes": before["bytes"] + landed["bytes"]}
        finally:
            assert core.terminate() == 0


def resumed(key, downloaded, total, start, ended=False):
    """A progress frame naming one transfer that took up a partial of `start` bytes."""
    transfer = {"key": key, "downloaded": downloaded, "total": total, "resumed_from": start}
    if ended:
        transfer["ended"] = True
    return {"class": "progress", "rows": [], "finding": False, "transfers": [transfer]}


@pytest.mark.parametrize("script, fetched", [
    # Told while it moves, then landed: the landing counts what this run fetched.
    ([resumed("r.bin", 3, 5, 2), 0.3, landing("r.bin"), COMPLETED], 3),
    # Landed before any picture of it came: counted whole, then given back.
    ([landing("r.bin"), resumed("r.bin", 5, 5, 2, ended=True), 0.3, COMPLETED], 3),
    # Stopped at once: the picture that ends it still tells what came.
    ([resumed("r.bin", 3, 5, 2, ended=True), COMPLETED], 1),
], ids=["told-then-landed", "landed-then-told", "ended-unlanded"])
def test_a_resumed_file_counts_only_what_this_run_fetched(core, tmp_path, script, fetched):
    _, run = scripted(core, tmp_path, script)
    assert (run["result"], run["bytes_done"], run["in_flight"]) == ("completed", fetched, []), run
    assert ask(core, "GET", "/api/about").json()["downloaded"]["bytes"] == fetched


# The core's own names, as a worker would tell them for files it landed in a
# destination that holds the install folder: those standing there already,
# and new ones a worker wrote there itself.
OWN_NAMES = [("core.db", True), ("access-token", True), ("planted.bin", False), ("projects/planted.bin", False),
             ("plugins/unruly/planted.bin", False)]


def test_a_landing_in_the_cores_own_folder_is_refused(core, tmp_path):
    install = core.install_dir.resolve()
    token = (install / "access-token").read_bytes()
    records = []
    for name, standing in OWN_NAMES:
        path = f"{install.name}/{name}"
        # Landed alone, and announced with its landing in one frame.
        records.append({"kind": "item", "key": f"a-{name}", "url": "http://127.0.0.1/a", "path": path,
                        "standing": standing})
        records.append({"kind": "item", "key": f"b-{name}", "url": "http://127.0.0.1/b", "relative_path": path})
        records.append({"kind": "item", "key": f"b-{name}", "url": "http://127.0.0.1/b", "path": path,
                        "standing": True})
    records.append({"kind": "item", "key": "good", "url": "http://127.0.0.1/good.bin", "path": "good.bin"})
    project_id = unruly(core, tmp_path, "script", destination=tmp_path, script=[state(*records), COMPLETED])
    run = ended(core, ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"])
    assert (run["result"], run["landed"]) == ("completed", 1), run
    with sqlite3.connect(install / "projects" / project_id / "project.db") as db:
        rows = db.execute("SELECT key, state, path, part_path FROM item").fetchall()
    assert {key: (state, path, part) for key, state, path, part in rows} == {
        "good": ("done", "good.bin", None),
        **{f"{road}-{name}": ("failed", None, None) for name, _ in OWN_NAMES for road in "ab"}}, rows
    assert (install / "access-token").read_bytes() == token
    log = (core.install_dir / "logs" / "core.log").read_text()
    for name, _ in OWN_NAMES:
        for road, field in (("a", "path"), ("b", "relative_path"), ("b", "path")):
            line = (f"dropping the {field} '{install.name}/{name}' of item '{road}-{name}': "
                    f"it lies in the core's own folder ({install})")
            assert line in log, (line, log)
    assert [p["id"] for p in ask(core, "GET", "/api/projects").json()["projects"]] == [project_id]
