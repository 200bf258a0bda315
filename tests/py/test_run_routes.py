"""A run through the real core over HTTP: a project of the local-files plugin
started, heard on the event channel to its end, read back, and refused where
the run and queue routes refuse."""
import json
import shutil
import socket
import sqlite3
import threading
import time

import pytest

from conftest import FIXTURES
from http_host_helpers import Core, Events, ask
from pump_helpers import pattern
from run_helpers import ended, unruly

RUN_KEYS = ["id", "project_id", "project_name", "plugin_id", "state", "resumed", "started_at", "asked_by", "result",
            "error_key", "error_params", "resumable", "counts", "rows", "waiting", "progress", "bytes_done", "landed",
            "finding", "speed", "in_flight", "error_text"]


@pytest.fixture(scope="module")
def core(core_bin, tmp_path_factory):
    install = tmp_path_factory.mktemp("runs") / "install"
    for plugin in ("local-files", "echo-relay", "unruly", "remembers", "meant-to-fail", "hears-relay"):
        shutil.copytree(FIXTURES / "plugins" / plugin, install / "plugins" / plugin)
    running = Core(core_bin, install)
    try:
        yield running.wait_banner()
    finally:
        running.terminate()


def test_a_run_from_start_to_its_end(core, server, tmp_path):
    destination = tmp_path / "demo"
    made = ask(core, "POST", "/api/projects", {"name": "demo", "sources": [server.url("/list/5?size=2000")],
                                                "plugin_id": "local-files", "destination": str(destination)})
    assert made.status == 201, made.body
    project_id = made.json()["id"]
    events = Events(core)
    try:
        events.wait_for(": open")
        started = ask(core, "POST", f"/api/projects/{project_id}/run", {"asked_by": "tester"})
        assert started.status == 200, started.body
        run = started.json()
        assert list(run) == RUN_KEYS
        assert run["project_id"] == project_id and run["asked_by"] == "tester" and run["state"] in ("starting",
                                                                                                   "running")
        began = events.wait_for("event: run.started")
        ended = events.wait_for("event: run.finished")
        assert began < ended
    finally:
        events.close()

    read = ask(core, "GET", f"/api/runs/{run['id']}?locale=uk")
    assert read.status == 200
    assert read.json()["state"] == "finished" and read.json()["result"] == "completed", read.body
    assert read.json()["landed"] == 5
    assert sorted(path.name for path in destination.iterdir()) == [f"file-{i:03}.bin" for i in range(1, 6)]
    assert all((destination / f"file-{i:03}.bin").stat().st_size == 2000 for i in range(1, 6))
    assert ask(core, "GET", "/api/runs").json() == {"runs": []}

    for method, path, status, detail in [
        ("POST", f"/api/runs/{run['id']}/stop", 404, f"no live run {run['id']}"),
        ("GET", f"/api/runs/{run['id']}/relay", 404, f"no live run {run['id']}"),
        ("POST", f"/api/runs/{run['id']}/relay", 404, f"no live run {run['id']}"),
        ("DELETE", f"/api/projects/{project_id}/queue", 404, f"project {project_id} is not waiting in the queue"),
        ("GET", "/api/runs/0123456789ab", 404, "no run 0123456789ab"),
        ("POST", "/api/queue/restore", 404, "there is no queue to restore"),
        ("DELETE", "/api/queue/restore", 404, "there is no queue to restore"),
        ("POST", "/api/projects/0123456789abcde/run", 404, "no project 0123456789abcde"),
    ]:
        answer = ask(core, method, path, {} if method == "POST" else None)
        assert (answer.status, answer.json()) == (status, {"detail": detail}), (method, path)
    refused = ask(core, "POST", "/api/projects/0123456789abcdef/run", b"[1, 2]")
    assert refused.status == 422


def test_a_runs_relay_both_ways(core, tmp_path):
    made = ask(core, "POST", "/api/projects", {"name": "echo", "sources": ["http://127.0.0.1/echo"],
                                                "plugin_id": "echo-relay", "destination": str(tmp_path / "echo")})
    assert made.status == 201, made.body
    started = ask(core, "POST", f"/api/projects/{made.json()['id']}/run")
    assert started.status == 200, started.body
    run_id = started.json()["id"]
    stream = Events(core, f"/api/runs/{run_id}/relay")
    try:
        assert stream.answer.getheader("content-type") == "text/event-stream"
        assert stream.answer.getheader("x-accel-buffering") == "no"
        # A payload sent before the worker listens is dropped: send until one comes back.
        echo = 'data: {"echo": {"n": 1, "text": "é"}}'
        deadline = time.monotonic() + 30
        while not stream.has(echo):
            assert time.monotonic() < deadline, stream.lines
            sent = ask(core, "POST", f"/api/runs/{run_id}/relay", {"n": 1, "text": "é"})
            assert (sent.status, sent.body) == (204, b"")
            time.sleep(0.1)
        assert not any(line.startswith("event:") for line in stream.lines)
    finally:
        stream.close()
    stopping = ask(core, "POST", f"/api/runs/{run_id}/stop")
    assert stopping.status == 200 and stopping.json()["state"] in ("stopping", "finished")


def heard(core, project_id, key="relay.heard"):
    """The params of the project's journal lines of `key`, oldest first."""
    entries = ask(core, "GET", f"/api/projects/{project_id}/journal?limit=500").json()["entries"]
    return [entry["params"] for entry in reversed(entries) if entry["key"] == key]


