"""The transfer pump end to end: a plugin run through `ks-core --run-worker`,
this test as the core, the scripted local HTTP server as the sites."""

import fcntl
import json
import pathlib
import threading
import time

import pytest

from pump_helpers import Run, Server, pattern


@pytest.fixture(scope="module")
def server():
    s = Server()
    yield s
    s.close()


def by_key(records):
    out = {}
    for record in records:
        out.setdefault(record["key"], []).append(record)
    return out


def test_every_file_lands_whole_or_ends_with_a_reason(core_bin, tmp_path, server):
    files, expected = [], {}
    for i in range(1000):
        key = f"k{i:03}"
        if i % 50 == 7:
            files.append({"key": key, "url": server.url(f"/status/404?n={i}")})
            expected[key] = ("failed", "download.http_status")
        elif i % 50 == 9:
            files.append({"key": key, "url": server.url(f"/bytes/100?n={i}")})
            expected[key] = ("filtered", "site.too_small")
        elif i % 50 == 11:
            files.append({"key": key, "url": server.url(f"/bytes/100?n={i}")})
            expected[key] = ("filtered", "site.not_wanted")
        elif i % 50 == 13:
            files.append({"key": key, "url": server.url(f"/status/403?n={i}")})
            expected[key] = ("failed", "site.walled")
        elif i % 50 == 15:
            # The first address gives up; the second one serves.
            files.append({"key": key, "url": server.url(f"/status/410?n={i}"),
                          "also": [server.url(f"/bytes/{1000 + i}?n={i}")]})
            expected[key] = ("landed", 1000 + i)
        elif i % 50 == 19:
            files.append({"key": key, "url": server.url(f"/bytes/100?n={i}")})
            expected[key] = ("failed", "download.unexpected")
        elif i % 50 == 17:
            files.append({"key": key, "url": server.url(f"/bytes/{2000 + i}?n={i}"), "known": {"raise": True}})
            expected[key] = ("landed", 2000 + i)
        else:
            files.append({"key": key, "url": server.url(f"/bytes/{3000 + i * 37}?n={i}"), "name": f"d/{key}.bin"})
            expected[key] = ("landed", 3000 + i * 37)
    skipped = ["k001", "k002", "k199"]
    plan = {"files": files, "drop": [k for k, v in expected.items() if v[1] == "site.too_small"],
            "abort": [k for k, v in expected.items() if v[1] == "site.not_wanted"],
            "explode": [k for k, v in expected.items() if v[1] == "download.unexpected"]}
    run = Run(core_bin, tmp_path, plan, skip=skipped)
    assert run.pump()
    code, err = run.finish()
    assert code == 0, err

    records = by_key(run.records("item") + run.records("resolution"))
    for key in skipped:
        assert key not in records
    downloads = tmp_path / "downloads"
    for key, (how, what) in expected.items():
        if key in skipped:
            continue
        announced, *rest = records[key]
        assert announced["kind"] == "item" and "path" not in announced, key
        assert len(rest) == 1, (key, rest)
        (last,) = rest
        if how == "landed":
            assert last["kind"] == "item", (key, last)
            assert (downloads / last["path"]).read_bytes() == pattern(0, what), key
        else:
            assert (last["kind"], last["result"], last["reason_key"]) == ("resolution", how, what), (key, last)
    failed_404 = records["k007"][-1]
    assert failed_404["params"]["status"] == 404
    assert "the headers hook broke" in records["k019"][-1]["params"]["detail"]
    assert not list(downloads.rglob("*.part"))
    assert not (tmp_path / "downloads" / "d" / "k009.bin").exists()
    paths = [r["path"] for r in server.requests()]
    for key in skipped:
        n = int(key[1:])
        assert not any(p.endswith(f"?n={n}") for p in paths)
    (summary,) = run.logs("pump.summary")
    assert summary == {"landed": 1000 - 3 - 100, "recognised": 0, "failed": 60, "filtered": 40, "skipped": 3,
                       "stopped": False}
    assert "on_body failed for" in err
    assert run.records("outcome") == [{"kind": "outcome", "result": "completed"}]


