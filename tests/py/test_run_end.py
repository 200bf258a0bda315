"""A run's end as everybody else sees it, through the real core: from the
moment its finish is recorded to the launch of the next in line it is one
step, whatever the queue's file is doing meanwhile. The file's next write is
held by a FIFO at the name it is staged under, which the writer's open waits
on until the test reads it. A core gone before the file caught up with an
end never offers that run's project again at its next start."""
import json
import os
import select
import shutil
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
        assert ask(running, "PATCH", "/api/settings/core", {"values": {"max_runs": 1}}).status == 200
        yield running
    finally:
        running.terminate()


class HeldQueueFile:
    """The queue's next write, held until `release`: the write then fails
    over the FIFO (it cannot be synced), which goes, and later writes land."""

    def __init__(self, install):
        self.path = install / "queue.tmp"
        os.mkfifo(self.path)

    def release(self):
        reader = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
        try:
            deadline = time.monotonic() + 10
            seen = b""
            while time.monotonic() < deadline:
                if not select.select([reader], [], [], 0.1)[0]:
                    continue
                chunk = os.read(reader, 65536)
                if not chunk and seen:
                    return
                seen += chunk
        finally:
            os.close(reader)


def heard(events):
    """(event, payload) of everything heard so far, in order."""
    with events.heard:
        lines = list(events.lines)
    return [(name[len("event: "):], json.loads(data[len("data: "):]))
            for name, data in zip(lines, lines[1:]) if name.startswith("event: ") and data.startswith("data: ")]


def wait_until(events, test, timeout=30):
    deadline = time.monotonic() + timeout
    while not (found := [i for i, (name, payload) in enumerate(heard(events)) if test(name, payload)]):
        assert time.monotonic() < deadline, heard(events)[-10:]
        time.sleep(0.02)
    return found[0]


def in_thread(call):
    answered = {}
    thread = threading.Thread(target=lambda: answered.update(answer=call()))
    thread.start()
    return thread, answered


def landing(name):
    return {"class": "state", "records": [{"kind": "item", "key": name, "url": "http://127.0.0.1/" + name,
                                           "path": name}]}


# A file at the start, and one more once told to stop: the run ends with a
# landing not announced yet. Each run lands files of its own.
LANDS_THEN_WAITS = [landing("one-{run}.bin"), "until_stopped", landing("two-{run}.bin"),
                    {"class": "state", "records": [{"kind": "outcome", "result": "stopped"}]}]


def another_project(core, project_ids):
    """A project older than the one waiting is started right after the end."""
    return ask(core, "POST", f"/api/projects/{project_ids['older']}/run")


def the_same_again(core, project_ids):
    return ask(core, "POST", f"/api/projects/{project_ids['ended']}/run")


def its_deletion(core, project_ids):
    return ask(core, "DELETE", f"/api/projects/{project_ids['ended']}")


@pytest.mark.parametrize("act, waiting, meanwhile", [
    # With one slot, the project that waited goes next: a start asked
    # after the end finds the slot taken, whatever its project's age.
    (another_project, True, lambda name, payload, ids: name == "queue.changed" and ids["older"] in json.dumps(payload)),
    # The second run of the project is heard of after the first's end, and
    # its files' landing positions only ever grow.
    (the_same_again, False, lambda name, payload, ids: name == "items.arrived" and payload["added"] == 1
     and payload["run_id"] != ids["first_run"]),
    # The project is gone after its run's end was told.
    (its_deletion, False, lambda name, payload, ids: name == "project.changed" and payload.get("what") == "deleted"),
], ids=["another-project", "a-rerun", "a-deletion"])
def test_a_runs_end_is_told_in_one_step(core, tmp_path, act, waiting, meanwhile):
    events = Events(core)
    try:
        events.wait_for(": open")
        ids = {"older": unruly(core, tmp_path, "script", destination=tmp_path / "older", script=LANDS_THEN_WAITS)}
        # The queue orders projects by their creation, to the second.
        time.sleep(1.1)
        ids["ended"] = unruly(core, tmp_path, "script", destination=tmp_path / "ended", script=LANDS_THEN_WAITS)
        ids["waiting"] = unruly(core, tmp_path, "script", destination=tmp_path / "waiting", script=LANDS_THEN_WAITS)
        first = ask(core, "POST", f"/api/projects/{ids['ended']}/run").json()
        ids["first_run"] = first["id"]
        deadline = time.monotonic() + 30
        while ask(core, "GET", f"/api/runs/{first['id']}").json()["landed"] < 1:
            assert time.monotonic() < deadline
            time.sleep(0.02)
        if waiting:
            placed = ask(core, "POST", f"/api/projects/{ids['waiting']}/run")
            assert (placed.status, placed.json()) == (202, {"project_id": ids["waiting"], "position": 1})
        held = HeldQueueFile(core.install_dir)
        ask(core, "POST", f"/api/runs/{first['id']}/stop")
        ended(core, first["id"])
        # The run reads as finished: whatever is asked now comes after its end.
        acting, answered = in_thread(lambda: act(core, ids))
        try:
            wait_until(events, lambda name, payload: meanwhile(name, payload, ids))
        finally:
            held.release()
            acting.join()
        assert answered["answer"].status in (200, 202), answered["answer"].body
        told = heard(events)
    finally:
        events.close()
    end = next(i for i, (name, payload) in enumerate(told) if name == "run.finished" and payload["id"] == first["id"])
    after = [i for i, (name, payload) in enumerate(told) if meanwhile(name, payload, ids)]
    assert after and end < after[0], told
    started = [payload["project_id"] for name, payload in told[end:] if name == "run.started"]
    if waiting:
        assert started[:1] == [ids["waiting"]], told
        assert (answered["answer"].status, answered["answer"].json()) == (
            202, {"project_id": ids["older"], "position": 1})
    # Each project's marks count its own items: in order within a project.
    for project_id in {payload["project_id"] for name, payload in told if name == "items.arrived"}:
        marks = [payload["up_to"] for name, payload in told
                 if name == "items.arrived" and payload["project_id"] == project_id]
        assert marks == sorted(marks), told
    if act is another_project:
        # The file follows: the held write fails over the FIFO, the start's
        # own lands with the queue as it stands.
        saved = json.loads((core.install_dir / "queue.json").read_text())
        assert [(entry["project_id"], entry["active"]) for entry in saved["entries"]] == [
            (ids["waiting"], True), (ids["older"], False)], saved


