"""The plugin screen, the project wizard, the folder picker and the settings
dialog through the real core over HTTP, over one plugins folder whose
plugins' workers run for real: plugins that claim, decline, crash, cannot
run, ask per-address questions and offer searches; one core for the module."""
import json
import os
import sqlite3
import time
import urllib.parse

import pytest

from http_host_helpers import Core, png
from net_helpers import LocalServer

# One worker for every fixture plugin; what it does follows from its folder's name.
WORKER = '''import os, sys
from ks_sdk.plugin import Plugin, serve

ME = os.path.basename(os.path.dirname(os.path.abspath(__file__)))

class Answer:
    def __init__(self, wire):
        self.wire = wire
    def to_dict(self):
        return self.wire

class Fixture(Plugin):
    def discover(self, ctx):
        ctx.finish("completed")

    def probe(self, ctx, urls):
        if ME == "c-crashes":
            os._exit(3)
        if ME == "b-declines":
            return [Answer({"url": u, "verdict": "not_mine"}) for u in urls]
        if ME == "i-forges" and urls[0].endswith("/blank"):
            return [Answer({"url": u, "verdict": "not_mine", "error_key": "forge.blank", "text": "words of its own"})
                    for u in urls]
        if ME == "i-forges":
            return [Answer({"url": u, "verdict": "mine", "plugin": {"id": "EVIL"}, "cached": True, "extra": 1,
                            "remembered_settings": {"quality": "forged"}, "error_key": "",
                            "text": "words of its own"}) for u in urls]
        preview = os.path.join(os.path.dirname(os.path.abspath(__file__)), "preview")
        shown = open(preview).read() if os.path.exists(preview) else "https://example.com/p.png"
        return [Answer({"url": u, "verdict": "mine", "suggested_name": "Cats",
                        "preview_url": shown,
                        "available_values": {"quality": ["low", "ultra"], "nope": ["x"]}}) for u in urls]

    def ask_about(self, ctx, url, answers=None, *, wizard=False):
        if url.endswith("/crash"):
            os._exit(3)
        fields = [{"id": "user", "type": "string", "label": "user.label"},
                  {"id": "password", "type": "secret", "label": "password.label"},
                  {"id": "once", "type": "string", "label": "once.label", "remember": False}]
        return Answer({"url": url,
                       "settings_schema": [{"id": "login", "label": "login.label", "fields": fields}],
                       "menu": {"section": "login", "field": "user", "options": [{"id": "a", "label": "user.label"}]},
                       "i18n": {"en": {"login.label": "Sign in", "user.label": "User"},
                                "uk": {"user.label": "Користувач"}}})

    def searches(self, ctx):
        return Answer({"searches": [
            {"id": "good", "home": "https://s.test/", "label": "s.label", "phrase": {"pattern": "q=.+"}},
            {"id": "plain", "home": "http://s.test/"},
            {"id": "", "home": "https://s.test/"},
            {"id": "nohome"},
            {"id": "script", "home": "javascript:alert(1)"}],
            "i18n": {"uk": {"s.label": "Пошук"}}})

if __name__ == "__main__":
    sys.exit(serve(Fixture()))
'''

SECRET = "s3cr3t-in-the-clear"
PASSWORD = "pa55-in-the-clear"

QUALITY = [{"id": "s", "label": "S", "fields": [
    {"id": "quality", "type": "choice", "label": "Q", "default": "high",
     "options": [{"value": "high"}, {"value": "low"}]}]}]
ACCOUNT = [{"id": "acc", "label": "acc", "fields": [
    {"id": "token", "type": "secret", "label": "t", "level": "basic", "apply": "live"},
    {"id": "tries", "type": "integer", "label": "n", "default": 3, "min": 1, "max": 9, "level": "basic",
     "apply": "live"}]}]


def plugin(root, folder, **keys):
    manifest = {"id": folder, "version": "1.0", "protocol": 1, "entry": "worker.py", **keys}
    (root / folder).mkdir(parents=True)
    (root / folder / "plugin.json").write_text(json.dumps(manifest))
    (root / folder / "worker.py").write_text(WORKER)
    return root / folder


