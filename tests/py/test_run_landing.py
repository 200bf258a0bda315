"""What a run's worker reports, landed through the real core: batches beside
the project's other writers, frames merged into one write, the live counts,
the worker's figures and what a crash left."""
import json
import shutil
import signal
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
], ids=["negative", "a-word", "null", "negative-total"])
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


def test_the_reconcile_line_after_a_crash_counts_what_the_crash_left(core_bin, tmp_path):
    install = tmp_path / "install"
    shutil.copytree(FIXTURES / "plugins" / "unruly", install / "plugins" / "unruly")
    names = [f"f{n}.bin" for n in range(7)]
    # Seven files in flight, each with its partial file named, none on disk.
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
    core = Core(core_bin, install).wait_banner()
    try:
        # Nothing reads as downloading while nothing runs.
        items = ask(core, "GET", f"/api/projects/{project_id}/items?state=pending").json()["items"]
        assert sorted(item["key"] for item in items) == names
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
            ("run.reconciled", {"stranded": 7, "forgotten": 7})]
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
