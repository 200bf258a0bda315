"""The page reader: one polite GET of a page into memory, through gates."""

import json

import pytest

USER_AGENT = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/137.0.0.0 Safari/537.36")
from ks_sdk.net import PageError, PageReader
from ks_sdk.transfer import RetryPolicy
from ks_sdk.transfer.settings import DownloadSettings
from pump_helpers import Server, pattern


@pytest.fixture(scope="module")
def server():
    s = Server()
    yield s
    s.close()


@pytest.fixture(scope="module")
def reader():
    return PageReader(settings=DownloadSettings(retry=RetryPolicy(attempts=3, base_delay=0.01, max_delay=0.02)))


def test_a_page_is_read_whole_with_the_one_user_agent(server, reader):
    page = reader.get(server.url("/redirect?to=/echo"), headers={"X-Asked": "1", "Accept-Encoding": "gzip"},
                      transport={"headers": {"Cookie": "a=1"}})
    assert (page.status, page.final_url) == (200, server.url("/echo"))
    sent = json.loads(page.text())
    assert sent["user-agent"] == USER_AGENT
    assert sent["accept-encoding"] == "identity"
    assert (sent["x-asked"], sent["cookie"]) == ("1", "a=1")
    binary = reader.get(server.url("/bytes/5000?type=text/plain;%20charset=latin-1"))
    assert binary.content == pattern(0, 5000)
    assert binary.headers["content-type"] == "text/plain; charset=latin-1"
    assert binary.text() == pattern(0, 5000).decode("latin-1")


def test_transient_refusals_are_retried_and_others_end_the_read(server, reader):
    assert reader.get(server.url("/flaky/page1/10?times=2")).content == pattern(0, 10)
    with pytest.raises(PageError) as gone:
        reader.get(server.url("/status/404"))
    assert (gone.value.key, gone.value.params["status"]) == ("download.http_status", 404)
    with pytest.raises(PageError) as busy:
        reader.get(server.url("/flaky/page2/10?times=9"))
    assert busy.value.params["status"] == 503
    with pytest.raises(PageError) as large:
        PageReader(max_bytes=100).get(server.url("/bytes/1000"))
    assert large.value.key == "download.connection" and "larger than 100" in str(large.value)
    with pytest.raises(PageError) as scheme:
        reader.get("file:///etc/passwd")
    assert scheme.value.key == "download.bad_url"
    hits = [r for r in server.requests() if r["path"].startswith("/flaky/page")]
    assert len(hits) == 3 + 3
