"""The transfer pump end to end: a plugin run through `ks-core --run-worker`,
this test as the core, the scripted local HTTP server as the sites."""

import json
import pathlib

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
    for i in range(200):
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
        elif i % 50 == 17:
            files.append({"key": key, "url": server.url(f"/bytes/{2000 + i}?n={i}"), "known": {"raise": True}})
            expected[key] = ("landed", 2000 + i)
        else:
            files.append({"key": key, "url": server.url(f"/bytes/{3000 + i * 37}?n={i}"), "name": f"d/{key}.bin"})
            expected[key] = ("landed", 3000 + i * 37)
    skipped = ["k001", "k002", "k199"]
    plan = {"files": files, "drop": [k for k, v in expected.items() if v[1] == "site.too_small"],
            "abort": [k for k, v in expected.items() if v[1] == "site.not_wanted"]}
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
    assert not list(downloads.rglob("*.part"))
    assert not (tmp_path / "downloads" / "d" / "k009.bin").exists()
    paths = [r["path"] for r in server.requests()]
    for key in skipped:
        n = int(key[1:])
        assert not any(p.endswith(f"?n={n}") for p in paths)
    (summary,) = run.logs("pump.summary")
    assert summary == {"landed": 200 - 3 - 16, "recognised": 0, "failed": 8, "filtered": 8, "skipped": 3,
                       "stopped": False}
    assert "on_body failed for" in err
    assert run.records("outcome") == [{"kind": "outcome", "result": "completed"}]
