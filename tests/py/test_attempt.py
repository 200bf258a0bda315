"""One transfer attempt as plugin code calls it, against the local test server."""

import asyncio
import os
import threading
import time
import urllib.parse

import pytest

from ks_sdk.headers import Abort, Download
from ks_sdk.transfer import OnHeaders, always_download, attempt_transfer
from ks_sdk.transfer.attempt import SAME_MOMENT, Seen, Standing, WhatAbout, leave_it_alone
from ks_sdk.transfer.gates import CountingGate
from ks_sdk.transfer.hosts import InvalidHostPolicy
from ks_sdk.work import Completed, Filtered, PermanentError, Redirected, TransferObserver, WorkOrder
from pump_helpers import PLUGINS, Run, Server, pattern

LM = urllib.parse.quote("Sun, 06 Nov 1994 08:49:37 GMT")
LM_SECONDS = 784111777.0


@pytest.fixture(scope="module")
def server():
    s = Server()
    yield s
    s.close()


class Watcher(TransferObserver):
    def __init__(self):
        super().__init__()
        self.started = []

    def part_started(self, key, *, part_path, resume, resumed_from):
        self.started.append((key, part_path, resume, resumed_from))

    def progress(self, key, *, downloaded, total):
        pass


def test_the_vocabulary():
    assert [s.value for s in Standing] == ["take", "replace", "beside"]
    assert Standing.TAKE == "take" and Standing("beside") is Standing.BESIDE
    assert SAME_MOMENT == 2.0
    assert Seen(size=3, modified=None) == Seen(3, None) and Seen(3, None) != Seen(4, None)
    assert repr(Seen(size=None, modified=1.5)) == "Seen(size=None, modified=1.5)"
    assert asyncio.run(leave_it_alone("k", "/x", Seen(None, None))) is Standing.BESIDE
    assert isinstance(asyncio.run(always_download(None)), Download)
    assert OnHeaders is not None and WhatAbout is not None


def test_one_attempt_into_a_destination(tmp_path, server):
    order = WorkOrder(key="a1", url=server.url(f"/bytes/1000?etag=%22v1%22&lm={LM}"), destination_root=tmp_path,
                      relative_path="sub/one.bin")
    watcher = Watcher()
    done = attempt_transfer("plain", order, observer=watcher)
    assert isinstance(done, Completed)
    assert (done.key, done.size, done.resumed, done.recognised) == ("a1", 1000, False, False)
    assert done.path == tmp_path / "sub" / "one.bin" and done.path.read_bytes() == pattern(0, 1000)
    assert done.resume == {"validator": '"v1"', "impossible": False}
    assert os.stat(done.path).st_mtime == LM_SECONDS
    assert [s[0] for s in watcher.started] == ["a1"] and watcher.started[0][3] == 0
    assert not list(tmp_path.rglob("*.part"))

    moved = attempt_transfer(None, WorkOrder(key="a2", url=server.url("/redirect?to=/bytes/5"),
                                             destination_root=tmp_path, relative_path="r.bin"))
    assert isinstance(moved, Redirected) and moved.url.endswith("/bytes/5")
    with pytest.raises(PermanentError) as refused:
        attempt_transfer("plain", WorkOrder(key="a3", url=server.url("/status/404"), destination_root=tmp_path,
                                            relative_path="x.bin"))
    assert refused.value.key == "download.http_status" and refused.value.params["status"] == 404
    with pytest.raises(ValueError, match="not 'browser'"):
        attempt_transfer("browser", order)


def test_the_headers_decision_plain_or_awaitable(tmp_path, server):
    url = server.url("/bytes/300")
    seen = []

    def plain(view):
        seen.append((view.key, view.status, view.content_length))
        return Abort("site.not_wanted")

    async def later(view):
        await asyncio.sleep(0)
        return Download(relative_path="renamed.bin")

    order = WorkOrder(key="h1", url=url, destination_root=tmp_path, relative_path="h.bin")
    assert attempt_transfer("plain", order, on_headers=plain) == Filtered("h1", "site.not_wanted")
    assert seen == [("h1", 200, 300)] and not list(tmp_path.iterdir())
    done = attempt_transfer("plain", order, on_headers=later)
    assert done.path == tmp_path / "renamed.bin" and done.size == 300


