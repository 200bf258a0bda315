"""The recipe catalogue in the real serving core: trusted keys from
KS_CATALOG_KEYS, the stand-in catalogue service on 127.0.0.1 through
KS_CATALOG_URL, the status and install routes, the workers that may install
an entry, and a start that refuses a key it cannot load."""
import base64
import hashlib
import json
import os
import signal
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


def entry(number, requires, files, plugin="gallery"):
    return {"plugin": plugin, "entry": number, "version": 1, "level": "ours", "requires": requires,
            "id": plugin, "files": {name: hashlib.sha256(data).hexdigest() for name, data in files.items()}}


# Its "catalog_check" reads the staged recipe and refuses one without a
# pattern. Its run asks the core for two entries, as any worker may, and
# tells what its catalogue folder then holds; each one-shot question asks for
# one and tells what came of it.
CHECKING_WORKER = '''import json, sys
from pathlib import Path
from ks_sdk.context import RpcError
from ks_sdk.plugin import Plugin, serve
from ks_sdk.tools import Hints, ToolDeclaration, ToolError, ToolResult, Tools

def text(description):
    return {"type": "string", "description": description}

CHECKS = {"type": "object", "additionalProperties": False, "required": ["folder", "id"],
          "properties": {"folder": text("The staged files."), "id": text("The recipe.")}}

class Gallery(Plugin):
    def tools(self, ctx):
        return Tools([ToolDeclaration("catalog_check", "Reads a recipe.", CHECKS, Hints(read_only=True),
                                      audience=["core"])])

    def call_tool(self, ctx, name, arguments):
        recipe = json.loads((Path(arguments["folder"]) / "gallery.json").read_text())
        if "pattern" not in recipe:
            raise ToolError("BAD_RECIPE", "no pattern in " + arguments["id"])
        return ToolResult({"read": True})

    def discover(self, ctx):
        seen = {}
        for number in ("5", "4"):
            try:
                seen[number] = ctx.call("catalog.install", {"entry": number})
            except RpcError as error:
                seen[number] = "refused: " + str(error)
        doors = json.loads((ctx.catalog_dir / "doors.json").read_text())
        seen["doors"] = [door["entry"] for door in doors["entries"]]
        seen["entry"] = json.loads((ctx.catalog_dir / "5" / "entry.json").read_text())
        (Path(__file__).parent / "run-saw.json").write_text(json.dumps(seen))
        ctx.finish("completed")

    def tries(self, ctx, question):
        try:
            seen = ctx.call("catalog.install", {"entry": "5"})
        except RpcError as error:
            seen = "refused: " + str(error)
        (Path(__file__).parent / (question + "-saw.json")).write_text(json.dumps(seen))

    def probe(self, ctx, urls):
        self.tries(ctx, "probe")
        return super().probe(ctx, urls)

    def searches(self, ctx):
        self.tries(ctx, "searches")
        return super().searches(ctx)

    def ask_about(self, ctx, url, answers=None, *, wizard=False):
        self.tries(ctx, "ask_about")
        return super().ask_about(ctx, url, answers, wizard=wizard)

if __name__ == "__main__":
    sys.exit(serve(Gallery()))
'''


def installed_plugin(plugins, name, worker, **keys):
    folder = plugins / name
    folder.mkdir(parents=True)
    (folder / "plugin.json").write_text(json.dumps({"id": name, "version": "1.0", "protocol": 1, "entry": "worker.py",
                                                    "addresses": [name + ".test"], **keys}))
    (folder / "worker.py").write_text(worker)


def serve_catalogue(tmp_path, monkeypatch, server, entries, files):
    """Points the core at a stand-in catalogue service holding `files` (by
    entry) under an index of `entries` signed by a key it trusts."""
    private, public = make_key(tmp_path, "signer")
    service = tmp_path / "service"
    for number, held in files.items():
        (service / "files" / number).mkdir(parents=True)
        for data in held.values():
            (service / "files" / number / hashlib.sha256(data).hexdigest()).write_bytes(data)
    index = {"format": 1, "number": 5, "published": "today", "entries": entries}
    (service / "index.json").write_bytes(envelope(private, index))
    monkeypatch.setenv("KS_CATALOG_KEYS", str(public))
    monkeypatch.setenv("KS_CATALOG_URL", server.url("/tree" + str(service)))


def wait_for_index(core):
    deadline = time.monotonic() + 30
    while ask(core, "GET", "/api/catalog/status").json()["number"] is None:
        assert time.monotonic() < deadline, "the index was never taken"
        time.sleep(0.05)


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
    # What an interrupted swap would leave, under names the store writes and
    # names it never writes: the start puts back only the first, in place.
    staging = tmp_path / "install" / "catalog" / ".staging"
    for name in ("old-gallery-1-cafebabe", "old-..-1-cafebabe", "old-.-2-cafebabe"):
        (staging / name).mkdir(parents=True)
        (staging / name / "gallery.json").write_text(name)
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
    assert (tmp_path / "install" / "catalog" / "gallery" / "1" / "gallery.json").read_text() == "old-gallery-1-cafebabe"
    assert not staging.exists()
    assert not (tmp_path / "install" / "1").exists()
    assert sorted(p.name for p in (tmp_path / "install" / "catalog").iterdir()) == ["gallery"]
    assert "this build carries no catalogue key; the catalogue is not checked" in err
    assert "no catalogue address is set" in err
    assert "no submission address is set" in err


