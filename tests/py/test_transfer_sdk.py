"""The transfer vocabulary, naming, host policy, retry schedule and gates as a plugin meets them."""

import pathlib
import threading
import time

import pytest

from ks_sdk.clock import VirtualClock
from ks_sdk.records import RecordError
from ks_sdk.transfer import (GateSnapshot, HostPolicy, HostRule, RetryPolicy, TransferGates,
                             collision_free_path, is_transient_status, parse_retry_after,
                             part_path_for, waits_from)
from ks_sdk.transfer.hosts import InvalidHostPolicy, host_of, normalise_host
from ks_sdk.transfer.naming import capped_name, is_taken, name_in_address, safe_file_name
from ks_sdk.transfer.settings import HTTP_SETTINGS, DownloadSettings
from ks_sdk.transport import RESERVED_HEADERS, HttpTransport, headers_of
from ks_sdk.work import (Completed, Filtered, NullObserver, PermanentError, Redirected, TransferError,
                         TransferObserver, TransientError, WorkOrder, failure_from_wire,
                         failure_to_wire, in_short, outcome_from_wire, outcome_to_wire)


def test_failures_are_python_exceptions_with_members():
    with pytest.raises(TransferError) as caught:
        raise TransientError("download.rate_limited", retry_after=5.0,
                             headers={"Retry-After": 5, "retry-after": 6}, status=429, key="7")
    failure = caught.value
    assert isinstance(failure, TransientError)
    assert (failure.key, failure.params) == ("download.rate_limited", {"status": 429, "key": "7"})
    assert failure.retry_after == 5.0
    assert failure.headers == {"retry-after": "6"}
    assert str(failure) == "download.rate_limited(status=429, key='7')"
    assert str(PermanentError("download.failed")) == "download.failed"


def test_developer_text_keeps_secrets_out_of_the_log():
    failure = TransientError("download.timeout", url="https://u:p@h.test/a.jpg?sig=1", detail="timed out")
    assert str(failure) == "download.timeout(url='https://h.test/a.jpg', detail='timed out')"
    assert failure.params["url"] == "https://u:p@h.test/a.jpg?sig=1"


@pytest.mark.parametrize("error, clause", [
    (TransferError("download.x"), "download.x"),
    (TransferError("download.x", detail=""), "download.x"),
    (TransferError("download.x", detail=3), "download.x"),
    (TransientError("download.timeout", detail="timed out", url="u", status=504), "timed out"),
    (ValueError("bad"), "bad"),
    (ValueError(), "ValueError"),
])
def test_in_short(error, clause):
    assert in_short(error) == clause


@pytest.mark.parametrize("failure", [
    TransientError("download.timeout", retry_after=2.5, url="u"),
    TransientError("download.timeout"),
    PermanentError("download.missing", status=404),
    TransferError("download.gave_up", attempts=5),
])
def test_failure_wire_round_trip(failure):
    wire = failure_to_wire(failure)
    assert list(wire) == ["key", "params", "transient", "retry_after"]
    back = failure_from_wire(wire)
    assert type(back) is (TransientError if isinstance(failure, TransientError) else PermanentError)
    assert (back.key, back.params, back.headers) == (failure.key, failure.params, {})
    assert failure_to_wire(back) == wire


def test_failure_wire_reader_tolerance():
    assert type(failure_from_wire({})) is PermanentError
    assert failure_from_wire({}).key == "download.failed"
    assert failure_from_wire({"transient": "false", "retry_after": "2.5"}).retry_after == 2.5
    assert type(failure_from_wire({"transient": False, "retry_after": 30})) is PermanentError


def test_work_order_and_outcome_wire_round_trip(tmp_path):
    order = WorkOrder("k", "https://h.test/a.jpg", tmp_path, "a.jpg",
                      transport={"headers": {"referer": "r"}}, known={"n": 1}, part_path="a.jpg.part",
                      resume={"validator": None, "impossible": False})
    assert WorkOrder.from_wire(order.to_wire()) == order
    assert order.destination_root == tmp_path
    bare = WorkOrder("k", "u", tmp_path, "r").to_wire()
    assert (bare["transport"], bare["part_path"], bare["resume"]) == ({}, None, None)
    with pytest.raises(KeyError, match="relative_path"):
        WorkOrder.from_wire({"key": "k", "url": "u", "destination_root": "/d"})
    for outcome in (Completed("k", tmp_path / "a.jpg", 12, True), Filtered("k"),
                    Filtered("k", "filter.small"), Redirected("k", "https://b.test/", True)):
        assert outcome_from_wire(outcome_to_wire(outcome)) == outcome
    with pytest.raises(ValueError, match="unknown outcome tag: 'Completed'"):
        outcome_from_wire({"outcome": "Completed"})


def test_observer_is_subclassable():
    class Noting(TransferObserver):
        def __init__(self):
            super().__init__()
            self.calls = []

        def part_started(self, key, *, part_path, resume, resumed_from):
            self.calls.append((key, resumed_from))

        def progress(self, key, *, downloaded, total):
            self.calls.append((key, downloaded, total))

    observer = Noting()
    observer.part_started("k", part_path="/d/a.part", resume=None, resumed_from=1000)
    NullObserver().progress("k", downloaded=1, total=None)
    assert observer.calls == [("k", 1000)]