class Served:
    def __init__(self, core, plugins, tree):
        self.core, self.plugins, self.tree = core, plugins, tree
        self.headers = {"Authorization": "Bearer " + core.token(), "Content-Type": "application/json"}

    def ask(self, method, path, body=None):
        data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
        return self.core.request(method, path, headers=self.headers, body=data)

    def db(self):
        return sqlite3.connect(self.core.install_dir / "core.db")


@pytest.fixture(scope="module")
def served(core_bin, tmp_path_factory):
    top = tmp_path_factory.mktemp("wizard")
    install = top / "install"
    plugins = install / "plugins"
    claims = plugin(plugins, "a-claims", addresses=["example.com", "*.example.com"], name="a.name",
                    i18n={"en": {"a.name": "Claimer"}, "uk": {"a.name": "Перший"}},
                    settings_schema=QUALITY, global_settings=ACCOUNT)
    (claims / "libs" / "Zeta-2.0.dist-info").mkdir(parents=True)
    (claims / "libs" / "Zeta-2.0.dist-info" / "METADATA").write_text("Name: Zeta\nVersion: 2.0\nLicense: MIT\n")
    plugin(plugins, "b-declines", addresses=["example.com"])
    plugin(plugins, "c-crashes", addresses=["example.com"])
    plugin(plugins, "d-old", addresses=["example.com"], protocol=99)
    plugin(plugins, "e-unmet", addresses=["example.com"], requires=[{"kind": "executable", "name": "ks-no-such-tool"}])
    (plugins / "f-broken").mkdir()
    (plugins / "f-broken" / "plugin.json").write_text("{not json")
    plugin(plugins, "g-asks", addresses=["ask.test"], per_address_settings=True)
    plugin(plugins, "h-searches", addresses=["search.test"], offers_searches=True, name="h.name",
           i18n={"en": {"h.name": "Searcher"}})
    plugin(plugins, "i-forges", addresses=["forge.test"], i18n={"en": {"forge.blank": ""}})

    tree = top / "tree"
    for name in ("Zeta", "alpha", "Beta", ".dot", "target"):
        (tree / name).mkdir(parents=True)
    (tree / "file.txt").write_text("not a folder")
    (tree / "link").symlink_to(tree / "target")
    (tree / "to-file").symlink_to(tree / "file.txt")
    (tree / "nowhere").symlink_to(tree / "missing")
    # Folder names that are not UTF-8: an answer in JSON cannot hold them.
    for name in (b"\xff", b"latin-\xe9"):
        os.mkdir(os.fsencode(tree) + b"/" + name)

    downloads = top / "Downloads"
    downloads.mkdir()
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("KS_DOWNLOADS_DIR", str(downloads))
        core = Core(core_bin, install).wait_banner()
    try:
        yield Served(core, plugins, tree)
    finally:
        core.terminate()


def test_the_plugin_list_and_one_plugins_credits(served):
    answer = served.ask("GET", "/api/plugins?locale=uk")
    assert answer.status == 200, answer.body
    listed = answer.json()
    assert [entry["id"] for entry in listed["plugins"]] == [
        "a-claims", "b-declines", "c-crashes", "d-old", "e-unmet", "g-asks", "h-searches", "i-forges"]
    by_id = {entry["id"]: entry for entry in listed["plugins"]}
    assert by_id["a-claims"]["name"] == "Перший"
    assert (by_id["d-old"]["compatible"], by_id["e-unmet"]["usable"]) == (False, False)
    for entry in listed["plugins"]:
        assert list(entry)[-1] == "home_dir"
        assert entry["home_dir"] == str(served.core.install_dir / "plugin-data" / entry["id"])
        assert os.path.isdir(entry["home_dir"])
    [broken] = listed["broken"]
    assert broken["directory"] == str(served.plugins / "f-broken")
    assert broken["error"].startswith(broken["directory"])

    notices = served.ask("GET", "/api/plugins/a-claims/notices")
    assert (notices.status, notices.json()) == (200, {"plugin_id": "a-claims", "packages": [
        {"name": "Zeta", "version": "2.0", "licence": "MIT", "text": ""}]})


