"""The recipe catalogue in the real serving core: trusted keys from
KS_CATALOG_KEYS, the stand-in catalogue service on 127.0.0.1 through
KS_CATALOG_URL, the status and install routes, and a start that refuses a
key it cannot load."""
import base64
import hashlib
import json
import subprocess
import time

import pytest

from http_host_helpers import Core
from net_helpers import LocalServer


def make_key(folder, name, kind="rsa"):
    private = folder / f"{name}.key"
    public = folder / f"{name}.pem"
    if kind == "rsa":
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                        "-out", str(private)], check=True, capture_output=True)
    else:
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-out", str(private)], check=True, capture_output=True)
    subprocess.run(["openssl", "pkey", "-in", str(private), "-pubout", "-out", str(public)],
                   check=True, capture_output=True)
    return private, public


def envelope(private, index):
    payload = json.dumps(index).encode()
    signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", str(private)], input=payload,
                               check=True, capture_output=True).stdout
    return json.dumps({"format": 1, "payload": base64.b64encode(payload).decode(),
                       "signature": base64.b64encode(signature).decode()}).encode()


def entry(number, requires, files):
    return {"plugin": "gallery", "entry": number, "version": 1, "level": "ours", "requires": requires,
            "id": "gallery", "files": {name: hashlib.sha256(data).hexdigest() for name, data in files.items()}}


def ask(core, method, path, body=None):
    headers = {"Authorization": "Bearer " + core.token()}
    data = json.dumps(body).encode() if body is not None else None
    return core.request(method, path, headers=headers, body=data)


@pytest.fixture()
def server():
    running = LocalServer()
    yield running
    running.close()


def test_a_key_that_does_not_load_stops_the_start(core_bin, tmp_path, monkeypatch):
    _, elliptic = make_key(tmp_path, "ec", kind="ec")
    for named in (tmp_path / "missing.pem", elliptic):
        monkeypatch.setenv("KS_CATALOG_KEYS", str(named))
        core = Core(core_bin, tmp_path / "install")
        assert core.process.wait(60) == 1
        out, err = core.stop_output()
        assert str(named) in out + err


def test_without_key_or_address_nothing_is_asked_and_the_log_says_so(core_bin, tmp_path, monkeypatch):
    for name in ("KS_CATALOG_KEYS", "KS_CATALOG_URL", "KS_SUBMIT_URL"):
        monkeypatch.delenv(name, raising=False)
    core = Core(core_bin, tmp_path / "install").wait_banner()
    try:
        status = ask(core, "GET", "/api/catalog/status")
        assert status.status == 200
        assert status.json() == {"enabled": False, "number": None, "checked_at": None, "reachable": None}
        sent = ask(core, "POST", "/api/catalog/request", {"url": "https://example.org/"})
        assert sent.status == 502
        assert sent.json()["detail"]["code"] == "failed"
    finally:
        _, err = core.stop_output()
    assert "this build carries no catalogue key; the catalogue is not checked" in err
    assert "no catalogue address is set" in err
    assert "no submission address is set" in err


def test_the_core_takes_the_signed_index_and_installs_through_it(core_bin, tmp_path, monkeypatch, server):
    private, public = make_key(tmp_path, "signer")
    service = tmp_path / "service"
    recipe = {"gallery.json": b'{"pattern": 1}'}
    index = {"format": 1, "number": 5, "published": "today",
             "entries": [entry("1", "6.0.0", recipe), entry("2", "99.0.0", recipe)]}
    (service / "files" / "1").mkdir(parents=True)
    (service / "index.json").write_bytes(envelope(private, index))
    for data in recipe.values():
        (service / "files" / "1" / hashlib.sha256(data).hexdigest()).write_bytes(data)
    monkeypatch.setenv("KS_CATALOG_KEYS", str(public))
    monkeypatch.setenv("KS_CATALOG_URL", server.url("/tree" + str(service)))
    install = tmp_path / "install"
    core = Core(core_bin, install).wait_banner()
    try:
        deadline = time.monotonic() + 30
        while ask(core, "GET", "/api/catalog/status").json()["number"] is None:
            assert time.monotonic() < deadline, "the index was never taken"
            time.sleep(0.05)
        status = ask(core, "GET", "/api/catalog/status").json()
        assert list(status) == ["enabled", "number", "checked_at", "reachable"]
        assert status["number"] == 5 and status["reachable"] is True and status["enabled"] is True
        doors = json.loads((install / "catalog" / "gallery" / "doors.json").read_text())
        assert [door["entry"] for door in doors["entries"]] == ["1", "2"]
        assert all("files" not in door for door in doors["entries"])
        unknown = ask(core, "POST", "/api/catalog/install", {"plugin": "gallery", "entry": "9"})
        assert unknown.status == 404 and unknown.json()["detail"]["code"] == "unknown"
        too_new = ask(core, "POST", "/api/catalog/install", {"plugin": "gallery", "entry": "2"})
        assert too_new.status == 409 and too_new.json()["detail"]["code"] == "too_new"
        # No tool caller answers for the plugin in this build: its reading of the
        # files is refused, so nothing is installed.
        refused = ask(core, "POST", "/api/catalog/install", {"plugin": "gallery", "entry": "1"})
        assert refused.status == 502 and refused.json()["detail"]["code"] == "failed"
        assert not (install / "catalog" / "gallery" / "1").exists()
    finally:
        core.terminate()