class AsyncCall:
    async def __call__(self, view):
        await asyncio.sleep(0)
        return Abort("site.by_object")


async def _raising(view):
    await asyncio.sleep(0)
    raise LookupError("no such thing")


@pytest.mark.parametrize("hook, expected", [
    (AsyncCall(), Filtered("k", "site.by_object")),
    (lambda view: _later_abort(), Filtered("k", "site.by_lambda")),
    (_raising, "LookupError: no such thing"),
])
def test_every_shape_of_awaitable_headers_hook(tmp_path, server, hook, expected):
    order = WorkOrder(key="k", url=server.url("/bytes/30"), destination_root=tmp_path, relative_path="k.bin")
    if isinstance(expected, str):
        with pytest.raises(PermanentError) as caught:
            attempt_transfer("plain", order, on_headers=hook)
        assert caught.value.params["detail"] == expected
    else:
        assert attempt_transfer("plain", order, on_headers=hook) == expected


async def _later_abort():
    await asyncio.sleep(0)
    return Abort("site.by_lambda")


def test_a_partial_file_is_resumed(tmp_path, server):
    (tmp_path / "two.bin.part").write_bytes(pattern(0, 400))
    order = WorkOrder(key="p1", url=server.url("/bytes/1000?etag=%22v2%22"), destination_root=tmp_path,
                      relative_path="two.bin", part_path="two.bin.part",
                      resume={"validator": '"v2"', "impossible": False})
    watcher = Watcher()
    done = attempt_transfer("plain", order, observer=watcher)
    assert (done.size, done.resumed) == (1000, True)
    assert (tmp_path / "two.bin").read_bytes() == pattern(0, 1000)
    assert watcher.started[0][3] == 400 and not (tmp_path / "two.bin.part").exists()
    ranges = [r["headers"].get("range") for r in server.requests() if "v2" in r["path"]]
    assert ranges[-1] == "bytes=400-"


@pytest.mark.parametrize("standing", list(Standing))
def test_a_file_already_at_the_name(tmp_path, server, standing):
    (tmp_path / "three.bin").write_bytes(b"old")
    asked = []

    async def what_about(key, target, seen):
        asked.append((key, target, seen))
        return standing

    order = WorkOrder(key="s1", url=server.url(f"/bytes/500?lm={LM}"), destination_root=tmp_path,
                      relative_path="three.bin")
    done = attempt_transfer("plain", order, what_about=what_about)
    assert asked == [("s1", tmp_path / "three.bin", Seen(size=500, modified=LM_SECONDS))]
    names = sorted(p.name for p in tmp_path.iterdir())
    if standing is Standing.TAKE:
        assert (done.recognised, done.resumed, done.size, done.resume) == (True, False, 3, None)
        assert names == ["three.bin"] and (tmp_path / "three.bin").read_bytes() == b"old"
    elif standing is Standing.REPLACE:
        assert done.path == tmp_path / "three.bin" and names == ["three.bin"]
        assert done.path.read_bytes() == pattern(0, 500)
    else:
        assert done.path != tmp_path / "three.bin" and len(names) == 2
        assert (tmp_path / "three.bin").read_bytes() == b"old" and done.path.read_bytes() == pattern(0, 500)


def test_the_default_answer_leaves_the_file_alone(tmp_path, server):
    (tmp_path / "four.bin").write_bytes(b"old")
    order = WorkOrder(key="d1", url=server.url("/bytes/50"), destination_root=tmp_path, relative_path="four.bin")
    done = attempt_transfer("plain", order)
    assert done.path != tmp_path / "four.bin" and (tmp_path / "four.bin").read_bytes() == b"old"


def test_a_raising_hook_ends_the_attempt_in_short(tmp_path, server):
    def broken(view):
        raise RuntimeError("the hook broke")

    order = WorkOrder(key="x1", url=server.url("/bytes/50?sig=secret").replace("http://", "http://u:p@"),
                      destination_root=tmp_path, relative_path="x.bin")
    with pytest.raises(PermanentError) as caught:
        attempt_transfer("plain", order, on_headers=broken)
    assert caught.value.key == "download.unexpected"
    assert caught.value.params == {"detail": "RuntimeError: the hook broke", "url": server.url("/bytes/50")}


