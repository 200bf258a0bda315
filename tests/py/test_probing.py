"""The probe looks at addresses the way a download would, writing nothing."""

import socket
import tempfile
import uuid
from pathlib import Path

import pytest

from ks_sdk.refusals import GiveUp
from ks_sdk.transfer.probing import PROBE_BUDGET, look
from pump_helpers import Server


@pytest.fixture(scope="module")
def server():
    s = Server()
    yield s
    s.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_a_look_answers_status_type_size_and_name_without_a_file(server):
    name = f"probe-{uuid.uuid4().hex}.jpg"
    target = server.url(f"/bytes/1234?type=image/jpeg&disposition=attachment%3B%20filename%3D{name}")
    moved = server.url("/redirect?to=" + f"/bytes/77%3Ftype%3Dtext/plain")
    gone = server.url("/status/404")
    nowhere = f"http://127.0.0.1:{free_port()}/a.bin"
    looks = look([target, moved, gone, nowhere, "ftp://127.0.0.1/x"])
    assert [l.url for l in looks] == [target, moved, gone, nowhere, "ftp://127.0.0.1/x"]

    first, second, third, fourth, fifth = looks
    assert (first.status, first.content_type, first.content_length, first.answered) == (200, "image/jpeg", 1234, True)
    assert first.error_key is None and first.hops == 0
    assert first.headers["content-type"] == "image/jpeg"
    assert not (Path(tempfile.gettempdir()) / name).exists()
    assert not list(Path(tempfile.gettempdir()).glob(name + "*"))

    assert (second.status, second.hops, second.content_length) == (200, 1, 77)
    assert second.final_url == server.url("/bytes/77?type=text/plain")

    assert (third.status, third.error_key, third.answered) == (404, "download.http_status", False)
    assert third.params["status"] == 404 and third.params["url"] == gone

    assert fourth.status is None and fourth.error_key == "download.connection"
    assert fourth.params["detail"]
    assert fifth.error_key == "download.bad_url"


def test_the_plugin_judges_refusals_and_the_budget_bounds_the_batch(server):
    (walled,) = look([server.url("/status/403")], on_refusal=lambda view: GiveUp("site.walled"))
    assert (walled.error_key, walled.status) == ("site.walled", 403)
    (slow,) = look([server.url("/sleep/5")], budget=0.2)
    assert slow.error_key == "download.timeout"
    assert PROBE_BUDGET == 20.0