def test_files_land_in_the_records_before_the_last_is_declared(core_bin, tmp_path, server):
    count = 3000
    files = [{"key": f"k{i}", "url": server.url(f"/bytes/{1000 + i}?n={i}")} for i in range(count)]
    run = Run(core_bin, tmp_path, {"files": files, "plain": True})
    assert run.pump()
    code, err = run.finish()
    assert code == 0, err
    items = run.records("item")
    declared, order = set(), []
    for record in items:
        if "path" in record:
            assert record["key"] in declared, record
        else:
            declared.add(record["key"])
        order.append("path" in record)
    assert len(declared) == count and order.count(True) == count
    # The first landing is written well before the last declaration.
    assert order.index(True) < len(order) - 1 - order[::-1].index(False)


def test_files_handed_lazily_move_while_the_plugin_still_finds_more(core_bin, tmp_path, server):
    # The generator waits for its first file to land before it gives the
    # next: a pump that took the whole list first would wait it out.
    files = [{"key": f"g{i}", "url": server.url(f"/bytes/300?n=g{i}"), "name": f"g{i}.bin"} for i in range(300)]
    run = Run(core_bin, tmp_path, {"files": files, "plain": True, "lazily": {"wait_for": "g0.bin"}})
    assert run.pump()
    code, err = run.finish()
    assert code == 0, err
    assert run.logs("pump.waited") == [{"landed": True}]
    landed = {r["key"] for r in run.records("item") if "path" in r}
    assert landed == {f["key"] for f in files}
    assert sorted(p.name for p in (tmp_path / "downloads").iterdir()) == sorted(f["name"] for f in files)
    (summary,) = run.logs("pump.summary")
    assert summary["landed"] == 300


def test_a_lazy_list_that_breaks_off_keeps_the_files_handed_before(core_bin, tmp_path, server):
    files = [{"key": f"h{i}", "url": server.url(f"/bytes/200?n=h{i}"), "name": f"h{i}.bin"} for i in range(40)]
    run = Run(core_bin, tmp_path, {"files": files, "plain": True, "lazily": {"fail_after": 25}})
    assert run.pump()
    code, err = run.finish()
    assert "the list broke off" in err
    (outcome,) = run.records("outcome")
    assert (outcome["result"], outcome["params"]["error"]) == ("failed", "LookupError"), outcome
    # Every file handed before the fault ended: landed, none left in flight.
    assert {r["key"] for r in run.records("item") if "path" in r} == {f"h{i}" for i in range(25)}
    assert sorted(p.name for p in (tmp_path / "downloads").iterdir()) == sorted(f"h{i}.bin" for i in range(25))


@pytest.mark.parametrize("hooks", [["on_body"], ["on_body", "on_headers"]], ids=["alone", "beside_a_coroutine_hook"])
def test_the_body_hook_decides_alike_on_either_thread(core_bin, tmp_path, server, hooks):
    # Alone, the body hook is called on the transfer thread; beside a
    # coroutine hook, on the hook loop's thread. Its file waits either way.
    files = [{"key": "keep", "url": server.url("/bytes/300?n=bk")},
             {"key": "drop", "url": server.url("/bytes/100?n=bd")},
             {"key": "broken", "url": server.url("/bytes/200?n=bb"), "known": {"raise": True}}]
    run = Run(core_bin, tmp_path, {"files": files, "drop": ["drop"], "hooks": hooks})
    assert run.pump()
    code, err = run.finish()
    assert code == 0, err
    landed = {r["key"]: r["path"] for r in run.records("item") if "path" in r}
    assert sorted(landed) == ["broken", "keep"]
    assert (tmp_path / "downloads" / landed["broken"]).read_bytes() == pattern(0, 200)
    (dropped,) = run.records("resolution")
    assert (dropped["key"], dropped["result"], dropped["reason_key"]) == ("drop", "filtered", "site.too_small")
    assert sorted(p.name for p in (tmp_path / "downloads").iterdir()) == sorted(pathlib.Path(v).name
                                                                             for v in landed.values())
    assert "on_body failed for" in err and "the body hook broke" in err


