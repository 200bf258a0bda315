"""The addresses of the services the core asks (the package index, the
update service, the recipe catalogue and its submissions) through the real serving core and two
stand-in servers on 127.0.0.1: each address is read once, the way the client
that sends the request reads it. One it cannot take as written is refused at
start by the setting's name, without its password, and nothing is asked;
otherwise the service's path joins the address's path and its query stays
after it."""
import base64
import json
import time
import urllib.request

import pytest

from http_host_helpers import Core
from net_helpers import LocalServer
from test_catalog_core import make_key
from test_engine_updates import plugin, state_of


@pytest.fixture(scope="module")
def servers():
    one, other = LocalServer(), LocalServer()
    try:
        yield one, other
    finally:
        one.close()
        other.close()


@pytest.fixture(scope="module")
def catalogue_key(tmp_path_factory):
    return make_key(tmp_path_factory.mktemp("keys"), "signer")[1]


def asked(server):
    with urllib.request.urlopen(server.url("/_requests"), timeout=10) as answer:
        return [seen for seen in json.load(answer) if not seen["path"].startswith("/_requests")]


def until(test, timeout=60):
    deadline = time.monotonic() + timeout
    while not test():
        assert time.monotonic() < deadline
        time.sleep(0.05)


def ask(core, method, path, body=None):
    return core.request(method, path, headers={"Authorization": "Bearer " + core.token()},
                        body=None if body is None else json.dumps(body).encode())


def index_turn(core):
    until(lambda: state_of(core.install_dir, "absent").get("checked_at"))


def update_turn(core):
    assert ask(core, "POST", "/api/updates/check").status == 200


def catalogue_turn(core):
    until(lambda: ask(core, "GET", "/api/catalog/status").json()["reachable"] is not None)


def submission_turn(core):
    assert ask(core, "POST", "/api/catalog/request", {"url": "https://example.org/"}).status != 500


# Each service: its setting, the path its address is given, what it asks
# under that path, and how the test waits for its first question.
SERVICES = {
    "KS_PYPI_URL": ("/answer/404/simple", "/nosuchengine/", index_turn),
    "KS_API_URL": ("/answer/404/api", "/v1/updates/kestrin", update_turn),
    "KS_CATALOG_URL": ("/answer/404/cat", "/index.json", catalogue_turn),
    "KS_SUBMIT_URL": ("/answer/204/sub", "/api/request", submission_turn),
}


def started(core_bin, tmp_path, monkeypatch, catalogue_key, setting, address):
    install = tmp_path / "install"
    plugin(install / "plugins", "absent", "NoSuchEngine")
    monkeypatch.setenv("KS_CATALOG_KEYS", str(catalogue_key))
    for name in SERVICES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv(setting, address)
    core = Core(core_bin, install, "--log-level", "DEBUG").wait_banner()
    try:
        SERVICES[setting][2](core)
    finally:
        core.terminate()
    return (install / "logs" / "core.log").read_text()


# A raw "@" left in the user part: the second server is the one the first
# "@" names, an e-mail address as a user name leaves its token where a
# reading that takes the first "@" finds a path.
@pytest.mark.parametrize("setting", SERVICES)
@pytest.mark.parametrize("user, secrets", [("alice:zq@127.0.0.1:{other}", ("alice", "zq")),
                                           ("me@127.0.0.1:{other}:tok3nSECRET", ("me@", "tok3nSECRET"))],
                         ids=["password-then-host", "mail-address-and-token"])
def test_an_address_the_client_cannot_read_as_written_is_refused_and_nothing_is_asked(
        core_bin, tmp_path, monkeypatch, servers, catalogue_key, setting, user, secrets):
    one, other = servers
    before = len(asked(one)), len(asked(other))
    root = SERVICES[setting][0]
    address = f"http://{user.format(other=other.port)}@127.0.0.1:{one.port}{root}"
    logged = started(core_bin, tmp_path, monkeypatch, catalogue_key, setting, address)
    assert (len(asked(one)), len(asked(other))) == before, (asked(one), asked(other))
    assert f"{setting} is not an address the core can read as written" in logged, logged
    for secret in secrets:
        assert secret not in logged, logged


# What a stricter reader of addresses refuses, the client sends as it
# stands: the service's path goes before the query all the same, and the
# password reaches the server and never the log.
@pytest.mark.parametrize("setting", SERVICES)
@pytest.mark.parametrize("user, query", [("", "sig=a|b[c]%zz"), ("alice:p{q|r}@", "sig=t")],
                         ids=["odd-query", "odd-password"])
def test_the_service_path_joins_the_address_path_before_its_query(
        core_bin, tmp_path, monkeypatch, servers, catalogue_key, setting, user, query):
    one, _ = servers
    root, path, _ = SERVICES[setting]
    before = len(asked(one))
    logged = started(core_bin, tmp_path, monkeypatch, catalogue_key, setting,
                     f"http://{user}127.0.0.1:{one.port}{root}?{query}")
    seen = [request for request in asked(one)[before:] if request["path"].startswith(root)]
    assert seen, asked(one)[before:]
    for request in seen:
        assert request["path"].startswith(f"{root}{path}?{query}"), request["path"]
        if user:
            assert request["headers"]["authorization"] == "Basic " + base64.b64encode(user[:-1].encode()).decode()
    if user:
        assert "p{q" not in logged and "alice" not in logged, logged