def test_http_transport():
    assert HttpTransport().to_transport() == {"headers": {}}
    flat = HttpTransport(referer="r", cookies="c", headers={"Accept": "1", "Referer": "x", "accept": "2"}).to_transport()
    assert flat == {"headers": {"accept": "2", "referer": "r", "cookie": "c"}}
    assert headers_of(flat) == flat["headers"]
    assert len(RESERVED_HEADERS) == 10
    with pytest.raises(RecordError, match=r"header 'Range' is set by the handler .*\(reserved: accept-encoding,"):
        HttpTransport(headers={"Range": "bytes=0-"}).to_transport()
    with pytest.raises(RecordError, match="header 'Range': value must be a string, got int"):
        HttpTransport(headers={"Range": 5}).to_transport()
    with pytest.raises(RecordError, match="header 'cookies': value must be a string, got int"):
        HttpTransport(cookies=3).to_transport()
    with pytest.raises(RecordError, match="line feed"):
        HttpTransport(headers={"X": "a\r\nHost: evil"}).to_transport()
    assert headers_of({"headers": {"a": "t", "b": 2, "c": 1.5, "d": None, "e": [1], "f": True}}) == \
        {"a": "t", "b": "2", "c": "1.5", "f": "True"}
    assert headers_of(None) == {} and headers_of({"headers": "x"}) == {}


def test_naming(tmp_path):
    target = tmp_path / "photo.jpg"
    assert part_path_for(target) == tmp_path / "photo.jpg.part"
    assert collision_free_path(target, "7") == target
    part_path_for(target).write_bytes(b"")
    assert is_taken(target)
    variant = collision_free_path(target, "7")
    assert variant == tmp_path / "photo~9e287f.jpg"
    with pytest.raises(PermanentError) as caught:
        collision_free_path(target, "7", occupied=lambda path: True)
    assert caught.value.key == "download.collision_unresolved"
    assert caught.value.params == {"path": str(target), "key": "7"}
    asked = []
    assert collision_free_path(target, "7", occupied=lambda p: asked.append(p) or False) == target
    assert asked == [target]
    assert capped_name("b" * 200 + ".jpeg") == "b" * 115 + ".jpeg"
    assert name_in_address("https://h.test/render/x1/.jpg?q=1") == "x1.jpg"
    assert safe_file_name(name_in_address("https://h.test/..%2F..%2Fx.jpg")) == ".._.._x.jpg"
    with pytest.raises(OSError):
        is_taken(tmp_path / ("n" * 300))


def test_hosts():
    assert normalise_host(" Gallery.TEST:8080 ") == "gallery.test"
    assert host_of("https://u@Img1.Gallery.TEST:8443/a") == "img1.gallery.test"
    with pytest.raises(InvalidHostPolicy, match="url has no host: 'gallery.test/a.jpg'"):
        host_of("gallery.test/a.jpg")
    assert not issubclass(InvalidHostPolicy, ValueError)
    policy = HostPolicy([HostRule("img1.gallery.test", 1), HostRule("*.gallery.test", 4)])
    assert policy.limits_for("img2.gallery.test").bucket == "*.gallery.test"
    assert policy.limits_for("gallery.test").connections == 6
    with pytest.raises(InvalidHostPolicy, match="a.test: connections must be at least 1, got 0"):
        HostRule("a.test", 0)


def test_retry_and_settings():
    policy = RetryPolicy()
    assert policy == RetryPolicy(attempts=5, base_delay=1.0, factor=2.0, max_delay=60.0, jitter=0.25)
    for attempt in range(2, 30):
        base = min(60.0, 2.0 ** (attempt - 2))
        assert base * 0.75 <= policy.delay_before(attempt) <= base * 1.25
    assert policy.delay_before(2, jitter=lambda low, high: low) == 0.75
    assert policy.delay_before(2, retry_after=3600) == 3600
    with pytest.raises(ValueError, match="the first attempt is not delayed, got attempt=1"):
        policy.delay_before(1)
    for late in (10**30, 2**63, 2**63 - 1):
        assert policy.delay_before(late, jitter=lambda low, high: high) == 75.0
        assert policy.exhausted(late)
    with pytest.raises(ValueError, match=r"^the first attempt is not delayed, got attempt=-1000000000000000000000$"):
        policy.delay_before(-(10**21))
    assert not policy.exhausted(-(10**30))
    with pytest.raises(ValueError, match="jitter must be a fraction of the delay, got 1.5"):
        RetryPolicy(jitter=1.5)
    assert is_transient_status(503) and not is_transient_status(404)
    assert not is_transient_status(10**30) and not is_transient_status(-(10**30))
    assert parse_retry_after("120") == 120.0
    assert parse_retry_after("inf") is None
    assert parse_retry_after("Wed, 21 Oct 2015 07:28:00 GMT") == 0.0
    future = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(time.time() + 3600))
    assert 3500 < parse_retry_after(future) <= 3600
    assert DownloadSettings() == DownloadSettings(retry=RetryPolicy())
    with pytest.raises(ValueError, match="chunk size must be positive, got 0"):
        DownloadSettings(chunk_size=0)
    (section,) = HTTP_SETTINGS
    assert section.id == "timeouts"
    assert [f.id for f in section.fields] == ["connect_timeout", "read_timeout"]
    from ks_sdk.manifest import SettingSection
    assert isinstance(section, SettingSection) and section.fields[0].min == 1.0