def test_a_rate_limit_pauses_the_host_and_the_waiting_rows_say_so(core_bin, tmp_path, server):
    # One file moves at a time. The paused host lets go of its turn, and the
    # other host's file, queued behind it, lands while the pause runs.
    other_host = server.url("/bytes/100?n=r2").replace("127.0.0.1", "localhost")
    plan = {"files": [{"key": "r1", "url": server.url("/flaky/rl1/100?times=1&status=429&retry-after=150")},
                      {"key": "r2", "url": other_host}]}
    run = Run(core_bin, tmp_path, plan, transfer={"overall": 1})
    assert run.pump()
    assert run.finish()[0] == 0
    rows = [row for frame in run.progress() for row in frame.get("waiting", ())]
    assert any(row.get("paused_for", 0) > 0 for row in rows), rows
    assert [r["key"] for r in run.records("item") if "path" in r] == ["r2", "r1"]
    assert len([r for r in server.requests() if r["path"].startswith("/flaky/rl1/")]) == 2


def test_files_take_turns_across_hosts(core_bin, tmp_path, server):
    # A long list for one host does not keep another host's file waiting
    # behind all of it: with one file moving at a time, hosts alternate. The
    # turns are the order the files are asked for; two files may land out of
    # it, each on its own file thread.
    files = [{"key": f"a{i}", "url": server.url(f"/bytes/100?n=a{i}")} for i in range(3)]
    files.append({"key": "b0", "url": server.url("/bytes/100?n=b0").replace("127.0.0.1", "localhost")})
    before = len(server.requests())
    run = Run(core_bin, tmp_path, {"files": files}, transfer={"overall": 1})
    assert run.pump()
    assert run.finish()[0] == 0
    asked = [r["path"].rsplit("?n=", 1)[1] for r in server.requests()[before:] if r["path"].startswith("/bytes/")]
    assert asked == ["a0", "b0", "a1", "a2"]
    assert sorted(r["key"] for r in run.records("item") if "path" in r) == ["a0", "a1", "a2", "b0"]


def test_a_raising_hook_ends_its_file_in_short_and_logs_its_traceback(core_bin, tmp_path, server):
    signed = server.url("/bytes/100?n=h1&sig=secret").replace("http://", "http://user:pw@")
    refused = server.url("/status/404?n=h2&sig=secret")
    plan = {"files": [{"key": "h1", "url": signed}, {"key": "h2", "url": refused},
                      {"key": "h3", "url": server.url("/bytes/100?n=h3"), "known": {"raise": True}}],
            "explode": ["h1"], "refuse_explode": ["h2"], "tighten": "127.0.0.1"}
    run = Run(core_bin, tmp_path, plan)
    assert run.pump()
    code, err = run.finish()
    assert code == 0, err
    ends = {r["key"]: r for r in run.records("resolution")}
    assert ends["h1"]["reason_key"] == ends["h2"]["reason_key"] == "download.unexpected"
    assert ends["h1"]["params"] == {"detail": "RuntimeError: the headers hook broke",
                                    "url": server.url("/bytes/100")}
    assert ends["h2"]["params"] == {"detail": "LookupError: the refusal hook broke",
                                    "url": server.url("/status/404")}
    assert "h3" not in ends and any(r["key"] == "h3" and "path" in r for r in run.records("item"))
    # Each hook failure leaves its traceback in the worker's log once.
    assert err.count("Traceback (most recent call last)") == 3, err
    for broke in ("the headers hook broke", "the refusal hook broke", "the body hook broke"):
        assert broke in err
    (tightened,) = run.logs("pump.tightened")
    assert tightened == {"bucket": "127.0.0.1", "connections": 1, "min_interval": 0.25}


