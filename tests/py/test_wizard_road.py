"""The wizard and the settings dialog through the real core over HTTP: the
plugin list, detecting who handles a typed address with real probe workers,
and a plugin's secret setting saved, kept sealed in core.db and never sent."""
import json
import sqlite3

from http_host_helpers import Core

WORKER = '''import sys
from ks_sdk.plugin import Plugin, serve

class Answer:
    def __init__(self, wire):
        self.wire = wire
    def to_dict(self):
        return self.wire

class Fixture(Plugin):
    def discover(self, ctx):
        ctx.finish("completed")
    def probe(self, ctx, urls):
        return [Answer({"url": u, "verdict": "mine", "suggested_name": "X"}) for u in urls]

if __name__ == "__main__":
    sys.exit(serve(Fixture()))
'''

SECRET = "s3cr3t-in-the-clear"


def plugin(root, folder, manifest, script=None):
    (root / folder).mkdir(parents=True)
    (root / folder / "plugin.json").write_text(json.dumps(manifest))
    if script:
        (root / folder / "worker.py").write_text(script)


def test_the_wizard_and_the_settings_dialog(core_bin, tmp_path, monkeypatch):
    install = tmp_path / "install"
    plugins = install / "plugins"
    plugin(plugins, "claims", {"id": "claims", "addresses": ["example.com"], "version": "1.0", "protocol": 1,
                               "entry": "worker.py",
                               "global_settings": [{"id": "acc", "label": "acc", "fields": [
                                   {"id": "token", "type": "secret", "label": "t", "level": "basic",
                                    "apply": "live"}]}]}, WORKER)
    plugin(plugins, "broken", {"id": "broken"})
    downloads = tmp_path / "Downloads"
    downloads.mkdir()
    monkeypatch.setenv("KS_DOWNLOADS_DIR", str(downloads))
    core = Core(core_bin, install).wait_banner()
    try:
        bearer = {"Authorization": "Bearer " + core.token(), "Content-Type": "application/json"}

        listed = core.request("GET", "/api/plugins", headers=bearer).json()
        assert [entry["id"] for entry in listed["plugins"]] == ["claims"]
        assert listed["plugins"][0]["home_dir"].endswith("claims")
        assert [entry["directory"] for entry in listed["broken"]] == [str(plugins / "broken")]

        detected = core.request("POST", "/api/detect", headers=bearer,
                                body=json.dumps({"source": "example.com/x"}).encode())
        assert detected.status == 200, detected.body
        answer = detected.json()
        assert answer["source"] == "https://example.com/x"
        assert [(c["plugin"]["id"], c["verdict"], c["suggested_name"]) for c in answer["candidates"]] == [
            ("claims", "mine", "X")]
        again = core.request("POST", "/api/detect", headers=bearer,
                             body=json.dumps({"source": "https://example.com/x"}).encode()).json()
        assert again["candidates"][0]["cached"] is True

        saved = core.request("PATCH", "/api/settings/plugin:claims", headers=bearer,
                             body=json.dumps({"values": {"token": SECRET}}).encode())
        assert saved.status == 200, saved.body
        assert saved.json() == {"changed": ["token"], "values": {}}
        tree = core.request("GET", "/api/settings", headers=bearer)
        assert SECRET not in tree.body.decode()
        owners = {entry["owner"]: entry for entry in tree.json()["owners"]}
        assert owners["plugin:claims"]["sections"][0]["fields"][0]["filled"] is True
        assert owners["core"]["in_force"] == {"port": core.port}
        assert owners["core"]["read_only"] == {"downloads_dir": {"value": str(downloads), "reason": "environment"}}
        refused = core.request("PATCH", "/api/settings/plugin:claims", headers=bearer,
                               body=json.dumps({"values": {"nope": 1}}).encode())
        assert (refused.status, refused.json()) == (400, {"detail": "plugin:claims has no setting named 'nope'"})
    finally:
        core.terminate()

    with sqlite3.connect(install / "core.db") as db:
        (stored,) = db.execute("SELECT value FROM setting WHERE owner = 'plugin:claims' AND key = 'token'").fetchone()
    assert SECRET not in stored