def test_a_staging_folder_that_is_a_link_is_never_listed(core_bin, tmp_path, monkeypatch):
    for name in ("KS_CATALOG_KEYS", "KS_CATALOG_URL", "KS_SUBMIT_URL"):
        monkeypatch.delenv(name, raising=False)
    elsewhere = tmp_path / "elsewhere"
    (elsewhere / "old-gallery-2-cafebabe").mkdir(parents=True)
    (elsewhere / "old-gallery-2-cafebabe" / "gallery.json").write_text("not the catalogue's")
    catalogue = tmp_path / "install" / "catalog"
    catalogue.mkdir(parents=True)
    (catalogue / ".staging").symlink_to(elsewhere, target_is_directory=True)
    core = Core(core_bin, tmp_path / "install").wait_banner()
    core.stop_output()
    assert not os.path.lexists(catalogue / ".staging")
    assert not (catalogue / "gallery").exists()
    assert (elsewhere / "old-gallery-2-cafebabe" / "gallery.json").read_text() == "not the catalogue's"


def test_the_core_takes_the_signed_index_and_installs_through_it(core_bin, tmp_path, monkeypatch, server):
    recipe = {"gallery.json": b'{"pattern": 1}'}
    unreadable = {"gallery.json": b'{"other": 1}'}
    other = {"plain.json": b'{"pattern": 1}'}
    # A recipe file whose name is the store's own file's with ".part" after it.
    beside = {"gallery.json": b'{"pattern": 6}', "entry.json.part": b"the recipe's own"}
    entries = [entry("1", "6.0.0", recipe), entry("2", "99.0.0", recipe), entry("3", "6.0.0", unreadable),
               entry("4", "6.0.0", other, plugin="plain"), entry("5", "6.0.0", recipe), entry("6", "6.0.0", beside)]
    serve_catalogue(tmp_path, monkeypatch, server, entries,
                    {"1": recipe, "3": unreadable, "4": other, "5": recipe, "6": beside})
    install = tmp_path / "install"
    installed_plugin(install / "plugins", "gallery", CHECKING_WORKER, offers_tools=True)
    installed_plugin(install / "plugins", "plain", "import sys\nfrom ks_sdk.plugin import Plugin, serve\n"
                     "sys.exit(serve(Plugin()))\n")
    core = Core(core_bin, install).wait_banner()
    try:
        wait_for_index(core)
        status = ask(core, "GET", "/api/catalog/status").json()
        assert list(status) == ["enabled", "number", "checked_at", "reachable"]
        assert status["number"] == 5 and status["reachable"] is True and status["enabled"] is True
        doors = json.loads((install / "catalog" / "gallery" / "doors.json").read_text())
        assert [door["entry"] for door in doors["entries"]] == ["1", "2", "3", "5", "6"]
        assert all("files" not in door for door in doors["entries"])
        unknown = ask(core, "POST", "/api/catalog/install", {"plugin": "gallery", "entry": "9"})
        assert unknown.status == 404 and unknown.json()["detail"]["code"] == "unknown"
        too_new = ask(core, "POST", "/api/catalog/install", {"plugin": "gallery", "entry": "2"})
        assert too_new.status == 409 and too_new.json()["detail"]["code"] == "too_new"
        # The plugin's own check reads the files before they are installed.
        taken = ask(core, "POST", "/api/catalog/install", {"plugin": "gallery", "entry": "1"})
        assert taken.status == 200, taken.body
        assert json.loads((install / "catalog" / "gallery" / "1" / "gallery.json").read_text()) == {"pattern": 1}
        both = ask(core, "POST", "/api/catalog/install", {"plugin": "gallery", "entry": "6"})
        assert both.status == 200, both.body
        placed = install / "catalog" / "gallery" / "6"
        assert sorted(p.name for p in placed.iterdir()) == ["entry.json", "entry.json.part", "gallery.json"]
        assert (placed / "entry.json.part").read_bytes() == b"the recipe's own"
        assert json.loads((placed / "entry.json").read_text())["entry"] == "6"
        refused = ask(core, "POST", "/api/catalog/install", {"plugin": "gallery", "entry": "3"})
        assert refused.status == 502, refused.body
        assert refused.json()["detail"] == {"code": "failed", "message": "BAD_RECIPE: no pattern in gallery"}
        assert not (install / "catalog" / "gallery" / "3").exists()
        # A plugin without the check: none of its entries is installed.
        closed = ask(core, "POST", "/api/catalog/install", {"plugin": "plain", "entry": "4"})
        assert closed.status == 502, closed.body
        assert closed.json()["detail"]["message"].startswith("UNKNOWN_TOOL: "), closed.body
        assert not (install / "catalog" / "plain" / "4").exists()

        # A run's worker installs for its own plugin only, and reads its folder.
        made = ask(core, "POST", "/api/projects", {"name": "recipes", "sources": ["https://gallery.test/a"],
                                                   "plugin_id": "gallery", "destination": str(tmp_path / "out")})
        assert made.status == 201, made.body
        assert ask(core, "POST", f"/api/projects/{made.json()['id']}/run", {}).status == 200
        saw = install / "plugins" / "gallery" / "run-saw.json"
        deadline = time.monotonic() + 60
        while not saw.exists():
            assert time.monotonic() < deadline, "the run never told what it saw"
            time.sleep(0.05)
        seen = json.loads(saw.read_text())
        assert seen["5"] == {"entry": "5"}, seen
        assert seen["4"] == "refused: catalog.install: entry 4 of gallery is not in the catalogue", seen
        assert seen["doors"] == ["1", "2", "3", "5", "6"]
        assert (seen["entry"]["entry"], seen["entry"]["id"]) == ("5", "gallery"), seen
        assert not (install / "catalog" / "plain" / "4").exists()
    finally:
        core.terminate()
        _, err = core.stop_output()
    # A stop of its sleeping rhythm is no failure of the updater.
    assert "the daily check stopped" not in err