def test_a_stop_leaves_partial_files_and_the_next_run_resumes_them(core_bin, tmp_path, server):
    size = 300000
    files = [{"key": f"s{i}", "url": server.url(f"/bytes/{size}?piece=4096&delay=0.02&etag=%22v{i}%22&n=s{i}")}
             for i in range(4)]
    first = Run(core_bin, tmp_path, {"files": files})

    def all_moving(frame):
        moving = [t for t in frame.get("transfers", ()) if t.get("downloaded", 0) > 0]
        return frame.get("class") == "progress" and len(moving) == len(files)

    assert not first.pump(until=all_moving)
    first.worker.send("stop")
    assert first.pump()
    assert first.finish()[0] == 0
    assert first.records("outcome") == [{"kind": "outcome", "result": "stopped"}]
    assert first.records("resolution") == []
    assert [r for r in first.records("item") if "path" in r] == []
    downloads = tmp_path / "downloads"
    parts = {p.name: p.stat().st_size for p in downloads.glob("*.part")}
    assert len(parts) == len(files)
    assert all(0 < n < size for n in parts.values())
    entries = json.loads((tmp_path / "project" / "plugins" / "transfers.json").read_text())["items"]
    assert sorted(entries) == [f["key"] for f in files]

    before = len(server.requests())
    second = Run(core_bin, tmp_path, {"files": files}, resume=True)
    assert second.pump()
    assert second.finish()[0] == 0
    assert second.logs("transfer.resumed") == [{"count": len(files)}]
    landed = {r["key"]: r["path"] for r in second.records("item") if "path" in r}
    assert sorted(landed) == [f["key"] for f in files]
    for path in landed.values():
        assert (downloads / path).read_bytes() == pattern(0, size)
    ranges = {r["path"]: r["headers"].get("range") for r in server.requests()[before:]}
    for i, f in enumerate(files):
        (asked,) = [v for p, v in ranges.items() if p.endswith(f"n=s{i}")]
        assert asked == f"bytes={parts[pathlib.Path(landed[f['key']]).name + '.part']}-"
    assert not list(downloads.glob("*.part"))
    assert not (tmp_path / "project" / "plugins" / "transfers.json").exists() or \
        json.loads((tmp_path / "project" / "plugins" / "transfers.json").read_text())["items"] == {}


# A file recognised must fit what the server offers: one whose size is not
# the declared length is another file, and this one is fetched beside it.
@pytest.mark.parametrize("choice, standing, fetched, beside", [
    ("recognise", 500, False, False), ("recognise", 10, True, True), ("both", 500, True, True),
    ("refresh", 10, True, False)])
def test_a_file_already_on_disk_is_answered_by_the_setting(core_bin, tmp_path, server, choice, standing, fetched,
                                                           beside):
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    (downloads / "old.bin").write_bytes(b"x" * standing)
    plan = {"files": [{"key": "o1", "url": server.url(f"/bytes/500?n=o-{choice}-{standing}"), "name": "old.bin"}]}
    run = Run(core_bin, tmp_path, plan, settings={"on_existing": choice})
    assert run.pump()
    assert run.finish()[0] == 0
    (landed,) = [r for r in run.records("item") if "path" in r]
    on_disk = (downloads / landed["path"]).read_bytes()
    assert on_disk == (pattern(0, 500) if fetched else b"x" * standing)
    assert (landed["path"] != "old.bin") == beside
    assert (downloads / "old.bin").read_bytes() == (pattern(0, 500) if fetched and not beside else b"x" * standing)
    assert run.logs("transfer.recognised") == ([] if fetched else [{"count": 1}])