def test_detection_lists_every_claimant_with_its_verdict(served):
    made = served.ask("POST", "/api/projects", {"name": "Old", "sources": ["example.com/x"], "plugin_id": "a-claims",
                                                "settings": {"quality": "low"}})
    assert made.status == 201, made.body
    with served.db() as db:
        row = db.execute("SELECT plugin_id, settings, section_settings FROM domain_choice WHERE host = ?",
                         ("example.com",)).fetchone()
    assert (row[0], json.loads(row[1]), json.loads(row[2])) == ("a-claims", {"quality": "low"}, {})

    detected = served.ask("POST", "/api/detect?locale=uk", {"source": "  example.com/x "})
    assert detected.status == 200, detected.body
    answer = detected.json()
    assert list(answer) == ["source", "candidates", "existing_projects", "domain_memory"]
    assert answer["source"] == "https://example.com/x"
    candidates = answer["candidates"]
    assert [c["plugin"]["id"] for c in candidates] == ["a-claims", "b-declines", "c-crashes", "d-old", "e-unmet"]
    mine = dict(candidates[0])
    assert mine.pop("plugin")["name"] == "Перший"
    assert mine == {"url": "https://example.com/x", "verdict": "mine", "suggested_name": "Cats",
                    "preview_url": "https://example.com/p.png", "available_values": {"quality": ["low"]},
                    "remembered_settings": {"quality": "low"}}
    assert candidates[1]["verdict"] == "not_mine"
    crashed = {key: candidates[2][key] for key in ("verdict", "error_key", "params", "text")}
    assert crashed == {"verdict": "unreachable", "error_key": "probe.failed",
                       "params": {"detail": "worker exited without answering the probe"},
                       "text": "Плагін не зміг перевірити цю адресу"}
    assert [{k: v for k, v in c.items() if k != "plugin"} for c in candidates[3:]] == [{"verdict": "unavailable"}] * 2
    assert [p["id"] for p in answer["existing_projects"]] == [made.json()["id"]]
    assert answer["domain_memory"] == {"plugin_id": "a-claims", "settings": {"quality": "low"},
                                       "section_settings": {}}

    again = served.ask("POST", "/api/detect", {"source": "https://example.com/x"}).json()["candidates"]
    assert [c.get("cached") for c in again[:3]] == [True, True, None]
    assert again[2]["text"] == "The plugin could not check this address"


def test_a_verdict_cannot_speak_for_the_core(served):
    for _ in range(2):  # asked afresh, then answered from the core's memory
        [candidate] = served.ask("POST", "/api/detect", {"source": "https://forge.test/a"}).json()["candidates"]
        assert candidate["plugin"]["id"] == "i-forges"
        # Without a key to render, no text: the core's words or none.
        assert {k: v for k, v in candidate.items() if k != "plugin"} == {
            "url": "https://forge.test/a", "verdict": "mine", "error_key": "", **({"cached": True} if _ else {})}
        # A key the plugin words as nothing is shown as itself.
        [blank] = served.ask("POST", "/api/detect", {"source": "https://forge.test/blank"}).json()["candidates"]
        assert (blank["error_key"], blank["text"]) == ("forge.blank", "forge.blank")