def test_an_entrys_files_reach_the_disk_before_its_folder_is_renamed_in(core_bin, tmp_path, monkeypatch, server):
    recipe = {"gallery.json": b'{"pattern": 1}', "more.json": b'{"more": 2}'}
    serve_catalogue(tmp_path, monkeypatch, server, [entry("1", "6.0.0", recipe)], {"1": recipe})
    install = tmp_path / "install"
    installed_plugin(install / "plugins", "gallery", CHECKING_WORKER, offers_tools=True)
    core = Core(core_bin, install).wait_banner()
    trace = tmp_path / "trace"
    try:
        wait_for_index(core)
        tracer = subprocess.Popen(["strace", "-f", "-y", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
                                   "-o", str(trace), "-p", str(core.process.pid)], stderr=subprocess.PIPE, text=True)
        assert "attached" in tracer.stderr.readline()
        taken = ask(core, "POST", "/api/catalog/install", {"plugin": "gallery", "entry": "1"})
        assert taken.status == 200, taken.body
        tracer.send_signal(signal.SIGINT)
        tracer.wait(30)
    finally:
        core.terminate()
        core.stop_output()
    lines = trace.read_text().splitlines()
    placed = install / "catalog" / "gallery" / "1"
    renamed = [i for i, line in enumerate(lines) if "rename" in line and f'"{placed}"' in line]
    assert renamed, lines
    staged = lines[renamed[0]].split('"')[1]
    synced = [line.split("<", 1)[1].split(">", 1)[0] for line in lines[:renamed[0]] if "sync(" in line and "<" in line]
    for name in sorted(p.name for p in placed.iterdir()):
        assert f"{staged}/{name}" in synced, (name, synced)
    assert staged in synced, synced


# What each one-shot question's worker is told when it asks for an entry:
# only the one drawing a plugin's form for an address may install.
QUESTIONS = [
    ("probe", "POST", "/api/detect", {"source": "https://gallery.test/a"},
     "refused: catalog.install: catalog.install has nowhere to go on this core"),
    ("searches", "GET", "/api/searches", None,
     "refused: catalog.install: catalog.install has nowhere to go on this core"),
    ("ask_about", "POST", "/api/ask-about", {"plugin_id": "gallery", "source": "https://gallery.test/a"},
     {"entry": "5"}),
]


def test_of_the_one_shot_questions_only_ask_about_installs(core_bin, tmp_path, monkeypatch, server):
    recipe = {"gallery.json": b'{"pattern": 1}'}
    serve_catalogue(tmp_path, monkeypatch, server, [entry("5", "6.0.0", recipe)], {"5": recipe})
    install = tmp_path / "install"
    installed_plugin(install / "plugins", "gallery", CHECKING_WORKER, offers_tools=True,
                     per_address_settings=True, offers_searches=True)
    core = Core(core_bin, install).wait_banner()
    try:
        wait_for_index(core)
        for question, method, path, body, told in QUESTIONS:
            answered = ask(core, method, path, body)
            assert answered.status == 200, (question, answered.body)
            saw = install / "plugins" / "gallery" / (question + "-saw.json")
            assert json.loads(saw.read_text()) == told, question
            assert (install / "catalog" / "gallery" / "5").exists() == (question == "ask_about"), question
        assert json.loads((install / "catalog" / "gallery" / "5" / "gallery.json").read_text()) == {"pattern": 1}
    finally:
        core.terminate()
        core.stop_output()