def test_a_file_meeting_the_name_another_file_of_the_run_just_landed_lands_beside_it(core_bin, tmp_path, server):
    # The later one reaches the name while the first one's record still waits
    # in its batch: the core could not tell whose the file at the name is.
    plan = {"files": [{"key": "n1", "url": server.url("/bytes/300?n=n1"), "name": "same.bin"},
                      {"key": "n2", "url": server.url("/bytes/2000?piece=1000&delay=0.2&n=n2"), "name": "same.bin"}]}
    run = Run(core_bin, tmp_path, plan, settings={"on_existing": "recognise"})
    assert run.pump()
    assert run.finish()[0] == 0
    landed = {r["key"]: r["path"] for r in run.records("item") if "path" in r}
    assert sorted(landed) == ["n1", "n2"] and landed["n1"] != landed["n2"]
    downloads = tmp_path / "downloads"
    assert (downloads / landed["n1"]).read_bytes() == pattern(0, 300)
    assert (downloads / landed["n2"]).read_bytes() == pattern(0, 2000)
    assert run.logs("transfer.recognised") == []


class QueriesHeldTogether(Run):
    """A core that answers no "items.query" until `count` of them are waiting
    (or the worker was silent for five seconds with some waiting): every file
    asks before any hears back."""

    def __init__(self, *args, count, **kwargs):
        super().__init__(*args, **kwargs)
        self.count = count
        self.waiting = []
        self.silent_since = None

    def answer(self, frame):
        if frame["method"] != "items.query":
            return super().answer(frame)
        self.waiting.append(frame)
        if len(self.waiting) == self.count:
            self.release()

    def idle(self):
        self.silent_since = self.silent_since or time.monotonic()
        if self.waiting and time.monotonic() - self.silent_since > 5:
            self.release()

    def release(self):
        for frame in self.waiting:
            super().answer(frame)
        self.waiting = []


def test_files_of_one_run_asking_at_once_about_one_file_take_it_once(core_bin, tmp_path, server):
    # A folder restored without its records: the file standing at the name
    # fits every one of them, and the core knows none of them yet.
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    (downloads / "same.bin").write_bytes(b"x" * 500)
    keys = [f"t{i}" for i in range(4)]
    plan = {"files": [{"key": k, "url": server.url(f"/bytes/500?seed={i}&n={k}"), "name": "same.bin"}
                      for i, k in enumerate(keys)]}
    run = QueriesHeldTogether(core_bin, tmp_path, plan, settings={"on_existing": "recognise"}, count=len(keys))
    assert run.pump()
    assert run.finish()[0] == 0
    landed = {r["key"]: r["path"] for r in run.records("item") if "path" in r}
    assert sorted(landed) == keys
    assert len(set(landed.values())) == len(keys), landed
    (taker,) = [k for k, path in landed.items() if path == "same.bin"]
    assert (downloads / "same.bin").read_bytes() == b"x" * 500
    for i, key in enumerate(keys):
        if key != taker:
            assert (downloads / landed[key]).read_bytes() == pattern(0, 500, i)
    assert run.logs("transfer.recognised") == [{"count": 1}]


def test_a_file_arriving_whole_where_another_process_fills_its_partial_file_lands_beside_it(core_bin, tmp_path,
                                                                                           server):
    # Files of the run have landed in the folder before somebody else begins
    # the partial file of the name the last one wants.
    downloads = tmp_path / "downloads"
    files = [{"key": f"w{i}", "url": server.url(f"/bytes/300?together=1&seed={i}&n=w{i}"), "name": f"{i}.bin"}
             for i in (1, 2)]
    files.append({"key": "w3", "url": server.url("/bytes/300?together=1&seed=3&n=w3"), "name": "same.bin"})
    run = Run(core_bin, tmp_path, {"files": files, "lazily": {"wait_for": "go", "wait_before": 2}})
    assert not run.pump(until=lambda frame: len([r for r in run.records("item") if "path" in r]) == 2)
    part = downloads / "same.bin.part"
    part.write_bytes(b"theirs")
    with open(part, "r+b") as theirs:
        fcntl.flock(theirs, fcntl.LOCK_EX)
        (downloads / "go").write_bytes(b"")
        assert run.pump()
        assert run.finish()[0] == 0
    landed = {r["key"]: r["path"] for r in run.records("item") if "path" in r}
    assert landed["w3"] != "same.bin" and (downloads / landed["w3"]).read_bytes() == pattern(0, 300, 3)
    assert not (downloads / "same.bin").exists()
    assert part.read_bytes() == b"theirs"