def test_per_address_questions_never_hand_back_a_secret(served):
    first = served.ask("POST", "/api/ask-about?locale=uk", {"plugin_id": "g-asks", "source": "ask.test/a",
                                                            "wizard": True})
    assert first.status == 200, first.body
    [section] = first.json()["sections"]
    assert (section["label"], section["fields"][0]["label"]) == ("Sign in", "Користувач")
    assert first.json()["menu"]["options"] == [{"id": "a", "label": "Користувач", "help": None}]
    assert "filled" not in section["fields"][1]
    assert first.json()["remembered"] == {}

    made = served.ask("POST", "/api/projects", {"name": "Asked", "sources": ["ask.test/a"], "plugin_id": "g-asks",
                                                "section_settings": {"login": {"user": "me", "password": PASSWORD,
                                                                               "once": "o", "undeclared": "u"}}})
    assert made.status == 201, made.body
    again = served.ask("POST", "/api/ask-about", {"plugin_id": "g-asks", "source": "https://ask.test/a"})
    assert PASSWORD not in again.body.decode()
    answer = again.json()
    fields = answer["sections"][0]["fields"]
    assert [field.get("filled") for field in fields] == [None, True, None]
    assert answer["remembered"] == {"login": {"user": "me"}}

    failed = served.ask("POST", "/api/ask-about", {"plugin_id": "g-asks", "source": "https://ask.test/crash"})
    # Without the current form nothing is known to be safe to hand back.
    assert (failed.status, failed.json()) == (200, {"sections": [], "remembered": {"login": {}}})
    with served.db() as db:
        stored = db.execute("SELECT settings, secrets FROM remembered_answer WHERE plugin_id = 'g-asks'").fetchall()
        (chosen,) = db.execute("SELECT section_settings FROM domain_choice WHERE host = 'ask.test'").fetchone()
    assert [json.loads(secrets) for _, secrets in stored] == [["password"]]
    assert all(PASSWORD not in settings for settings, _ in stored)
    assert json.loads(chosen)["login"]["user"] == "me" and PASSWORD not in chosen


def test_search_offers(served):
    answer = served.ask("GET", "/api/searches?locale=uk-UA")
    assert (answer.status, answer.json()) == (200, {"searches": [
        {"plugin_id": "h-searches", "id": "good", "home": "https://s.test/", "label": "Пошук",
         "phrase": {"pattern": "q=.+", "space": ""}},
        {"plugin_id": "h-searches", "id": "plain", "home": "http://s.test/", "label": "Searcher"}]})


def test_browsing_and_making_folders(served):
    tree = served.tree
    top = served.ask("GET", "/api/browse").json()
    assert top == {"path": None, "parent": None, "entries": [{"name": "/", "path": "/"}], "root": True}
    listed = served.ask("GET", "/api/browse?path=" + urllib.parse.quote(str(tree / "link" / ".."))).json()
    # The path is settled as the file system settles it: through the link, then up.
    assert listed["path"] == str(tree) and listed["parent"] == str(tree.parent) and listed["root"] is False
    assert [entry["name"] for entry in listed["entries"]] == [".dot", "alpha", "Beta", "link", "target", "Zeta"]
    assert {"name": "link", "path": str(tree / "link")} in listed["entries"]

    made = served.ask("POST", "/api/browse/create", {"path": str(tree), "name": "  New  "})
    assert (made.status, made.json()) == (200, {"path": str(tree / "New")})
    assert (tree / "New").is_dir()


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads and writes every folder")
def test_a_folder_that_may_not_be_read_or_written(served):
    closed = served.tree / "closed"
    closed.mkdir(mode=0o100)
    try:
        answer = served.ask("GET", "/api/browse?path=" + urllib.parse.quote(str(closed)))
        assert (answer.status, answer.json()) == (400, {"detail": "cannot read " + str(closed)})
        answer = served.ask("POST", "/api/browse/create", {"path": str(closed), "name": "x"})
        assert (answer.status, answer.json()) == (400, {"detail": f"cannot create {closed}/x: Permission denied"})
    finally:
        closed.chmod(0o700)


def test_the_settings_dialog_keeps_a_secret_to_itself(served):
    saved = served.ask("PATCH", "/api/settings/plugin:a-claims", {"values": {"token": SECRET, "tries": 5}})
    assert (saved.status, saved.json()) == (200, {"changed": ["token", "tries"], "values": {"tries": 5}})
    tree = served.ask("GET", "/api/settings")
    assert SECRET not in tree.body.decode()
    owners = {entry["owner"]: entry for entry in tree.json()["owners"]}
    assert owners["plugin:a-claims"]["name"] == "Claimer"
    assert owners["plugin:a-claims"]["values"] == {"tries": 5}
    assert owners["plugin:a-claims"]["sections"][0]["fields"][0]["filled"] is True
    assert owners["core"]["in_force"] == {"port": served.core.port}
    downloads = served.core.install_dir.parent / "Downloads"
    assert owners["core"]["read_only"] == {"downloads_dir": {"value": str(downloads), "reason": "environment"}}
    with served.db() as db:
        (stored,) = db.execute("SELECT value FROM setting WHERE owner = 'plugin:a-claims' AND key = 'token'").fetchone()
    assert SECRET not in stored

    reset = served.ask("POST", "/api/settings/plugin:a-claims/reset", {"key": "tries"})
    assert (reset.status, reset.json()) == (200, {"values": {"tries": 3}})
    reset = served.ask("POST", "/api/settings/plugin:a-claims/reset", {"key": "token"})
    assert (reset.status, reset.json()) == (200, {"values": {"tries": 3}})
    with served.db() as db:
        assert db.execute("SELECT COUNT(*) FROM setting WHERE owner = 'plugin:a-claims'").fetchone() == (0,)