def test_inputs_answered_before_the_worker_talks_reach_its_plugin(core, tmp_path):
    hold = core.install_dir / "plugins" / "hears-relay" / "hold"
    made = ask(core, "POST", "/api/projects", {"name": "early", "sources": ["http://127.0.0.1/early"],
                                                "plugin_id": "hears-relay", "destination": str(tmp_path / "early")})
    project_id = made.json()["id"]
    hold.touch()
    try:
        run_id = ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"]
        answers = [None] * 64

        def send(n):
            answers[n] = ask(core, "POST", f"/api/runs/{run_id}/relay", {"n": n})

        senders = [threading.Thread(target=send, args=(n,)) for n in range(64)]
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join()
        assert [(answer.status, answer.body) for answer in answers] == [(204, b"")] * 64
        # One more than the run keeps for a worker that is not talking yet is refused, in words.
        refused = ask(core, "POST", f"/api/runs/{run_id}/relay", {"n": 64})
        assert (refused.status, refused.json()) == (409, {"detail": (
            f"the worker of run {run_id} is still starting and already has 64 inputs waiting for it; "
            "send this one again once it runs")})
    finally:
        hold.unlink()
    deadline = time.monotonic() + 30
    while len(got := heard(core, project_id)) < 64:
        assert time.monotonic() < deadline, got
        time.sleep(0.05)
    assert sorted(params["n"] for params in got) == list(range(64))
    assert (ask(core, "POST", f"/api/runs/{run_id}/relay", {"n": 65})).status == 204
    while len(got := heard(core, project_id)) < 65:
        assert time.monotonic() < deadline, got
        time.sleep(0.05)
    assert got[-1] == {"n": 65}
    ask(core, "POST", f"/api/runs/{run_id}/stop")
    assert ended(core, run_id)["result"] == "stopped"


def test_an_input_the_plugin_no_longer_takes_is_dropped_with_one_warning(core, tmp_path):
    made = ask(core, "POST", "/api/projects", {"name": "deaf", "sources": ["http://127.0.0.1/deaf"],
                                                "plugin_id": "hears-relay", "destination": str(tmp_path / "deaf"),
                                                "settings": {"mode": "deaf"}})
    project_id = made.json()["id"]
    run_id = ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"]
    deadline = time.monotonic() + 30
    while not heard(core, project_id, "relay.deaf"):
        assert time.monotonic() < deadline
        time.sleep(0.05)
    for n in range(3):
        assert ask(core, "POST", f"/api/runs/{run_id}/relay", {"n": n}).status == 204
    log = core.install_dir / "logs" / "core.log"
    line = "a relayed input was dropped: no relay handler is set"
    while line not in log.read_text():
        assert time.monotonic() < deadline, log.read_text()[-2000:]
        time.sleep(0.05)
    ask(core, "POST", f"/api/runs/{run_id}/stop")
    ended(core, run_id)
    assert log.read_text().count(line) == 1
    assert heard(core, project_id) == []


def relay_project(core, tmp_path, name, **settings):
    made = ask(core, "POST", "/api/projects", {"name": name, "sources": [f"http://127.0.0.1/{name}"],
                                                "plugin_id": "hears-relay", "destination": str(tmp_path / name),
                                                "settings": settings})
    assert made.status == 201, made.body
    return made.json()["id"]


def lost_lines(core, run_id):
    """The core's lines telling of a run's inputs that never reached its plugin."""
    text = (core.install_dir / "logs" / "core.log").read_text()
    return [line for line in text.splitlines() if f"run {run_id}: " in line and "never reached it" in line]


MiB = 1024 * 1024


@pytest.mark.parametrize("when", ["starting", "running"])
def test_an_input_no_frame_can_carry_is_refused_and_the_run_goes_on(core, tmp_path, when):
    hold = core.install_dir / "plugins" / "hears-relay" / "hold"
    project_id = relay_project(core, tmp_path, f"big-{when}")
    if when == "starting":
        hold.touch()
    try:
        run_id = ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"]
        if when == "running":
            running(core, run_id)
        for body, detail in [
            ({"n": 1, "blob": "x" * (11 * MiB)}, f"the input is too large to reach the worker of run {run_id}: "
                                                  "its frame would be "),
            # As deep as a request may be: in its frame, one level more than a frame may be.
            ({"n": 2, "deep": json.loads("[" * 63 + "]" * 63)},
             f"the input is nested too deeply to reach the worker of run {run_id}: a frame holds at most 64 levels"),
        ]:
            refused = ask(core, "POST", f"/api/runs/{run_id}/relay", body)
            assert refused.status == 413 and refused.json()["detail"].startswith(detail), refused.body[:300]
        assert ask(core, "POST", f"/api/runs/{run_id}/relay", {"n": 3}).status == 204
    finally:
        hold.unlink(missing_ok=True)
    deadline = time.monotonic() + 30
    while not heard(core, project_id):
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert heard(core, project_id) == [{"n": 3}]
    ask(core, "POST", f"/api/runs/{run_id}/stop")
    assert ended(core, run_id)["result"] == "stopped"
    assert lost_lines(core, run_id) == []