# A name ending like a partial file is a finished file's when a file was
# fetched under it: no later file takes it for its own partial file, in a
# later run or in the same one, whichever road its body takes.
@pytest.mark.parametrize("when", ["a later run", "the same run"])
@pytest.mark.parametrize("body", ["/bytes/2000?together=1", "/bytes/20000?piece=2000&delay=0.01"])
def test_a_finished_file_named_like_a_partial_file_keeps_its_name(core_bin, tmp_path, server, when, body):
    downloads = tmp_path / "downloads"
    tag = f"{when.replace(' ', '-')}-{len(body)}"
    first = {"key": "z1", "url": server.url(f"/bytes/1000?seed=1&n=z1-{tag}"), "name": "z.bin.part"}
    size = int(body.split("/")[2].split("?")[0])
    second = {"key": "z2", "url": server.url(f"{body}&seed=2&n=z2-{tag}"), "name": "z.bin"}
    if when == "a later run":
        earlier = Run(core_bin, tmp_path, {"files": [first]})
        assert earlier.pump()
        assert earlier.finish()[0] == 0
        run = Run(core_bin, tmp_path, {"files": [second]})
    else:
        run = Run(core_bin, tmp_path, {"files": [first, second], "lazily": {"wait_for": "z.bin.part"}})
    assert run.pump()
    assert run.finish()[0] == 0
    landed = {r["key"]: r["path"] for r in run.records("item") if "path" in r}
    assert landed["z2"] != "z.bin" and (downloads / landed["z2"]).read_bytes() == pattern(0, size, 2)
    assert (downloads / "z.bin.part").read_bytes() == pattern(0, 1000, 1)
    assert not (downloads / "z.bin").exists()


# Asked for the rest of a partial file, a server answers 416. Only when it
# names the partial file's own size as the whole length (digits alone), for
# the file the validator names, and nothing recorded says the file is longer,
# is the partial file whole; any other 416 means the server has another file
# now, and it is fetched afresh.
@pytest.mark.parametrize("case, size, query", [
    ("another validator", "half", "etag=%22v2%22&ifrange=ignore"),
    ("shorter now", "half", "etag=%22v1%22"),
    ("longer on record", "held", "etag=%22v1%22"),
    ("no validator", "held", "ifrange=ignore"),
    ("a signed length", "held", "etag=%22v1%22&plus=1")])
def test_a_416_that_does_not_fit_the_partial_file_fetches_the_file_afresh(core_bin, tmp_path, server, case, size,
                                                                           query):
    part = tmp_path / "downloads" / "f.bin.part"
    tag = case.replace(" ", "-")
    url = server.url(f"/bytes/150000?piece=1000&delay=0.01&etag=%22v1%22&seed=1&n=r1-{tag}")
    first = Run(core_bin, tmp_path, {"files": [{"key": "r", "url": url, "name": "f.bin"}]})
    assert not first.pump(until=lambda frame: part.exists() and part.stat().st_size > 20000)
    first.worker.send("stop")
    assert first.pump()
    assert first.finish()[0] == 0
    held = part.stat().st_size
    assert 20000 < held < 150000
    length = held // 2 if size == "half" else held
    tag = f"r2-{tag}"
    url = server.url(f"/bytes/{length}?{query}&seed=2&n={tag}")
    second = Run(core_bin, tmp_path, {"files": [{"key": "r", "url": url, "name": "f.bin"}]}, resume=True)
    assert second.pump()
    assert second.finish()[0] == 0
    assert second.records("resolution") == []
    (landed,) = [r for r in second.records("item") if "path" in r]
    assert landed["path"] == "f.bin"
    assert (tmp_path / "downloads" / "f.bin").read_bytes() == pattern(0, length, 2)
    assert not part.exists()
    asked = [r["headers"].get("range") for r in server.requests() if r["path"].endswith(f"n={tag}")]
    assert asked == [f"bytes={held}-", None]