def outcome(result):
    return {"class": "state", "records": [{"kind": "outcome", "result": result}]}


def offered(core):
    """The projects a core just started offers from the queue the last one left."""
    events = Events(core)
    try:
        found = wait_until(events, lambda name, payload: name == "queue.offered")
        return sorted(heard(events)[found][1]["project_ids"])
    finally:
        events.close()


@pytest.mark.parametrize("ending, file_left", [
    # The file as a kill right after the end would leave it: last written
    # while the run was on, so the ended project's line is still there.
    ("completed", "killed"),
    ("failed", "killed"),
    ("stopped", "killed"),
    # A clean stop keeps its running and queued projects for the next start.
    ("completed", "clean"),
])
def test_a_run_ended_before_the_core_went_is_not_offered_again(core, core_bin, tmp_path, ending, file_left):
    gate = tmp_path / "end-now"
    # A person's stop ends the one run; the others end when told to.
    script = ["until_stopped" if ending == "stopped" else {"until_exists": str(gate)}, outcome(ending)]
    ended_id = unruly(core, tmp_path, "script", destination=tmp_path / "ended", script=script)
    left = [unruly(core, tmp_path, "script", destination=tmp_path / name, script=["until_stopped", outcome("stopped")])
            for name in ("running", "queued")]
    run = ask(core, "POST", f"/api/projects/{ended_id}/run").json()
    assert [ask(core, "POST", f"/api/projects/{i}/run").status for i in left] == [202, 202]
    # Each answer leaves once the file holds it.
    killed = (core.install_dir / "queue.json").read_bytes()
    if ending == "stopped":
        assert ask(core, "POST", f"/api/runs/{run['id']}/stop").status == 200
    else:
        gate.touch()
    assert ended(core, run["id"])["result"] == ending
    # The next in line took the slot: one of them is left running, the other queued.
    running = [live["project_id"] for live in ask(core, "GET", "/api/runs").json()["runs"]]
    assert len(running) == 1 and running[0] in left, running
    assert core.terminate() == 0
    if file_left == "killed":
        (core.install_dir / "queue.json").write_bytes(killed)

    again = Core(core_bin, core.install_dir).wait_banner()
    try:
        assert offered(again) == sorted(left)
        assert ask(again, "POST", "/api/queue/restore").json() == {"queued": 2}
    finally:
        again.terminate()


def test_a_run_of_wide_settings_starts_with_every_one_of_them(core, tmp_path):
    # Settings this wide are read and opened beside the loop, and the start
    # frame is made there: the worker is given every member, in order.
    told = tmp_path / "told.json"
    wide = {f"k{n}": n for n in range(10_000)}
    project_id = unruly(core, tmp_path, "tell_settings", answers=str(told), **wide)
    started = ask(core, "POST", f"/api/projects/{project_id}/run", {})
    assert started.status == 200, started.body
    assert ended(core, started.json()["id"])["result"] == "completed"
    given = json.loads(told.read_text())
    assert list(given) == ["mode", "answers", *wide]
    assert given == {"mode": "tell_settings", "answers": str(told), **wide}