def test_inputs_kept_for_a_starting_worker_wait_for_the_pipe_and_never_fail_the_run(core, tmp_path):
    hold = core.install_dir / "plugins" / "hears-relay" / "hold"
    project_id = relay_project(core, tmp_path, "kept-big")
    hold.touch()
    try:
        run_id = ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"]
        answers = [ask(core, "POST", f"/api/runs/{run_id}/relay", {"n": n, "blob": "x" * (9 * MiB)})
                   for n in range(5)]
    finally:
        hold.unlink()
    # Two fill what a worker may hold; the rest are refused in words.
    assert [answer.status for answer in answers] == [204, 204, 409, 409, 409]
    assert answers[2].json()["detail"].startswith(f"the inputs that the plugin of run {run_id} has not taken yet "
                                                  "come to ")
    assert answers[2].json()["detail"].endswith(f"they would pass the {20 * MiB} they may come to; "
                                                "send it again once it has taken some")
    deadline = time.monotonic() + 60
    while len(heard(core, project_id)) < 2:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert heard(core, project_id) == [{"n": 0, "size": 9 * MiB}, {"n": 1, "size": 9 * MiB}]
    ask(core, "POST", f"/api/runs/{run_id}/stop")
    run = ended(core, run_id)
    assert (run["result"], run["error_key"]) == ("stopped", None)
    assert lost_lines(core, run_id) == []


@pytest.mark.parametrize("end", ["stop", "returns"])
def test_inputs_a_slow_handler_never_took_are_told_once_with_their_count(core, tmp_path, end):
    settings = {"pause": 0.1} if end == "stop" else {"pause": 0.1, "lasts": 8}
    project_id = relay_project(core, tmp_path, f"slow-{end}", **settings)
    run_id = ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"]
    try:
        running(core, run_id)
        told_when_full(core, run_id, project_id, end)
    finally:
        ask(core, "POST", f"/api/runs/{run_id}/stop")
        ended(core, run_id)


def running(core, run_id):
    deadline = time.monotonic() + 30
    while ask(core, "GET", f"/api/runs/{run_id}").json()["state"] != "running":
        assert time.monotonic() < deadline
        time.sleep(0.05)


def told_when_full(core, run_id, project_id, end):
    answers = [None] * 400

    def send(first):
        for n in range(first, 400, 4):
            answers[n] = ask(core, "POST", f"/api/runs/{run_id}/relay", {"n": n})

    senders = [threading.Thread(target=send, args=(first,)) for first in range(4)]
    for sender in senders:
        sender.start()
    for sender in senders:
        sender.join()
    statuses = [answer.status for answer in answers]
    # The plugin's own queue is bounded: past it the sender is told, not answered and dropped.
    assert set(statuses) == {204, 409}, statuses
    refusals = {answer.json()["detail"] for answer in answers if answer.status == 409}
    assert refusals == {f"the plugin of run {run_id} has not taken the 256 inputs sent to it yet; "
                        "send this one again once it has"}
    if end == "stop":
        ask(core, "POST", f"/api/runs/{run_id}/stop")
        late = ask(core, "POST", f"/api/runs/{run_id}/relay", {"n": 400})
        assert (late.status, late.json()) == (409, {"detail": f"run {run_id} is stopping; "
                                                              "its plugin takes no more input"})
    run = ended(core, run_id)
    assert run["result"] == ("stopped" if end == "stop" else "completed")
    accepted = statuses.count(204)
    reached = len(heard(core, project_id))
    assert 0 < reached < accepted
    lines = lost_lines(core, run_id)
    assert len(lines) == 1, lines
    assert " WARNING " in lines[0], lines[0]
    assert f"run {run_id}: {accepted - reached} of the {accepted} input(s) sent to its plugin never reached it" \
        in lines[0], (lines[0], accepted, reached)


def test_a_worker_reading_none_of_its_input_has_it_refused_in_words(core, tmp_path):
    go_on = tmp_path / "go-on"
    project_id = unruly(core, tmp_path, "script", script=[{"until_exists": str(go_on)}, "until_stopped"])
    run_id = ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"]
    try:
        running(core, run_id)
        answers = [ask(core, "POST", f"/api/runs/{run_id}/relay", {"n": n, "blob": "x" * MiB}) for n in range(45)]
    finally:
        go_on.touch()
    statuses = [answer.status for answer in answers]
    assert set(statuses) == {204, 409} and statuses.index(409) == statuses.count(204), statuses
    assert all("has not taken yet come to" in answer.json()["detail"] for answer in answers if answer.status == 409)
    accepted = statuses.count(204)
    ask(core, "POST", f"/api/runs/{run_id}/stop")
    assert ended(core, run_id)["result"] == "stopped"
    lines = lost_lines(core, run_id)
    assert len(lines) == 1 and f"{accepted} of the {accepted} input(s)" in lines[0], lines


def test_an_input_after_the_plugins_last_word_is_refused(core, tmp_path):
    go_on = tmp_path / "go-on"
    project_id = unruly(core, tmp_path, "script", script=[
        {"class": "state", "records": [{"kind": "outcome", "result": "completed"}]}, {"until_exists": str(go_on)}])
    run_id = ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"]
    deadline = time.monotonic() + 30
    try:
        while (answer := ask(core, "POST", f"/api/runs/{run_id}/relay", {"n": 1})).status != 409:
            assert answer.status == 204 and time.monotonic() < deadline, answer.body
            time.sleep(0.02)
        assert answer.json() == {"detail": f"the worker of run {run_id} has ended; the input cannot reach it"}
    finally:
        go_on.touch()
    assert ended(core, run_id)["result"] == "completed"


