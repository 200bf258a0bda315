"""A worker killed at any moment of a run leaves nothing the next run cannot mend:
every file lands once, under its own name, with the server's bytes."""

import hashlib
import os
import random
import signal
import time

import pytest

from pump_helpers import Run, Server, pattern

FILES = 200
KILLS = 10


@pytest.fixture(scope="module")
def server():
    s = Server()
    yield s
    s.close()


def plan_of(server):
    files, expected = [], {}
    for i in range(FILES):
        size = 20000 + (i * 7919) % 60000
        key = f"k{i:03}"
        # Slow enough that a kill finds files half written; each with a body
        # of its own, so that bytes of one file in another would show.
        files.append({"key": key, "name": f"f{i:03}.bin",
                      "url": server.url(f"/bytes/{size}?seed={i}&piece=8192&delay=0.003&etag=%22e{i}%22&n={i}")})
        expected[key] = (f"f{i:03}.bin", hashlib.sha256(pattern(0, size, i)).hexdigest())
    return {"files": files}, expected


def killed_at(run, seconds):
    """Answers the worker as the core until `seconds` passed, then kills it."""
    deadline = time.monotonic() + seconds
    ended = run.pump(until=lambda frame: time.monotonic() >= deadline)
    os.kill(run.worker.process.pid, signal.SIGKILL)
    run.finish()
    return ended


def landed(run):
    return {r["key"]: r["path"] for r in run.records("item") if "path" in r}


@pytest.mark.parametrize("round_", range(KILLS))
def test_a_run_killed_at_a_random_moment_is_mended_by_the_next(core_bin, tmp_path, server, round_):
    moment = random.Random().uniform(0.1, 2.0)
    plan, expected = plan_of(server)
    first = Run(core_bin, tmp_path, plan)
    killed_at(first, moment)
    before = landed(first)

    second = Run(core_bin, tmp_path, plan, skip=sorted(before), resume=True)
    assert second.pump(timeout=120)
    code, err = second.finish()
    assert code == 0, err
    assert second.records("resolution") == [], moment
    after = landed(second)
    assert not set(before) & set(after), moment
    paths = {**before, **after}
    assert sorted(paths) == sorted(expected), moment
    downloads = tmp_path / "downloads"
    for key, (name, digest) in expected.items():
        assert paths[key] == name, (moment, key, paths[key])
        assert hashlib.sha256((downloads / name).read_bytes()).hexdigest() == digest, (moment, key)
    assert sorted(p.name for p in downloads.iterdir()) == sorted(name for name, _ in expected.values()), moment
