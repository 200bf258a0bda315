"""The contexts as a plugin author meets them, over a real outbound buffer."""

import threading
import time

import pytest

from ks_sdk.channel import OutboundBuffer
from ks_sdk.context import (ASK_CEILING, ASK_PATIENCE, ASK_REPEAT, DEFAULT_RPC_TIMEOUT, NoAnswer,
                            PLUGIN_OWNER, ProbeContext, RpcError, RunContext, Stopped)
from ks_sdk.records import Item, Outcome, RecordError


def run_context(buffer, **extra):
    fields = dict(buffer=buffer, run_id="r1", project_dir="/p", state_dir="/p/plugins",
                  destination_root="/d", sources=("a",), settings={})
    fields.update(extra)
    return RunContext(**fields)


def sent(buffer):
    buffer.close()
    return buffer.take()


def test_constants():
    assert (DEFAULT_RPC_TIMEOUT, PLUGIN_OWNER, ASK_PATIENCE, ASK_CEILING, ASK_REPEAT) == \
        (30.0, "plugin:", 15.0, 300.0, 3.0)
    assert issubclass(Stopped, Exception) and issubclass(RpcError, Exception)
    assert (NoAnswer("nobody").reason, str(NoAnswer("timeout", "late"))) == ("nobody", "late")


def test_run_context_fields_and_identity():
    settings, transfer, rule = {"a": 1}, {"chunk": 1}, {"host": "x"}
    ctx = run_context(OutboundBuffer(), settings=settings, transfer_settings=transfer, host_rules=[rule],
                      section_settings={1: {"f": 2}})
    assert ctx.settings is settings and ctx.transfer_settings is transfer and ctx.host_rules[0] is rule
    assert ctx.section_settings == {"1": {"f": 2}}
    assert (ctx.resume, ctx.locale, ctx.home_dir, ctx.catalog_dir, ctx.finished) == (False, "en", None, None, False)
    bare = run_context(OutboundBuffer())
    assert (bare.section_settings, bare.transfer_settings, bare.host_rules) == ({}, {}, ())
    with pytest.raises(TypeError):
        RunContext(OutboundBuffer(), "r1", "/p", "/p/s", "/d", (), {})


def test_finish_and_emitted_outcomes():
    buffer = OutboundBuffer()
    ctx = run_context(buffer)
    with pytest.raises(RecordError):
        ctx.finish("failed")
    assert not ctx.finished, "a refused outcome does not count as the run's last word"
    ctx.emit(Item(key="k", url="http://a.example/"))
    assert not ctx.finished
    ctx.emit(Outcome("failed", "site.gone"))
    assert ctx.finished
    ctx.finish("failed", error_key="x.y", url="u")
    ctx.finish()
    records = [r for f in sent(buffer) if f["class"] == "state" for r in f["records"]]
    assert [r["kind"] for r in records] == ["item", "outcome", "outcome", "outcome"]
    assert records[2] == {"kind": "outcome", "result": "failed", "error_key": "x.y", "params": {"url": "u"}}
    assert records[3] == {"kind": "outcome", "result": "completed"}


def test_checkpoint_seals_its_batch_and_log_overtakes_records():
    buffer = OutboundBuffer()
    ctx = run_context(buffer)
    ctx.emit(Item(key="k", url="http://a.example/"))
    ctx.log("journal.key", {"n": 1}, category="pages")
    ctx.checkpoint(resumable=False)
    frames = sent(buffer)
    assert frames[0] == {"class": "log", "to": "core", "key": "journal.key", "params": {"n": 1},
                         "category": "pages", "request_id": None}
    assert [r["kind"] for r in frames[1]["records"]] == ["item", "checkpoint"]
    assert frames[1]["records"][-1]["resumable"] is False


def test_values_json_cannot_carry_are_refused_on_the_plugins_line():
    ctx = run_context(OutboundBuffer())
    with pytest.raises(ValueError, match="not finite"):
        ctx.log("k", {"v": float("inf")})
    with pytest.raises(TypeError, match="type object"):
        ctx.relay({"v": object()})
    with pytest.raises(TypeError):
        ctx.call("m", {1: "not a text key"})
    with pytest.raises(TypeError, match="emit takes a record"):
        ctx.emit({"kind": "item"})