def test_gates_block_release_the_gil_and_follow_the_virtual_clock():
    clock = VirtualClock(100.0)
    gates = TransferGates(HostPolicy([HostRule("*.x.test", 1, 5.0)]), clock=clock)
    with gates.slot("a.x.test") as limits:
        assert (limits.bucket, limits.connections, limits.min_interval) == ("*.x.test", 1, 5.0)
    started = []

    def second():
        with gates.slot("b.x.test"):
            started.append(clock.monotonic())

    # A daemon: a wait that never ends fails the test, not the whole run.
    worker = threading.Thread(target=second, daemon=True)
    worker.start()
    # The clock moves only once the spacing sleeps on it: moved earlier, a
    # sleep that starts after the move would wait five seconds more.
    deadline = time.monotonic() + 5
    while clock.sleepers() == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert gates.snapshot().buckets[0].active == 1, "spacing is slept holding the bucket slot"
    clock.advance(5)
    worker.join(5)
    assert started == [105.0]


def test_gates_pauses_rests_and_rows():
    clock = VirtualClock()
    gates = TransferGates(clock=clock)
    assert gates.back_off("p.test", seconds=30) == 30.0
    assert gates.limits_for("p.test").connections == 1
    with gates.resting("r.test", 12.4):
        rows = waits_from(gates.snapshot())
    assert rows == [{"scope": "host", "bucket": "r.test", "limit": 6, "active": 0, "waiting": 0, "paused_for": 12}]
    assert waits_from(gates.snapshot()) == []
    assert waits_from(GateSnapshot(2, 2, 3)) == [
        {"scope": "channel", "bucket": None, "limit": 2, "active": 2, "waiting": 3, "paused_for": None}]
    gates.answered("a.test")
    assert gates.answering("a.test")
    clock.advance(60)
    assert not gates.answering("a.test")
    assert gates.tighten("t.test", connections=2).connections == 2
    with pytest.raises(InvalidHostPolicy, match="t.test: cannot tighten below one connection"):
        gates.tighten("t.test", connections=0)
    gates.declare([HostRule("*.d.test", 2)])
    gates.retune(overall=4, host_default=3)
    assert (gates.policy.overall, gates.policy.default_connections) == (4, 3)
    assert gates.limits_for("x.d.test").connections == 2


@pytest.mark.parametrize("rule", [None, HostRule("plain.test", 4)])
def test_a_tightened_host_stays_tightened_when_a_pause_ends(rule):
    clock = VirtualClock()
    gates = TransferGates(HostPolicy([rule] if rule else []), clock=clock)
    assert gates.tighten("plain.test", connections=1).connections == 1
    gates.back_off("plain.test", seconds=5)
    lock = threading.Lock()
    inside, most, seen = [0], [0], []

    def fetch():
        with gates.slot("plain.test"):
            with lock:
                inside[0] += 1
                most[0] = max(most[0], inside[0])
                seen.append((gates.limits_for("plain.test").connections, gates.snapshot().buckets[0].limit))
            time.sleep(0.02)
            with lock:
                inside[0] -= 1

    threads = [threading.Thread(target=fetch, daemon=True) for _ in range(5)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + 5
    while clock.sleepers() == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    clock.advance(5)
    for thread in threads:
        thread.join(10)
    assert seen == [(1, 1)] * 5 and most[0] == 1


SMOKE = """
import threading
from ks_sdk.clock import system_monotonic
from ks_sdk.transfer import HostPolicy, HostRule, TransferGates
gates = TransferGates(HostPolicy([HostRule("s.test", 1, 5.0)]))
begun = system_monotonic()
gates.back_off("s.test", seconds=3)
starts = []
def fetch():
    with gates.slot("s.test"):
        starts.append(system_monotonic())
threads = [threading.Thread(target=fetch) for _ in range(3)]
for t in threads: t.start()
for t in threads: t.join()
starts.sort()
# Times here are compressed tenfold: a thread scheduled 50 ms late on a busy
# machine still sits inside the bounds.
SLACK = 0.5
print(starts[0] - begun >= 3 - SLACK, all(b - a >= 5 - SLACK for a, b in zip(starts, starts[1:])))
"""


def test_gates_smoke_on_the_process_clock_compressed(tmp_path):
    import os
    import subprocess
    import sys
    env = dict(os.environ, KS_TEST_CLOCK_SCALE="0.1")
    out = subprocess.run([sys.executable, "-c", SMOKE], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "True"]