def files_in(folder):
    """How many entries the folder holds; 0 once it is gone."""
    try:
        return len(list(folder.iterdir()))
    except FileNotFoundError:
        return 0


def test_starts_sent_while_a_deletion_removes_files_never_run_it(core, server, tmp_path):
    destination = tmp_path / "many"
    made = ask(core, "POST", "/api/projects", {"name": "many", "sources": [server.url("/list/300?size=100")],
                                                "plugin_id": "local-files", "destination": str(destination)})
    project_id = made.json()["id"]
    run = ask(core, "POST", f"/api/projects/{project_id}/run").json()
    deadline = time.monotonic() + 60
    while ask(core, "GET", f"/api/runs/{run['id']}").json()["state"] != "finished":
        assert time.monotonic() < deadline, "the run never ended"
        time.sleep(0.05)
    assert len(list(destination.iterdir())) == 300

    deleted = {}
    deleting = threading.Thread(target=lambda: deleted.update(
        answer=ask(core, "DELETE", f"/api/projects/{project_id}?files=true")))
    deleting.start()
    # Starts only once the files go: the deletion has passed its own checks by then.
    while deleting.is_alive() and files_in(destination) == 300:
        pass
    answers = [ask(core, "POST", f"/api/projects/{project_id}/run")]
    while deleting.is_alive():
        answers.append(ask(core, "POST", f"/api/projects/{project_id}/run"))
    deleting.join()
    assert deleted["answer"].status == 200 and deleted["answer"].json()["files_removed"] == 300
    for answer in answers:
        assert (answer.status, answer.json()) in [
            (409, {"detail": "project 'many' is being deleted"}),
            (404, {"detail": f"no project {project_id}"})], answer.body
    assert ask(core, "GET", f"/api/projects/{project_id}").status == 404
    assert ask(core, "GET", "/api/runs").json() == {"runs": []}
    assert not (core.install_dir / "projects" / project_id).exists()
    assert not destination.exists() or not any(destination.iterdir())