class Raising(TransferObserver):
    def __init__(self, where):
        super().__init__()
        self.where = where

    def part_started(self, key, *, part_path, resume, resumed_from):
        if self.where == "part_started":
            raise ValueError("the watcher broke")

    def progress(self, key, *, downloaded, total):
        if self.where == "progress":
            raise ValueError("the watcher broke")


@pytest.mark.parametrize("where", ["part_started", "progress"])
def test_a_raising_observer_ends_the_attempt_in_short_and_logs_its_traceback(tmp_path, server, caplog, where):
    order = WorkOrder(key="w1", url=server.url("/bytes/50"), destination_root=tmp_path, relative_path="w.bin")
    with caplog.at_level("WARNING", logger="ks_sdk.transfer.attempt"):
        with pytest.raises(PermanentError) as caught:
            attempt_transfer("plain", order, observer=Raising(where))
    assert caught.value.key == "download.unexpected"
    assert caught.value.params == {"detail": "ValueError: the watcher broke", "url": server.url("/bytes/50")}
    (line,) = [r.getMessage() for r in caplog.records if r.name == "ks_sdk.transfer.attempt"]
    assert line.startswith(f"the observer's {where} raised ValueError: the watcher broke\nTraceback")
    assert "in " + where in line


def test_an_unreadable_server_date_is_told_at_debug_level(tmp_path, server, caplog):
    odd = "Someday, 99 Nobember 1994"
    order = WorkOrder(key="l1", url=server.url("/bytes/50?lm=" + urllib.parse.quote(odd)), destination_root=tmp_path,
                      relative_path="l.bin")
    with caplog.at_level("DEBUG", logger="ks_sdk.transfer.attempt"):
        done = attempt_transfer("plain", order)
    assert done.path.read_bytes() == pattern(0, 50)
    lines = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "ks_sdk.transfer.attempt"]
    assert lines == [("DEBUG", f"could not read an HTTP date {odd!r}")]


def test_other_threads_run_while_an_attempt_waits(tmp_path, server):
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        order = WorkOrder(key="t1", url=server.url("/drip/2000?piece=100&delay=0.02"), destination_root=tmp_path,
                          relative_path="t.bin")
        before = len(ticks)
        attempt_transfer("plain", order)
        assert len(ticks) > before
    finally:
        stop.set()
        thread.join()


def test_a_counting_gate_from_python():
    with pytest.raises(InvalidHostPolicy, match="^gate limit must be at least 1, got 0$"):
        CountingGate(0)
    gate = CountingGate(1)
    assert (gate.limit, gate.active, gate.waiting) == (1, 0, 0)
    entered = threading.Event()
    with gate.hold():
        assert gate.active == 1

        def second():
            with gate.hold():
                entered.set()

        thread = threading.Thread(target=second)
        thread.start()
        while gate.waiting != 1:
            time.sleep(0.005)
        assert not entered.is_set()
    thread.join()
    assert entered.is_set() and (gate.active, gate.waiting) == (0, 0)
    gate.set_limit(3)
    assert gate.limit == 3
    with pytest.raises(InvalidHostPolicy, match="got -2$"):
        gate.set_limit(-2)
    assert gate.limit == 3


def test_the_attempt_from_a_plugin_run_by_the_worker(core_bin, tmp_path, server):
    plan = {"url": server.url("/bytes/700?etag=%22w%22")}
    run = Run(core_bin, tmp_path, plan, plugin=PLUGINS / "attempt" / "plugin.py")
    assert run.pump()
    code, err = run.finish()
    assert code == 0, err
    (done,) = run.logs("attempt.done")
    assert done == {"path": str(tmp_path / "downloads" / "w1.bin"), "size": 700, "resumed": False}
    (again,) = run.logs("attempt.again")
    assert again == {"recognised": True, "seen": 700, "standing": "take"}
    assert (tmp_path / "downloads" / "w1.bin").read_bytes() == pattern(0, 700)
