"""The update check through the real serving core, against the stand-in
update service of the scripted local server: the status asks nothing, a press
asks once and announces a changed offer before it answers."""
import base64
import datetime
import json
import os
import urllib.request

import pytest

from http_host_helpers import Core, Events

CHANGED = "event: updates.changed"
FEED = {"version": "99.1.0", "release_date": "2026-12-20", "url": "https://k.test/get", "critical": False}


@pytest.fixture(scope="module")
def service(server):
    body = base64.urlsafe_b64encode(json.dumps(FEED).encode()).decode().rstrip("=")
    return server.url("/updates/answer/200/" + body)


@pytest.fixture(scope="module")
def core(core_bin, tmp_path_factory, service):
    install = tmp_path_factory.mktemp("updates") / "install"
    install.mkdir()
    # Checked a moment ago: the daily check is not due, so only presses ask.
    stamp = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).isoformat()
    (install / "updates.json").write_text(json.dumps({"last_check": stamp, "reachable": False, "latest": None,
                                                      "first_check_done": False}))
    os.environ["KS_API_URL"] = service + "/"
    try:
        running = Core(core_bin, install)
    finally:
        del os.environ["KS_API_URL"]
    try:
        yield running.wait_banner()
    finally:
        running.terminate()


def ask(core, method, path):
    return core.request(method, path, headers={"Authorization": "Bearer " + core.token()})


def asked(server, service):
    """The paths of the questions that reached the stand-in service."""
    with urllib.request.urlopen(server.url("/_requests"), timeout=10) as answer:
        requests = json.load(answer)
    prefix = service[len(server.url("")):] + "/v1/updates/kestrin?"
    return [request["path"] for request in requests if request["path"].startswith(prefix)]


def test_the_status_asks_nothing_and_a_press_asks_once(core, server, service):
    status = ask(core, "GET", "/api/updates")
    assert status.status == 200
    before = status.json()
    assert before["latest"] is None and before["reachable"] is False and before["enabled"] is True
    assert list(before) == ["current", "latest", "enabled", "checked_at", "reachable"]
    assert asked(server, service) == []

    events = Events(core)
    try:
        events.wait_for(": open")
        pressed = ask(core, "POST", "/api/updates/check")
        assert pressed.status == 200
        answer = pressed.json()
        assert answer["latest"] == {**FEED, "notes_url": ""}
        assert answer["reachable"] is True and answer["checked_at"] >= before["checked_at"]
        heard = events.wait_for(CHANGED)
        assert json.loads(events.lines[heard + 1][len("data: "):]) == answer

        # The same offer again: asked, not announced. A bookmark change
        # published after it shows nothing else came first.
        again = ask(core, "POST", "/api/updates/check")
        assert again.status == 200 and again.json()["latest"] == answer["latest"]
        root = ask(core, "GET", "/api/bookmarks").json()["roots"][0]["id"]
        touched = core.request("PATCH", f"/api/bookmarks/{root + 1}", body=b'{"title": "x"}',
                               headers={"Authorization": "Bearer " + core.token(),
                                        "Content-Type": "application/json"})
        assert touched.status == 200
        events.wait_for("event: bookmarks.changed")
        assert events.count(CHANGED) == 1
    finally:
        events.close()

    paths = asked(server, service)
    assert len(paths) == 2
    assert paths[0].endswith("&new=1") and "new=1" not in paths[1]
    assert ask(core, "GET", "/api/updates").json() == ask(core, "GET", "/api/updates").json()
    assert len(asked(server, service)) == 2
