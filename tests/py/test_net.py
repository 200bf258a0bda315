"""The page reader as a plugin meets it, against the local HTTP test server."""

import json
import logging
import subprocess
import sys
import threading

import pytest

from ks_sdk.net import PAGE_LIMIT, Page, PageError, PageReader
from ks_sdk.transfer.retry import RetryPolicy
from ks_sdk.transfer.settings import DownloadSettings
from ks_sdk.transfer.walls import WIRES_FILE, WireMemory, is_walled
from ks_sdk.transport import HttpTransport
from ks_sdk.work import PermanentError

USER_AGENT = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/137.0.0.0 Safari/537.36")


def quick(**retry):
    return DownloadSettings(retry=RetryPolicy(base_delay=0.01, max_delay=0.05, **retry))


def test_a_page_is_read_with_the_one_identity(server):
    reader = PageReader()
    page = reader.get(server.url("/echo"), headers={"X-Token": "abc"},
                      transport=HttpTransport(referer="https://gallery.test/"))
    assert isinstance(page, Page)
    assert (page.status, page.url, page.final_url) == (200, server.url("/echo"), server.url("/echo"))
    assert page.headers["content-type"] == "application/json"
    sent = json.loads(page.text())
    assert sent["user-agent"] == USER_AGENT
    assert sent["accept-encoding"] == "identity"
    assert sent["x-token"] == "abc"
    assert sent["referer"] == "https://gallery.test/"
    assert isinstance(page.content, bytes)
    assert PAGE_LIMIT == 32 * 1024 * 1024


def test_text_uses_the_named_charset(server):
    page = PageReader().get(server.url("/bytes/4?type=text/plain;%20charset=latin-1"))
    assert page.text() == page.content.decode("latin-1")
    assert page.text("utf-8") == page.content.decode("utf-8", "replace")


def test_a_redirect_to_another_host_drops_the_credentials(server):
    elsewhere = f"http://localhost:{server.port}/echo"
    page = PageReader().get(server.url("/redirect?to=" + elsewhere),
                            headers={"Cookie": "a=1", "Authorization": "Bearer t", "X-Keep": "k"})
    sent = json.loads(page.content)
    assert page.final_url == elsewhere
    assert "cookie" not in sent and "authorization" not in sent
    assert sent["x-keep"] == "k"


def test_a_rate_limit_is_waited_out(server):
    page = PageReader(settings=quick()).get(server.url("/flaky/py-rate/10?times=1&status=429&retry-after=0.05"))
    assert page.status == 200


def test_the_final_failure_is_a_page_error(server):
    reader = PageReader(settings=quick(attempts=2))
    with pytest.raises(PageError) as caught:
        reader.get(server.url("/flaky/py-down/10?times=5&status=503"))
    assert caught.value.key == "download.http_status"
    assert caught.value.params["status"] == 503
    assert str(caught.value) == "download.http_status"
    with pytest.raises(PageError) as gone:
        reader.get(server.url("/status/404"))
    assert gone.value.params == {"status": 404, "url": server.url("/status/404")}


def test_a_page_over_the_limit_is_refused(server):
    with pytest.raises(PageError) as caught:
        PageReader(max_bytes=100).get(server.url("/bytes/101"))
    assert caught.value.key == "download.connection"
    assert str(caught.value) == "page larger than 100 bytes"


def test_headers_come_from_a_payload_too_and_may_not_split_the_request(server):
    sent = json.loads(PageReader().get(server.url("/echo"), transport={"headers": {"x-from": "payload"}},
                                       headers={"Range": "bytes=5-"}).content)
    assert sent["x-from"] == "payload"
    assert "range" not in sent
    with pytest.raises(PageError) as caught:
        PageReader().get(server.url("/echo"), headers={"x-evil": "a\r\nhost: elsewhere"})
    assert caught.value.key == "download.bad_request"


def test_only_http_and_https_are_read(server):
    with pytest.raises(PageError) as caught:
        PageReader().get("file:///etc/passwd")
    assert caught.value.key == "download.bad_url"


def test_reads_from_many_threads_release_the_interpreter(server):
    reader = PageReader()
    statuses = []

    def read():
        statuses.append(reader.get(server.url("/drip/2000?piece=500&delay=0.01")).status)

    threads = [threading.Thread(target=read) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert statuses == [200] * 4


def test_a_reader_shares_a_memory_and_takes_a_clock(server):
    from ks_sdk.clock import ScaledClock
    memory = WireMemory()
    reader = PageReader(memory=memory, clock=ScaledClock(0.01), settings=quick())
    assert reader.get(server.url("/flaky/py-clock/10?times=1&status=503&retry-after=1")).status == 200
    with pytest.raises(PageError):
        reader.get(server.url("/wall"))
    assert memory.wire_for(server.url("/wall")) == "plain"


def test_a_stopping_context_ends_the_read(server):
    from ks_sdk.context import Stopped

    class Ctx:
        stopping = True

    with pytest.raises(Stopped):
        PageReader(ctx=Ctx()).get(server.url("/echo"))


def test_the_memory_of_clients_is_written_beside_and_read_tolerantly(tmp_path):
    memory = WireMemory(second=True)
    assert memory.remember("https://img.gallery.test/a.jpg", "second", 403)
    memory.save(tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir()) == [WIRES_FILE]
    stored = json.loads((tmp_path / WIRES_FILE).read_text())
    assert stored["version"] == 1
    assert stored["hosts"]["img.gallery.test"]["wire"] == "second"
    again = WireMemory(second=True)
    again.load(tmp_path)
    assert again.wire_for("http://IMG.gallery.test/b") == "second"
    (tmp_path / WIRES_FILE).write_text("{broken")
    broken = WireMemory(second=True)
    broken.load(tmp_path)
    assert broken.to_json()["hosts"] == {}
    assert is_walled(403, {"content-type": "text/html"})
    assert is_walled(PermanentError("download.http_status", status=503, headers={"server": "cloudflare"}))
    assert not is_walled(429, {})


def test_the_missing_second_client_is_logged_once():
    script = (
        "import logging\n"
        "logging.basicConfig(level=logging.INFO, format='%(name)s|%(message)s')\n"
        "from ks_sdk.transfer.client import new_wires, second_client_present\n"
        "assert not new_wires().second\n"
        "assert not new_wires().second\n"
        "assert not second_client_present()\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = [line for line in done.stderr.splitlines() if "second HTTP client" in line]
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith(
        "ks_sdk.transfer.client|the second HTTP client is unavailable, so walled hosts will stay walled: ")