def test_the_runs_of_a_deleted_project_are_no_longer_answered(core, server, tmp_path):
    made = ask(core, "POST", "/api/projects", {"name": "gone", "sources": [server.url("/list/2?size=100")],
                                                "plugin_id": "local-files", "destination": str(tmp_path / "gone")})
    project_id = made.json()["id"]
    run = ended(core, ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"])
    assert run["result"] == "completed"
    assert ask(core, "DELETE", f"/api/projects/{project_id}").status == 200
    read = ask(core, "GET", f"/api/runs/{run['id']}")
    assert (read.status, read.json()) == (404, {"detail": f"no run {run['id']}"})


def live_at_sigterm(core_bin, tmp_path):
    """An installation whose core was stopped with a run live; answers it and the project's id."""
    install = tmp_path / "install"
    shutil.copytree(FIXTURES / "plugins" / "echo-relay", install / "plugins" / "echo-relay")
    first = Core(core_bin, install).wait_banner()
    try:
        made = ask(first, "POST", "/api/projects", {"name": "echo", "sources": ["http://127.0.0.1/echo"],
                                                     "plugin_id": "echo-relay", "destination": str(tmp_path / "e")})
        project_id = made.json()["id"]
        assert ask(first, "POST", f"/api/projects/{project_id}/run").status == 200
    finally:
        assert first.terminate() == 0
    return install, project_id


def test_a_run_live_at_sigterm_is_offered_back_at_the_next_start(core_bin, tmp_path):
    install, project_id = live_at_sigterm(core_bin, tmp_path)
    saved = json.loads((install / "queue.json").read_text())
    assert saved["entries"] == [{"project_id": project_id, "resume": False, "active": True}]

    second = Core(core_bin, install).wait_banner()
    try:
        assert ask(second, "GET", "/api/runs").json() == {"runs": []}
        taken = ask(second, "POST", "/api/queue/restore")
        assert (taken.status, taken.json()) == (200, {"queued": 1})
        runs = ask(second, "GET", "/api/runs").json()["runs"]
        assert [run["project_id"] for run in runs] == [project_id]
        again = ask(second, "POST", "/api/queue/restore")
        assert (again.status, again.json()) == (404, {"detail": "there is no queue to restore"})
    finally:
        second.terminate()


def test_an_ended_run_is_answered_by_its_id_until_the_core_restarts(core_bin, server, tmp_path):
    install = tmp_path / "install"
    shutil.copytree(FIXTURES / "plugins" / "local-files", install / "plugins" / "local-files")
    first = Core(core_bin, install).wait_banner()
    try:
        made = ask(first, "POST", "/api/projects", {"name": "again", "sources": [server.url("/list/3?size=500")],
                                                     "plugin_id": "local-files", "destination": str(tmp_path / "a")})
        project_id = made.json()["id"]
        # The first is not the project's last run: only its id finds it.
        runs = [ended(first, ask(first, "POST", f"/api/projects/{project_id}/run").json()["id"]) for _ in range(2)]
        for run in runs:
            read = ask(first, "GET", f"/api/runs/{run['id']}")
            assert (read.status, read.json()) == (200, run)
    finally:
        assert first.terminate() == 0

    # core.db keeps no run's figures: a run of before the restart is not
    # answered with figures of another moment, but not at all.
    second = Core(core_bin, install).wait_banner()
    try:
        for run in runs:
            read = ask(second, "GET", f"/api/runs/{run['id']}")
            assert (read.status, read.json()) == (404, {"detail": f"no run {run['id']}"})
        assert ask(second, "GET", f"/api/projects/{project_id}").json()["run"]["id"] == runs[-1]["id"]
    finally:
        assert second.terminate() == 0


@pytest.mark.parametrize("road, result, error_key", [
    ("finish", "failed", "plugin.crashed"),
    ("built", "failed", "plugin.crashed"),
    ("unsent", "failed", "plugin.crashed"),
    # A word that goes out after the refusal is the run's last.
    ("mended", "completed", None),
])
def test_a_run_the_plugin_meant_to_fail_is_never_completed(core, tmp_path, road, result, error_key):
    made = ask(core, "POST", "/api/projects", {"name": "fails", "sources": ["http://127.0.0.1/fails"],
                                                "plugin_id": "meant-to-fail", "destination": str(tmp_path / "f"),
                                                "settings": {"road": road}})
    run = ended(core, ask(core, "POST", f"/api/projects/{made.json()['id']}/run").json()["id"])
    assert (run["result"], run["error_key"]) == (result, error_key), run
    if error_key:
        assert run["error_params"]["error"] == "RecordError", run


def test_a_stopped_run_adds_the_bytes_its_files_had_fetched(core, server, tmp_path):
    destination = tmp_path / "halfway"
    made = ask(core, "POST", "/api/projects", {"name": "halfway", "plugin_id": "local-files",
                                                "sources": [server.url("/list/6?size=400000&piece=2000&delay=0.02")],
                                                "destination": str(destination)})
    before = ask(core, "GET", "/api/about").json()["downloaded"]
    run_id = ask(core, "POST", f"/api/projects/{made.json()['id']}/run").json()["id"]
    deadline = time.monotonic() + 30
    while ask(core, "GET", f"/api/runs/{run_id}").json()["bytes_done"] < 100000:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    ask(core, "POST", f"/api/runs/{run_id}/stop")
    run = ended(core, run_id)
    on_disk = sum(part.stat().st_size for part in destination.glob("*.part"))
    assert (run["result"], run["landed"]) == ("stopped", 0), run
    assert 100000 <= run["bytes_done"] <= on_disk, (run, on_disk)
    assert ask(core, "GET", "/api/about").json()["downloaded"] == {"files": before["files"],
                                                                   "bytes": before["bytes"] + run["bytes_done"]}


def slow_files(tmp_path, server, count, size):
    """A page linking `count` slow files of `size` bytes, each with a validator to resume against."""
    pages = tmp_path / "pages"
    pages.mkdir()
    links = "".join(f'<a href="/bytes/{size}?seed={i}&amp;etag=%22v{i}%22&amp;piece=2000&amp;delay=0.02">'
                    f'file-{i}.bin</a>\n' for i in range(1, count + 1))
    (pages / "index.html").write_text(f"<html><body>{links}</body></html>")
    return server.url(f"/tree{pages}/index.html")


def test_a_resumed_file_adds_only_what_its_run_fetched(core, server, tmp_path):
    destination = tmp_path / "resumed"
    made = ask(core, "POST", "/api/projects", {"name": "resumed", "plugin_id": "local-files",
                                                "sources": [slow_files(tmp_path, server, 6, 400000)],
                                                "destination": str(destination)})
    project_id = made.json()["id"]
    before = ask(core, "GET", "/api/about").json()["downloaded"]
    run_id = ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"]
    deadline = time.monotonic() + 30
    while ask(core, "GET", f"/api/runs/{run_id}").json()["bytes_done"] < 100000:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    ask(core, "POST", f"/api/runs/{run_id}/stop")
    first = ended(core, run_id)
    kept = sum(part.stat().st_size for part in destination.glob("*.part"))
    assert first["result"] == "stopped" and 100000 <= first["bytes_done"] <= kept, (first, kept)
    second = ended(core, ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"])
    assert sorted(path.stat().st_size for path in destination.iterdir()) == [400000] * 6
    # Live and at their landing, the resumed files count their size less what the first run counted of the
    # partials they took up: a stop may end that count a piece short of the disk, and the piece is then
    # this run's, so that every byte counts once.
    assert (second["result"], second["landed"], second["bytes_done"]) == (
        "completed", 6, 6 * 400000 - first["bytes_done"]), (first, second, kept)
    assert ask(core, "GET", "/api/about").json()["downloaded"] == {
        "files": before["files"] + 6, "bytes": before["bytes"] + first["bytes_done"] + second["bytes_done"]}


def test_a_stop_right_after_bytes_reach_a_partial_adds_them(core, server, tmp_path):
    destination = tmp_path / "at-once"
    made = ask(core, "POST", "/api/projects", {"name": "at-once", "plugin_id": "local-files",
                                                "sources": [slow_files(tmp_path, server, 3, 400000)],
                                                "destination": str(destination)})
    before = ask(core, "GET", "/api/about").json()["downloaded"]
    run_id = ask(core, "POST", f"/api/projects/{made.json()['id']}/run").json()["id"]
    deadline = time.monotonic() + 30
    while not any(part.stat().st_size > 0 for part in destination.glob("*.part")):
        assert time.monotonic() < deadline
    ask(core, "POST", f"/api/runs/{run_id}/stop")
    run = ended(core, run_id)
    on_disk = sum(part.stat().st_size for part in destination.glob("*.part"))
    assert run["result"] == "stopped" and 0 < run["bytes_done"] <= on_disk, (run, on_disk)
    assert run["in_flight"] == [], run
    assert ask(core, "GET", "/api/about").json()["downloaded"] == {"files": before["files"],
                                                                   "bytes": before["bytes"] + run["bytes_done"]}


def test_a_start_that_cannot_take_its_port_leaves_the_queue_to_the_next(core_bin, tmp_path):
    install, _ = live_at_sigterm(core_bin, tmp_path)
    queue = (install / "queue.json").read_bytes()
    # Another program, not another core, holds the port.
    with socket.create_server(("127.0.0.1", 0)) as holder:
        taken = Core(core_bin, install, port=holder.getsockname()[1])
        out, err = taken.stop_output(wait=True)
    assert taken.process.returncode == 1, (out, err)
    assert "Address already in use" in err
    assert (install / "queue.json").read_bytes() == queue

    second = Core(core_bin, install).wait_banner()
    try:
        events = Events(second)
        try:
            events.wait_for("event: queue.offered")
        finally:
            events.close()
        taken = ask(second, "POST", "/api/queue/restore")
        assert (taken.status, taken.json()) == (200, {"queued": 1})
    finally:
        second.terminate()


def item_states(install, project_id):
    """The project's rows as its registry holds them; none before the run made its database."""
    try:
        db = sqlite3.connect(f"file:{install / 'projects' / project_id / 'project.db'}?mode=ro", uri=True)
        try:
            return db.execute("SELECT key, state FROM item ORDER BY key").fetchall()
        finally:
            db.close()
    except sqlite3.OperationalError:
        return []


def test_a_second_core_on_the_installation_leaves_the_first_ones_runs_alone(core_bin, server, tmp_path):
    install = tmp_path / "install"
    shutil.copytree(FIXTURES / "plugins" / "local-files", install / "plugins" / "local-files")
    first = Core(core_bin, install).wait_banner()
    try:
        assert ask(first, "PATCH", "/api/settings/core", {"values": {"max_runs": 1}}).status == 200
        # Files that take minutes: the live run's rows stay in flight.
        ids = [ask(first, "POST", "/api/projects", {
            "name": name, "sources": [server.url("/list/2?size=200000&piece=1000&delay=1")],
            "plugin_id": "local-files", "destination": str(tmp_path / name)}).json()["id"] for name in ("live", "next")]
        assert [ask(first, "POST", f"/api/projects/{i}/run").status for i in ids] == [200, 202]
        deadline = time.monotonic() + 30
        while [state for _, state in item_states(install, ids[0])] != ["active", "active"]:
            assert time.monotonic() < deadline, item_states(install, ids[0])
            time.sleep(0.05)
        # The queue file is written at most once a second.
        time.sleep(1.5)
        queue = (install / "queue.json").read_bytes()
        assert [entry["project_id"] for entry in json.loads(queue)["entries"]] == ids
        rows = item_states(install, ids[0])
        log = (install / "logs" / "core.log").read_bytes()

        second = Core(core_bin, install)
        out, err = second.stop_output(wait=True)
        assert second.process.returncode == 1, (out, err)
        assert err == (f"ks-core: the installation {install} is served by another core "
                       f"(process {first.process.pid}); this one stops without touching it\n")
        assert (install / "queue.json").read_bytes() == queue
        assert item_states(install, ids[0]) == rows
        assert (install / "core.lock").read_text() == f"{first.process.pid}\n"
        assert (install / "logs" / "core.log").read_bytes().startswith(log)
        assert "served by another core" not in (install / "logs" / "core.log").read_text()
        assert json.loads((install / "core-listen").read_text())["pid"] == first.process.pid
        assert ask(first, "GET", f"/api/runs").json()["runs"][0]["project_id"] == ids[0]
    finally:
        assert first.terminate() == 0


def test_a_projects_run_is_the_run_as_it_ended_on_every_road(core, server, tmp_path):
    made = ask(core, "POST", "/api/projects", {"name": "roads", "sources": [server.url("/list/3?size=500")],
                                                "plugin_id": "local-files", "destination": str(tmp_path / "roads")})
    project_id = made.json()["id"]
    run = ended(core, ask(core, "POST", f"/api/projects/{project_id}/run", {"asked_by": "tester"}).json()["id"])
    assert (run["result"], run["landed"], run["bytes_done"], run["progress"], run["asked_by"]) == (
        "completed", 3, 1500, 1.0, "tester")
    listed = [p for p in ask(core, "GET", "/api/projects").json()["projects"] if p["id"] == project_id]
    roads = {"project": ask(core, "GET", f"/api/projects/{project_id}").json()["run"],
             "list": listed[0]["run"],
             "seen": ask(core, "POST", f"/api/projects/{project_id}/seen").json()["run"]}
    for road, shape in roads.items():
        assert shape == run, road


def newer_schema(path):
    with sqlite3.connect(path) as db:
        db.execute("PRAGMA user_version = 999")


@pytest.mark.parametrize("spoil, reason", [
    (lambda path: path.write_bytes(b"not a database, only words" * 200), "file is not a database"),
    (newer_schema, "database schema is version 999, this build only knows "),
], ids=["not a database", "from a newer version"])
def test_a_project_whose_database_does_not_open_says_why(core, tmp_path, spoil, reason):
    made = ask(core, "POST", "/api/projects", {"name": "spoilt", "sources": ["http://127.0.0.1:9/x"],
                                                "plugin_id": "local-files", "destination": str(tmp_path / "out")})
    project_id = made.json()["id"]
    folder = core.install_dir / "projects" / project_id
    folder.mkdir(parents=True)
    spoil(folder / "project.db")
    base = f"/api/projects/{project_id}"
    # Every road that reads or writes the project's rows says why it cannot.
    for method, path, body in [
        ("GET", base, None),
        ("GET", f"{base}/items", None),
        ("GET", f"{base}/items/locate?key=k", None),
        ("GET", f"{base}/items/meta?item=k", None),
        ("PATCH", f"{base}/items", {"keys": ["k"], "seen": True}),
        ("POST", f"{base}/items/discard", {"keys": ["k"]}),
        ("POST", f"{base}/items/rename", {"key": "k", "name": "n.bin"}),
        ("GET", f"{base}/file?key=k", None),
        ("GET", f"{base}/file/where?key=k", None),
        ("GET", f"{base}/thumb?item=k", None),
        ("POST", f"{base}/cover", {"key": "k"}),
        ("GET", f"{base}/journal", None),
        ("DELETE", f"{base}?files=true", None),
    ]:
        answer = ask(core, method, path, body)
        assert answer.status == 500, (method, path, answer.body)
        assert answer.json()["detail"].startswith(
            f"the database of project {project_id} cannot be opened: {reason}"), (method, path, answer.body)
    listed = ask(core, "GET", "/api/projects")
    assert listed.status == 200 and project_id in [p["id"] for p in listed.json()["projects"]]


@pytest.mark.parametrize("mode, detail, written", [
    ("huge_header", "message too large: 2147483647 bytes", ["after.bin"]),
    ("huge_header_noise", "message too large: 2147483647 bytes", []),
    ("not_json", "frame is not valid UTF-8 JSON", ["after.bin", "lost.bin"]),
])
def test_a_frame_that_cannot_be_read_ends_the_run_as_a_core_error(core, tmp_path, mode, detail, written):
    project_id = unruly(core, tmp_path, mode)
    run = ended(core, ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"])
    assert (run["result"], run["error_key"], run["error_params"]["error"]) == ("failed", "run.core_error",
                                                                               "RuntimeError"), run
    assert run["error_params"]["detail"].startswith(detail), run
    # Neither the broken frame nor anything after it was read: the files the
    # worker wrote have no record.
    assert run["landed"] == 0 and run["counts"]["total"] == 0, run
    assert sorted(path.name for path in (tmp_path / mode).iterdir()) == written


@pytest.mark.parametrize("where", ["parent_gone", "a_file"])
def test_a_run_that_fails_at_once_is_announced_in_order(core, tmp_path, where):
    # A missing parent is not made again; a file standing where the folder
    # should be fails the making.
    (tmp_path / "a-file").write_text("not a folder")
    destination = {"parent_gone": tmp_path / "gone" / "deeper" / "dest",
                   "a_file": tmp_path / "a-file"}[where]
    project_id = unruly(core, tmp_path, "complete", destination=destination)
    events = Events(core)
    try:
        events.wait_for(": open")
        started = ask(core, "POST", f"/api/projects/{project_id}/run")
        assert started.status == 200, started.body
        run = started.json()
        assert run["state"] == "starting"
        finished = ended(core, run["id"])
        events.wait_for("event: run.finished")
        deadline = time.monotonic() + 10
        while events.of_run(run["id"]) != ["run.started", "run.finished"]:
            assert time.monotonic() < deadline, events.of_run(run["id"])
            time.sleep(0.05)
    finally:
        events.close()
    assert finished["result"] == "failed"
    assert finished["error_key"] == {"parent_gone": "run.destination_unreachable",
                                     "a_file": "run.core_error"}[where]


def test_a_mix_of_misbehaving_workers_ends_each_run_for_its_own_reason(core_bin, tmp_path):
    install = tmp_path / "install"
    shutil.copytree(FIXTURES / "plugins" / "unruly", install / "plugins" / "unruly")
    mixed = Core(core_bin, install).wait_banner()
    try:
        tuned = mixed.request("PATCH", "/api/settings/core", body=json.dumps(
            {"values": {"worker_silence_timeout": 10, "max_runs": 10}}).encode(),
            headers={"Authorization": "Bearer " + mixed.token(), "Content-Type": "application/json"})
        assert tuned.status == 200, tuned.body
        # Each kind with the end it has a reason for; the quiet ones have none.
        expected = {"silent": ("failed", "run.worker_silent"), "hanging": ("failed", "run.worker_silent"),
                    "not_json_quiet": ("failed", "run.core_error"), "flood": ("completed", None),
                    "quiet": ("completed", None)}
        mix = [("silent", {})] * 3 + [("hanging", {})] + [("not_json_quiet", {"pause": 4})] * 2 + \
              [("flood", {"pause": 12})] * 2 + [("quiet", {"pause": 6, "words": 3})] * 2
        runs = []
        for n, (mode, settings) in enumerate(mix):
            project_id = unruly(mixed, tmp_path, mode, destination=tmp_path / f"{mode}-{n}", **settings)
            started = ask(mixed, "POST", f"/api/projects/{project_id}/run")
            assert started.status == 200, started.body
            runs.append((mode, started.json()["id"]))
        for mode, run_id in runs:
            run = ended(mixed, run_id, timeout=120)
            assert (run["result"], run["error_key"]) == expected[mode], (mode, run)
    finally:
        mixed.terminate()


def remembered_user(core):
    owners = ask(core, "GET", "/api/settings").json()["owners"]
    return [owner for owner in owners if owner["owner"] == "plugin:remembers"][0]["values"]["user"]


def test_a_workers_own_settings_are_stored_from_its_run_and_from_its_tool(core, tmp_path):
    made = ask(core, "POST", "/api/projects", {"name": "remembers", "sources": ["http://127.0.0.1/from-the-run"],
                                                "plugin_id": "remembers", "destination": str(tmp_path / "r")})
    assert made.status == 201, made.body
    run = ended(core, ask(core, "POST", f"/api/projects/{made.json()['id']}/run").json()["id"])
    assert (run["result"], run["error_key"], run["error_text"]) == ("completed", None, None), run
    assert remembered_user(core) == "from-the-run"
    called = ask(core, "POST", "/api/mcp", {"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {
        "name": "remember", "arguments": {"user": "from-the-tool"}}}).json()["result"]
    assert called["structuredContent"] == {"changed": ["user"]}, called
    assert remembered_user(core) == "from-the-tool"


def test_two_runs_into_one_folder_never_write_into_one_file(core_bin, server, tmp_path, monkeypatch):
    # Without project subfolders both projects download into the downloads
    # folder; the later run meets the earlier one's live partial file.
    downloads = tmp_path / "Downloads"
    downloads.mkdir()
    monkeypatch.setenv("KS_DOWNLOADS_DIR", str(downloads))
    install = tmp_path / "install"
    shutil.copytree(FIXTURES / "plugins" / "local-files", install / "plugins" / "local-files")
    core = Core(core_bin, install).wait_banner()
    try:
        assert ask(core, "PATCH", "/api/settings/core", {"values": {"project_subfolders": False}}).status == 200
        projects = []
        for seed in (1, 2):
            page = tmp_path / f"page-{seed}.html"
            page.write_text(f'<a href="/bytes/150000?seed={seed}&amp;piece=1000&amp;delay=0.02">same.bin</a>')
            made = ask(core, "POST", "/api/projects", {"name": f"p{seed}", "sources": [server.url(f"/tree{page}")],
                                                        "plugin_id": "local-files"})
            assert made.status == 201, made.body
            projects.append(made.json()["id"])
        first = ask(core, "POST", f"/api/projects/{projects[0]}/run").json()["id"]
        part = downloads / "same.bin.part"
        deadline = time.monotonic() + 60
        while not (part.exists() and part.stat().st_size > 0):
            assert time.monotonic() < deadline, "the first run wrote nothing"
            time.sleep(0.01)
        second = ask(core, "POST", f"/api/projects/{projects[1]}/run").json()["id"]
        runs = [ended(core, run_id) for run_id in (first, second)]
        assert [run["result"] for run in runs] == ["completed", "completed"], runs
        paths = []
        for seed, project_id in zip((1, 2), projects):
            (item,) = ask(core, "GET", f"/api/projects/{project_id}/items?since=0").json()["items"]
            assert item["state"] == "done", item
            assert (downloads / item["path"]).read_bytes() == pattern(0, 150000, seed), seed
            paths.append(item["path"])
        assert paths[0] == "same.bin" and paths[1] != "same.bin"
        assert sorted(p.name for p in downloads.iterdir()) == sorted(paths)
    finally:
        core.terminate()


def test_a_run_sweeps_only_the_sdks_own_cookie_files(core, server, tmp_path):
    made = ask(core, "POST", "/api/projects", {"name": "sessions", "sources": [server.url("/list/1?size=10")],
                                                "plugin_id": "local-files", "destination": str(tmp_path / "out")})
    project_id = made.json()["id"]
    state = core.install_dir / "projects" / project_id / "plugins" / "local-files"
    state.mkdir(parents=True)
    # What a worker killed inside a session leaves, beside the plugin's own
    # saved logins and names of that shape the SDK never gives.
    left = "cookies-" + "0123456789abcdef01234567" + ".txt"
    own = ["cookies-account.txt", "cookies-" + "0123456789ABCDEF01234567" + ".txt",
           "cookies-" + "0123456789abcdef0123456" + ".txt", "cookies-" + "0123456789abcdef012345678" + ".txt"]
    for name in [left, *own]:
        (state / name).write_text("# Netscape HTTP Cookie File\n")
    run = ended(core, ask(core, "POST", f"/api/projects/{project_id}/run").json()["id"])
    assert run["result"] == "completed", run
    assert sorted(path.name for path in state.iterdir() if path.name.startswith("cookies-")) == sorted(own)