def test_progress_frame_and_transfers():
    buffer = OutboundBuffer()
    ctx = run_context(buffer)
    assert ctx.frame() == {"class": "progress", "to": "core", "rows": []}
    ctx.transfer("a", downloaded=10.9)
    ctx.transfer("b", downloaded=5, total=100)
    ctx.transfer("a", downloaded=20, total=50)
    ctx.transfer_done("b")
    ctx.transfer("b", downloaded=1)
    ctx.transfer_done("never")
    assert ctx.transfers() == [{"key": "a", "downloaded": 20, "total": 50}, {"key": "b", "downloaded": 1}]
    ctx.still_finding([1])
    ctx.watch_waiting(lambda: [{"id": "gate"}])
    frame = ctx.frame()
    assert (frame["finding"], frame["waiting"]) == (True, [{"id": "gate"}])
    ctx.watch_waiting(lambda: 1 / 0)
    ctx.still_finding([])
    assert "waiting" not in ctx.frame() and "finding" not in ctx.frame()
    ctx.tick()
    ctx.tick()
    assert buffer.progress_evicted == 1


@pytest.mark.parametrize("moves, told", [
    # Done before any frame that went told its last figure: frames tell it, ended, until one has gone.
    ([("a", 300, 1000)], [{"key": "a", "downloaded": 300, "total": 1000, "ended": True}]),
    ([("a", 300, None)], [{"key": "a", "downloaded": 300, "ended": True}]),
    # A file fetched whole from its start is told by its landing.
    ([("a", 1000, 1000)], []),
], ids=["cut-short", "unsized", "whole"])
def test_a_transfer_done_before_a_frame_told_it_is_told_ended_until_one_has_gone(moves, told):
    buffer = OutboundBuffer()
    ctx = run_context(buffer)
    for key, done, total in moves:
        ctx.transfer(key, downloaded=done, total=total)
    ctx.transfer_done("a")
    assert ctx.transfers() == []
    # A frame replaced in the slot before it went tells nothing: the next one tells it again.
    ctx.tick()
    ctx.tick()
    (frame,) = buffer.take()
    assert frame.get("transfers", []) == told
    assert "transfers" not in ctx.frame()


def test_a_transfer_a_sent_frame_told_leaves_quietly():
    buffer = OutboundBuffer()
    ctx = run_context(buffer)
    ctx.transfer("a", downloaded=300, total=1000)
    ctx.tick()
    assert buffer.take()[0]["transfers"] == [{"key": "a", "downloaded": 300, "total": 1000}]
    ctx.transfer_done("a")
    assert "transfers" not in ctx.frame()


def test_a_failing_waiting_source_is_told_at_debug_level_with_its_traceback(caplog):
    ctx = run_context(OutboundBuffer())

    def gates():
        raise LookupError("no gates here")

    ctx.watch_waiting(gates)
    with caplog.at_level("DEBUG", logger="ks_sdk.context"):
        assert ctx.waiting() == []
        assert "waiting" not in ctx.frame()
    lines = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "ks_sdk.context"]
    assert len(lines) == 2 and lines[0] == lines[1], lines
    level, text = lines[0]
    assert level == "DEBUG"
    assert text.startswith("could not read what the transfer is waiting on\nTraceback (most recent call last):")
    assert text.endswith("LookupError: no gates here") and "in gates" in text


@pytest.mark.parametrize("ending", [KeyboardInterrupt, SystemExit])
def test_a_waiting_source_that_asks_to_end_the_process_is_not_caught(ending, caplog):
    ctx = run_context(OutboundBuffer())

    def gates():
        raise ending()

    ctx.watch_waiting(gates)
    with caplog.at_level("DEBUG", logger="ks_sdk.context"):
        for read in (ctx.waiting, ctx.frame):
            with pytest.raises(ending):
                read()
    assert not [r for r in caplog.records if r.name == "ks_sdk.context"]


def test_run_questions_build_their_params():
    buffer = OutboundBuffer()
    ctx = run_context(buffer, rpc_timeout=0)
    for ask in (lambda: ctx.query_items(paths=["p"], keys=[], limit=0),
                lambda: ctx.query_skip(),
                lambda: ctx.delete_items(["k"], reason_key="r"),
                lambda: ctx.app_settings("me", [])):
        with pytest.raises(RpcError, match="did not answer"):
            ask()
    params = [(f["request_id"], f["method"], f["params"]) for f in sent(buffer)]
    assert params == [("r-1", "items.query", {"keys": [], "paths": ["p"], "limit": 0}),
                      ("r-2", "items.skip", {}),
                      ("r-3", "items.delete", {"keys": ["k"], "reason_key": "r", "params": {}}),
                      ("r-4", "settings.get", {"owner": "plugin:me", "keys": []})]