def test_files_of_a_slow_host_do_not_hold_back_another_host(core_bin, tmp_path, server):
    slow = [{"key": f"a{i}", "url": server.url(f"/bytes/2000?piece=1000&delay=0.02&n=a{i}")} for i in range(120)]
    other = [{"key": f"b{i}", "url": f"http://localhost:{server.port}/bytes/10?n=b{i}"} for i in range(2)]
    before = len(server.requests())
    run = Run(core_bin, tmp_path, {"files": slow + other})
    assert run.pump()
    assert run.finish()[0] == 0
    paths = [r["path"] for r in server.requests()[before:] if "n=a" in r["path"] or "n=b" in r["path"]]
    assert len(paths) == 122
    first = [i for i, p in enumerate(paths) if "n=b" in p]
    assert max(first) < 20, first



def test_pages_pass_the_pumps_own_gates(core_bin, tmp_path, server):
    plan = {"files": [{"key": "p1", "url": server.url("/bytes/100?n=p1")}], "page": server.url("/bytes/64?n=page")}
    run = Run(core_bin, tmp_path, plan)
    assert run.pump()
    assert run.finish()[0] == 0
    assert run.logs("pump.page") == [{"status": 200, "size": 64}, {"status": 200, "size": 64}]
    assert [r["key"] for r in run.records("item") if "path" in r] == ["p1"]


@pytest.mark.parametrize("key", ["w1", "w2"])
def test_two_workers_into_one_folder_never_write_into_one_partial_file(core_bin, tmp_path, server, key):
    # The second worker of the run starts while the first one fills the
    # partial file of the name both files want, be they one item or two.
    downloads = tmp_path / "downloads"
    plans = [{"files": [{"key": k, "url": server.url(f"/bytes/150000?seed={seed}&piece=1000&delay=0.02&n={k}"),
                         "name": "same.bin"}]} for k, seed in (("w1", 1), (key, 2))]
    first = Run(core_bin, tmp_path, plans[0])
    part = downloads / "same.bin.part"
    assert not first.pump(until=lambda frame: part.exists() and part.stat().st_size > 0)
    second = Run(core_bin, tmp_path, plans[1])
    both = threading.Thread(target=first.pump, daemon=True)
    both.start()
    assert second.pump()
    both.join(60)
    assert first.finish()[0] == 0 and second.finish()[0] == 0
    (one,) = [r["path"] for r in first.records("item") if "path" in r]
    (two,) = [r["path"] for r in second.records("item") if "path" in r]
    assert one == "same.bin" and two != "same.bin"
    assert (downloads / one).read_bytes() == pattern(0, 150000, 1)
    assert (downloads / two).read_bytes() == pattern(0, 150000, 2)
    assert sorted(p.name for p in downloads.iterdir()) == sorted([one, two])


