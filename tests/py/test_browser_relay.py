"""A page put in front of a person through a run of the real serving core:
the run's browser is a stand-in host, the person a viewer on the relay routes."""

import json
import os
import shutil
import time

import pytest

from conftest import FIXTURES
from http_host_helpers import Core, Events, ask
from run_helpers import ended as run_ended

BROWSER = FIXTURES / "browser"


@pytest.fixture(scope="module")
def core(core_bin, tmp_path_factory):
    folder = tmp_path_factory.mktemp("relay")
    install = folder / "install"
    shutil.copytree(FIXTURES / "plugins" / "ask-person", install / "plugins" / "ask-person")
    record = folder / "host.json"
    saved = dict(os.environ)
    os.environ.update({"KS_BROWSER_HOST": str(BROWSER), "KS_TEST_HOST_RECORD": str(record),
                       "KS_TEST_CLOCK_SCALE": "0.1"})
    os.environ.pop("KS_BROWSER_SOCKET", None)
    try:
        running = Core(core_bin, install)
    finally:
        os.environ.clear()
        os.environ.update(saved)
    running.record = record
    try:
        yield running.wait_banner()
    finally:
        running.terminate()


def start(core, tmp_path, **plan):
    report = tmp_path / "report.json"
    source = json.dumps({"url": "http://127.0.0.1/search?q=cat", "report": str(report), **plan})
    core.record.unlink(missing_ok=True)
    made = ask(core, "POST", "/api/projects", {"name": "ask", "sources": [source], "plugin_id": "ask-person",
                                                "destination": str(tmp_path / "d")})
    assert made.status == 201, made.body
    started = ask(core, "POST", f"/api/projects/{made.json()['id']}/run")
    assert started.status == 200, started.body
    return started.json()["id"], report


def relayed(stream, event, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        for line in list(stream.lines):
            if line.startswith("data: "):
                payload = json.loads(line[6:])
                if payload.get("event") == event:
                    return payload
        assert time.monotonic() < deadline, stream.lines[-10:]
        time.sleep(0.02)


def report_of(report, timeout=60):
    deadline = time.monotonic() + timeout
    while not report.exists():
        assert time.monotonic() < deadline, "the plugin never reported"
        time.sleep(0.05)
    time.sleep(0.05)
    return json.loads(report.read_text())


@pytest.mark.parametrize("ending, expected", [
    ("answer", {"url": "http://127.0.0.1/search?q=cat#after", "cancelled": False, "cookies": []}),
    ("cookies", {"url": "http://127.0.0.1/search?q=cat#after", "cancelled": False,
                 "cookies": [{"name": "seen", "value": "yes", "url": "http://127.0.0.1/search?q=cat#after"}]}),
    ("cancel", {"url": "http://127.0.0.1/search?q=cat", "cancelled": True, "cookies": []}),
    ("stop", {"error": "Stopped"}),
])
def test_a_person_watches_the_page_types_on_it_and_answers(core, tmp_path, ending, expected):
    run_id, report = start(core, tmp_path, take_cookies=ending == "cookies")
    stream = Events(core, f"/api/runs/{run_id}/relay")
    try:
        question = relayed(stream, "ask")
        assert (question["kind"], question["url"]) == ("search", "http://127.0.0.1/search?q=cat")
        token = question["token"]
        # Any key but "do" is the page's, those named like the call's own too.
        typed = {"token": token, "key": "a", "verb": "typed-7f3e", "self": "me-7f3e"}
        for payload in ({"do": "watch", "token": token}, {"do": "input", **typed}):
            sent = ask(core, "POST", f"/api/runs/{run_id}/relay", payload)
            assert sent.status == 204
        assert relayed(stream, "frame")["token"] == token
        assert relayed(stream, "typed")["input"] == typed
        assert "7f3e" not in (core.install_dir / "logs" / "core.log").read_text()
        if ending == "stop":
            assert ask(core, "POST", f"/api/runs/{run_id}/stop").status == 200
        else:
            answer = {"do": "answer", "ask_id": question["ask_id"]}
            if ending == "cancel":
                answer["cancelled"] = True
            assert ask(core, "POST", f"/api/runs/{run_id}/relay", answer).status == 204
        got = report_of(report)
        # The run holds its slot until it has ended, a while after the plugin
        # reported on slow builds: the next test's start must find it free.
        run_ended(core, run_id)
    finally:
        stream.close()
    ended = got["ended"]
    if "error" in ended:
        ended = {"error": ended["error"]}
    assert ended == expected
    assert got["restored"] and not got["host_before"]


def test_nobody_watching_is_no_answer(core, tmp_path):
    run_id, report = start(core, tmp_path)
    got = report_of(report)
    run_ended(core, run_id)
    assert got["ended"] == {"error": "NoAnswer", "text": f"nothing is watching run {run_id}; nobody to ask"}
    assert got["restored"] and not got["host_before"]
    assert json.loads(core.record.read_text())["pid"]