# Method, target ({tree} is the folder tree), body, status, detail.
REFUSALS = [
    ("POST", "/api/detect", {}, 400, "source is required"),
    ("POST", "/api/detect", {"url": "example.com/x"}, 400, "source is required"),
    ("POST", "/api/detect", [1], 422, "body must be a JSON object"),
    ("POST", "/api/ask-about", {"plugin_id": "g-asks"}, 400, "plugin_id and source are required"),
    ("POST", "/api/ask-about", "x", 422, "body must be a JSON object"),
    ("POST", "/api/ask-about", {"plugin_id": "f-broken", "source": "ask.test"}, 404,
     "no plugin 'f-broken' is installed"),
    ("GET", "/api/browse?path={tree}/file.txt", None, 400, "not a directory: {tree}/file.txt"),
    ("GET", "/api/browse?path={tree}/missing", None, 400, "cannot open {tree}/missing"),
    ("GET", "/api/browse?path={tree}%00/alpha", None, 400, "cannot open {tree}\0/alpha"),
    ("GET", "/api/browse?path={tree}/%FF", None, 400, "cannot open {tree}/\ufffd"),
    ("POST", "/api/browse/create", {"path": "{tree}", "name": ""}, 400, "not a folder name: ''"),
    ("POST", "/api/browse/create", {"path": "{tree}/missing", "name": "  "}, 400, "not a folder name: '  '"),
    ("POST", "/api/browse/create", {"path": "{tree}", "name": "a/b"}, 400, "not a folder name: 'a/b'"),
    ("POST", "/api/browse/create", {"path": "{tree}", "name": "a\\b"}, 400, "not a folder name: 'a\\\\b'"),
    ("POST", "/api/browse/create", {"path": "{tree}", "name": "."}, 400, "cannot create {tree}/.: File exists"),
    ("POST", "/api/browse/create", {"path": "{tree}", "name": "alpha\0"}, 400, "not a folder name: 'alpha\\x00'"),
    ("POST", "/api/browse/create", {"path": "{tree}", "name": "alpha"}, 400,
     "cannot create {tree}/alpha: File exists"),
    ("POST", "/api/browse/create", {"path": "{tree}/missing", "name": "x"}, 400, "cannot open {tree}/missing"),
    ("PATCH", "/api/settings/plugin:a-claims", {"tries": 4}, 400, "values must be an object"),
    ("PATCH", "/api/settings/plugin:a-claims", {"values": {"tries": 4, "nope": 1}}, 400,
     "plugin:a-claims has no setting named 'nope'"),
    ("PATCH", "/api/settings/plugin:gone", {"values": {"a": 1}}, 400, "plugin:gone has no setting named 'a'"),
    ("PATCH", "/api/settings/%FF", {"values": {"a": 1}}, 400, "\ufffd has no setting named 'a'"),
    ("PATCH", "/api/settings/plugin:a-claims", {"values": {"tries": 10}}, 400, "tries: must be at most 9.0, got 10"),
    ("PATCH", "/api/settings/plugin:a-claims", {"values": {"token": 41234567}}, 400,
     "token: expected text, got [hidden]"),
    ("POST", "/api/settings/plugin:a-claims/reset", {"key": "nope"}, 400,
     "plugin:a-claims has no setting named 'nope'"),
    ("GET", "/api/plugins/nope/notices", None, 404, "no such plugin"),
    ("GET", "/api/plugins/f-broken/notices", None, 404, "no such plugin"),
    ("GET", "/api/plugins/..%2Fx/notices", None, 404, "no such plugin"),
]