def test_stop_and_relay_handlers():
    ctx = ProbeContext(OutboundBuffer(), home_dir="/h")
    assert str(ctx.home_dir) == "/h" and not ctx.stopping
    ctx.raise_if_stopping()
    ctx._request_stop()
    ctx._request_stop()
    with pytest.raises(Stopped):
        ctx.raise_if_stopping()
    run = run_context(OutboundBuffer())
    first = print
    assert run.on_relay(first) is None
    assert run.on_relay(None) is first
    run._viewers_changed(-3)
    assert run.viewers == 0
    with pytest.raises(NoAnswer) as nobody:
        run.ask_person({"q": 1}, patience=0)
    assert nobody.value.reason == "nobody"


def test_every_relayed_input_reaches_a_slow_handler(caplog):
    run = run_context(OutboundBuffer())
    seen, last = [], threading.Event()

    def slow(payload):
        time.sleep(0.01)
        seen.append(payload["n"])
        if payload["n"] == 199:
            last.set()
    run.on_relay(slow)
    with caplog.at_level("WARNING", logger="ks_sdk.context"):
        for n in range(200):
            run._relayed({"n": n})
        assert last.wait(30)
        assert seen == list(range(200))
        assert "the relay handler is behind: 64 inputs wait for it" in caplog.text

        def failing(payload):
            raise ValueError("no such button")
        run.on_relay(failing)
        run._relayed({"n": 0})
        deadline = time.monotonic() + 10
        while "no such button" not in caplog.text:
            assert time.monotonic() < deadline
            time.sleep(0.01)
    assert "a relay handler raised: Traceback" in caplog.text and "ValueError: no such button" in caplog.text


def test_a_runs_progress_counts_the_relayed_inputs_it_took_and_dropped(caplog):
    run = run_context(OutboundBuffer())
    inside, release = threading.Event(), threading.Event()

    def held(payload):
        inside.set()
        release.wait(30)
    run.on_relay(held)
    assert "relays" not in run.frame()
    run._relayed({"n": 0})
    assert inside.wait(30)
    # One in the handler's hands; as many wait as a worker may hold; the rest are dropped.
    with caplog.at_level("WARNING", logger="ks_sdk.context"):
        for n in range(1, 300):
            run._relayed({"n": n})
        run._relayed({"do": "answer", "ask_id": "q-9"})
        assert run.frame()["relays"] == {"taken": 45, "dropped": 43}
        threading.Timer(0.2, release.set).start()
        # The run's end waits for the call in progress; what still waits is dropped.
        run._end_relay()
        assert run.frame()["relays"] == {"taken": 301, "dropped": 299}
    assert caplog.text.count("a relayed input was dropped: 256 inputs wait for the relay handler already") == 1


def test_serve_with_a_connection_returns_and_leaves_it_open():
    import os
    import struct
    import json
    from ks_sdk.plugin import Plugin, serve
    from ks_sdk.worker import WorkerConnection

    to_worker_r, to_worker_w = os.pipe()
    from_worker_r, from_worker_w = os.pipe()
    body = json.dumps({"class": "control", "action": "stop"}).encode()
    os.write(to_worker_w, struct.pack("<I", len(body)) + body)
    connection = WorkerConnection(to_worker_r, from_worker_w)

    def frame():
        with os.fdopen(os.dup(from_worker_r), "rb") as stream:
            (length,) = struct.unpack("<I", stream.read(4))
            return json.loads(stream.read(length))

    assert serve(Plugin(), connection=connection) == 0
    assert frame()["handshake"] == 1
    connection.send({"class": "log", "to": "core", "key": "still.open"})
    assert frame()["key"] == "still.open"
    os.close(to_worker_w)
    os.close(from_worker_r)


SERVES_ITS_OWN_STREAMS = """
import os, struct, json
from ks_sdk.plugin import Plugin, serve
from ks_sdk.worker import WorkerConnection
to_worker_r, to_worker_w = os.pipe()
from_worker_r, from_worker_w = os.pipe()
body = json.dumps({"class": "control", "action": "stop"}).encode()
os.write(to_worker_w, struct.pack("<I", len(body)) + body)
# The core's end stays open until the interpreter closes it on its way out,
# which wakes the reader that is still waiting on the worker's end.
core_end = os.fdopen(to_worker_w, "wb")
connection = WorkerConnection(os.fdopen(to_worker_r, "rb"), os.fdopen(from_worker_w, "wb"))
print("served", serve(Plugin(), connection=connection), flush=True)
"""


def test_a_script_serving_its_own_streams_exits_cleanly():
    import subprocess
    import sys
    for _ in range(3):
        ended = subprocess.run([sys.executable, "-c", SERVES_ITS_OWN_STREAMS], capture_output=True, timeout=60)
        assert (ended.returncode, ended.stdout, ended.stderr) == (0, b"served 0\n", b"")