# A folder at the name is no file of the item's to write over: the file
# lands beside it, and no partial file is left.
@pytest.mark.parametrize("body", ["/bytes/500?n=d-whole", "/bytes/20000?piece=2000&delay=0.01&n=d-slow"])
def test_a_file_refreshing_a_folder_at_its_name_lands_beside_it_and_leaves_no_partial_file(core_bin, tmp_path, server,
                                                                                           body):
    downloads = tmp_path / "downloads"
    (downloads / "old.bin").mkdir(parents=True)
    plan = {"files": [{"key": "d1", "url": server.url(body), "name": "old.bin"}]}
    run = Run(core_bin, tmp_path, plan, settings={"on_existing": "refresh"})
    assert run.pump()
    assert run.finish()[0] == 0
    assert not run.records("resolution")
    (landed,) = [r for r in run.records("item") if "path" in r]
    assert landed["path"] != "old.bin"
    assert (downloads / "old.bin").is_dir()
    assert sorted(p.name for p in downloads.iterdir()) == sorted(["old.bin", landed["path"]])


# A resume entry whose partial file leaves the folder, or is no partial file
# at all, cannot be continued: the file starts over, as when its partial is
# gone, and what the entry named is left as it was.
@pytest.mark.parametrize("recorded, tag", [("../outside.part", "up"), ("{outside}", "absolute"),
                                           ("done.bin", "finished")])
def test_a_resume_entry_whose_partial_cannot_be_used_is_dropped_and_the_file_starts_over(core_bin, tmp_path, server,
                                                                                         recorded, tag):
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    outside = tmp_path / "outside.part"
    outside.write_bytes(b"somebody else's")
    (downloads / "done.bin").write_bytes(b"finished")
    url = server.url(f"/bytes/5000?etag=%22w1%22&n=dropped-{tag}")
    state = tmp_path / "project" / "plugins"
    state.mkdir(parents=True)
    (state / "transfers.json").write_text(json.dumps({"version": 1, "items": {"w": {
        "url": url, "part_path": recorded.format(outside=outside), "resume": {"validator": '"w1"',
                                                                             "impossible": False}}}}))
    before = len(server.requests())
    run = Run(core_bin, tmp_path, {"files": [{"key": "w", "url": url, "name": "w.bin"}]}, resume=True)
    assert run.pump()
    assert run.finish()[0] == 0
    assert run.records("resolution") == []
    assert [r["path"] for r in run.records("item") if "path" in r] == ["w.bin"]
    assert (downloads / "w.bin").read_bytes() == pattern(0, 5000)
    assert outside.read_bytes() == b"somebody else's" and (downloads / "done.bin").read_bytes() == b"finished"
    assert sorted(p.name for p in downloads.iterdir()) == ["done.bin", "w.bin"]
    (asked,) = [seen["headers"] for seen in server.requests()[before:] if seen["path"].endswith(f"n=dropped-{tag}")]
    assert "range" not in asked, asked
    left = state / "transfers.json"
    assert not left.exists() or "w" not in json.loads(left.read_text())["items"]


def test_a_partial_file_holding_the_whole_file_lands_on_the_next_run(core_bin, tmp_path, server):
    # A worker ended after the last byte and before the name was given.
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    (downloads / "whole.bin.part").write_bytes(pattern(0, 5000))
    url = server.url("/bytes/5000?etag=%22w1%22&n=whole")
    state = tmp_path / "project" / "plugins"
    state.mkdir(parents=True)
    (state / "transfers.json").write_text(json.dumps({"version": 1, "items": {"w": {
        "url": url, "part_path": "whole.bin.part", "resume": {"validator": '"w1"', "impossible": False}}}}))
    before = len(server.requests())
    run = Run(core_bin, tmp_path, {"files": [{"key": "w", "url": url, "name": "whole.bin"}]}, resume=True)
    assert run.pump()
    assert run.finish()[0] == 0
    assert run.records("resolution") == []
    assert [r["path"] for r in run.records("item") if "path" in r] == ["whole.bin"]
    assert (downloads / "whole.bin").read_bytes() == pattern(0, 5000)
    assert sorted(p.name for p in downloads.iterdir()) == ["whole.bin"]
    (asked,) = [seen["headers"] for seen in server.requests()[before:] if seen["path"].endswith("n=whole")]
    assert (asked["range"], asked["if-range"]) == ("bytes=5000-", '"w1"')