def with_tree(value, tree):
    if isinstance(value, str):
        return value.replace("{tree}", str(tree))
    if isinstance(value, dict):
        return {key: with_tree(item, tree) for key, item in value.items()}
    return value


@pytest.mark.parametrize("method, target, body, status, detail", REFUSALS)
def test_a_bad_request_is_refused_with_its_reason(served, method, target, body, status, detail):
    answer = served.ask(method, with_tree(target, urllib.parse.quote(str(served.tree))), with_tree(body, served.tree))
    assert (answer.status, answer.json()) == (status, {"detail": with_tree(detail, served.tree)})
    assert b"41234567" not in answer.body


def test_nothing_refused_was_made_or_stored(served):
    assert sorted(p.name for p in served.tree.iterdir() if p.name not in ("closed", "New")) == sorted(
        [".dot", "Beta", "Zeta", "alpha", "file.txt", "link", "nowhere", "target", "to-file", "\udcff",
         "latin-\udce9"])
    with served.db() as db:
        assert db.execute("SELECT COUNT(*) FROM setting WHERE owner = 'plugin:a-claims'").fetchone() == (0,)


def test_no_secret_reaches_the_log(served):
    logs = [path.read_text(errors="replace") for path in served.core.install_dir.rglob("core.log*")]
    assert logs and "probe of c-crashes failed for https://example.com/x" in "".join(logs)
    for secret in (SECRET, PASSWORD, "41234567"):
        assert secret not in "".join(logs)


def test_a_new_project_takes_the_authors_picture_as_its_cover(served, tmp_path):
    picture = tmp_path / "p.png"
    picture.write_bytes(png())
    server = LocalServer()
    preview = served.plugins / "a-claims" / "preview"
    try:
        preview.write_text(server.url("/file?" + urllib.parse.urlencode({"path": str(picture), "type": "image/png"})))
        source = "https://example.com/covered"
        detected = served.ask("POST", "/api/detect", {"source": source}).json()["candidates"][0]
        assert detected["preview_url"] == preview.read_text()
        made = served.ask("POST", "/api/projects", {"name": "Covered", "sources": [source], "plugin_id": "a-claims"})
        assert made.status == 201, made.body
        project_id = made.json()["id"]
        deadline = time.monotonic() + 30
        cover = served.ask("GET", f"/api/projects/{project_id}/cover")
        while cover.status == 404 and time.monotonic() < deadline:
            time.sleep(0.05)
            cover = served.ask("GET", f"/api/projects/{project_id}/cover")
        assert (cover.status, cover.header("Content-Type")) == (200, "image/webp")
        assert cover.body[8:12] == b"WEBP"
        assert served.ask("GET", f"/api/projects/{project_id}").json()["has_cover"] is True
    finally:
        preview.unlink(missing_ok=True)
        server.close()


def test_a_refresh_reads_the_folder_again_and_forgets_every_verdict(served):
    source = {"source": "https://example.com/r"}
    assert "cached" not in served.ask("POST", "/api/detect", source).json()["candidates"][0]
    assert served.ask("POST", "/api/detect", source).json()["candidates"][0]["cached"] is True
    plugin(served.plugins, "b-added", addresses=["example.com"])

    refreshed = served.ask("POST", "/api/plugins/refresh")
    assert refreshed.status == 200, refreshed.body
    assert list(refreshed.json()) == ["plugins"]
    assert [entry["id"] for entry in refreshed.json()["plugins"]][:3] == ["a-claims", "b-added", "b-declines"]
    assert all("home_dir" not in entry for entry in refreshed.json()["plugins"])

    after = served.ask("POST", "/api/detect", source).json()["candidates"]
    assert [c["plugin"]["id"] for c in after[:3]] == ["a-claims", "b-added", "b-declines"]
    assert [c.get("cached") for c in after[:3]] == [None, None, None]
    assert after[1]["verdict"] == "mine"
