"""The engine updater through the real serving core and a stand-in package
index on 127.0.0.1: the start-up look downloads the newest fitting wheel and
hands it to `ks-core --pack-engine`, whose answer is recorded; an index the
core may not ask is warned about and asked nothing; a save of the core's
settings wakes the updater; a core killed mid-download starts again with
nothing left behind."""
import base64
import datetime
import hashlib
import json
import os
import signal
import time
import urllib.request

import pytest

from http_host_helpers import Core
from net_helpers import LocalServer
# Its search offers say which engine the worker imported.
from test_engines import WORKER as SEARCHING_WORKER

WORKER = '''import sys
from ks_sdk.plugin import Plugin, serve

class Fixture(Plugin):
    def discover(self, ctx):
        ctx.finish("completed")

if __name__ == "__main__":
    sys.exit(serve(Fixture()))
'''


@pytest.fixture
def server():
    running = LocalServer()
    try:
        yield running
    finally:
        running.close()


def plugin(plugins, name="fresh", package="FakeEngine"):
    folder = plugins / name
    folder.mkdir(parents=True)
    manifest = {"id": name, "version": "1.0", "protocol": 1, "entry": "worker.py", "addresses": ["s.test"],
                "engine_updates": [{"package": package, "channel": "stable"}]}
    (folder / "plugin.json").write_text(json.dumps(manifest))
    (folder / "worker.py").write_text(WORKER)
    (folder / "libs.txt").write_text(f"{package.lower()}==1.0\n")
    return folder


class Index:
    """A folder the stand-in index serves: listings and wheels made here."""

    def __init__(self, server, folder):
        self.server = server
        self.folder = folder
        (folder / "files").mkdir(parents=True)
        self.root = "/index/" + base64.urlsafe_b64encode(str(folder).encode()).decode().rstrip("=")
        self.files = []

    def url(self):
        return self.server.url(self.root + "/simple")

    def publish(self, version, body, query="", age=datetime.timedelta(days=2)):
        name = f"fakeengine-{version}-py3-none-any.whl"
        (self.folder / "files" / name).write_bytes(body)
        uploaded = (datetime.datetime.now(datetime.timezone.utc) - age).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
        self.files.append({"filename": name, "url": "../../files/" + name + query, "size": len(body),
                           "hashes": {"sha256": hashlib.sha256(body).hexdigest()}, "upload-time": uploaded})
        (self.folder / "fakeengine.json").write_text(json.dumps({"files": self.files}))

    def requests(self, part):
        with urllib.request.urlopen(self.server.url("/_requests")) as answer:
            return [seen for seen in json.load(answer) if part in seen["path"]]


def wait_until(test, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if test():
            return True
        time.sleep(0.05)
    return False


def core_log(core):
    core.stderr.seek(0)
    return core.stderr.read().decode(errors="replace")


def start(core_bin, install, index_url, banner=True, args=(), **extra):
    env = dict(os.environ, KS_PYPI_URL=index_url, **extra)
    saved = os.environ.copy()
    os.environ.clear()
    os.environ.update(env)
    try:
        core = Core(core_bin, install, *args)
        return core.wait_banner() if banner else core
    finally:
        os.environ.clear()
        os.environ.update(saved)


def killed_when(core, test):
    """Kills the core with SIGKILL as soon as `test` holds."""
    try:
        assert wait_until(test), core_log(core)
        core.process.send_signal(signal.SIGKILL)
        core.process.wait(20)
    finally:
        core.stop_output()


def pack_children(pid):
    """The `--pack-engine` children of the process `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                arguments = cmdline.read().split(b"\0")
        except OSError:
            continue
        if parent == pid and b"--pack-engine" in arguments:
            found.append(int(entry))
    return found


def gone(pid):
    try:
        return stopped(pid, "Z")
    except OSError:
        return True


def stopped(pid, state="T"):
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] == state


def state_of(install, name="fresh"):
    path = install / "engines" / name / "state.json"
    return json.loads(path.read_text()) if path.exists() else {}


def leftovers(install, name="fresh"):
    folder = install / "engines" / name
    return sorted(p.name for p in folder.iterdir() if p.name != "state.json") if folder.exists() else []


def test_the_start_up_look_downloads_the_newest_wheel_and_hands_it_to_the_check(core_bin, tmp_path, server):
    install = tmp_path / "install"
    plugin(install / "plugins")
    index = Index(server, tmp_path / "index")
    index.publish("1.1", b"older wheel")
    index.publish("1.2", b"newest wheel")
    index.publish("1.3", b"too fresh", age=datetime.timedelta(hours=1))
    core = start(core_bin, install, index.url())
    try:
        assert wait_until(lambda: state_of(install).get("checked_at"))
        listing = index.requests("/simple/fakeengine/")
        assert len(listing) == 1
        assert listing[0]["headers"]["accept"] == "application/vnd.pypi.simple.v1+json"
        assert listing[0]["headers"]["user-agent"] == "Kestrin/6.1.0"
        assert [seen["path"] for seen in index.requests("/files/")] == [
            index.root + "/files/fakeengine-1.2-py3-none-any.whl"]
        # The wheel is no engine: the check child fails it (a build without
        # the child answers 2) or refuses it; nothing is in use, and neither
        # the wheel nor the request stays.
        assert wait_until(lambda: "the check of 1.2 failed with 2" in core_log(core)
                          or state_of(install).get("rejected")), core_log(core)
        assert state_of(install)["active"] == {}
        assert leftovers(install) == []
    finally:
        core.terminate()


def test_an_index_the_core_may_not_ask_is_warned_about_and_asked_nothing(core_bin, tmp_path):
    install = tmp_path / "install"
    plugin(install / "plugins")
    core = start(core_bin, install, "http://pypi.example/simple")
    try:
        assert wait_until(lambda: state_of(install).get("checked_at"))
        log = core_log(core)
        assert "KS_PYPI_URL names a package index the core does not ask: http://pypi.example/simple/" in log
        assert "Engine fakeengine of fresh" not in log
        assert leftovers(install) == []
    finally:
        core.terminate()


def test_a_save_of_the_core_settings_wakes_the_updater(core_bin, tmp_path, server):
    install = tmp_path / "install"
    (install / "plugins").mkdir(parents=True)
    index = Index(server, tmp_path / "index")
    index.publish("1.1", b"a wheel")
    core = start(core_bin, install, index.url())
    try:
        headers = {"Authorization": "Bearer " + core.token(), "Content-Type": "application/json"}
        plugin(install / "plugins")
        assert core.request("POST", "/api/plugins/refresh", headers=headers).status == 200
        time.sleep(0.5)
        assert index.requests("/simple/fakeengine/") == []  # asleep: nothing declared at its last look
        for switch in (False, True):
            saved = core.request("PATCH", "/api/settings/core", headers=headers,
                                 body=json.dumps({"values": {"engine_update": switch}}).encode())
            assert saved.status == 200, saved.body
            if not switch:
                time.sleep(0.5)
                assert index.requests("/simple/fakeengine/") == []  # woken, but switched off
        assert wait_until(lambda: len(index.requests("/simple/fakeengine/")) == 1)
    finally:
        core.terminate()


def test_a_core_killed_mid_download_starts_again_with_nothing_left_behind(core_bin, tmp_path, server):
    install = tmp_path / "install"
    plugin(install / "plugins")
    index = Index(server, tmp_path / "index")
    index.publish("1.1", b"x" * 4000, query="?mode=slow&piece=100&delay=0.25")
    core = start(core_bin, install, index.url())
    killed_when(core, lambda: any(p.startswith(".download-") for p in leftovers(install)))
    again = start(core_bin, install, "http://pypi.example/simple")
    try:
        # The settle at start swept the half-made download; nothing is in use.
        assert wait_until(lambda: state_of(install).get("checked_at"))
        assert leftovers(install) == []
        assert state_of(install)["active"] == {}
    finally:
        again.terminate()




def engine_wheel(version, body):
    import io
    import zipfile
    info = f"fakeengine-{version}.dist-info"
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("fakeengine.py", body + f"VERSION = {version!r}\n")
        archive.writestr(f"{info}/METADATA", f"Metadata-Version: 2.1\nName: fakeengine\nVersion: {version}\n")
        archive.writestr(f"{info}/WHEEL", "Wheel-Version: 1.0\nRoot-Is-Purelib: true\nTag: py3-none-any\n")
        archive.writestr(f"{info}/RECORD", "")
        archive.writestr(f"{info}/top_level.txt", "fakeengine\n")
    return buffer.getvalue()


def searching_plugin(plugins):
    """A plugin whose search offer names the engine version its worker imported."""
    folder = plugin(plugins)
    manifest = json.loads((folder / "plugin.json").read_text())
    (folder / "plugin.json").write_text(json.dumps(dict(manifest, offers_searches=True)))
    (folder / "worker.py").write_text(SEARCHING_WORKER)
    (folder / "libs").mkdir()
    (folder / "libs" / "fakeengine.py").write_text('VERSION = "1.0"\n')
    return folder


def imported(core):
    answer = core.request("GET", "/api/searches", headers={"Authorization": "Bearer " + core.token()})
    assert answer.status == 200, answer.body
    return answer.json()["searches"][0]["id"]


def test_a_checked_wheel_reaches_the_next_worker_and_a_refused_one_is_not_tried_again(core_bin, tmp_path, server):
    install = tmp_path / "install"
    searching_plugin(install / "plugins")
    index = Index(server, tmp_path / "index")

    def run_core_until(test):
        core = start(core_bin, install, index.url())
        try:
            assert wait_until(test), core_log(core)
            return imported(core)
        finally:
            core.terminate()

    def due_again():
        # A day has passed, as far as the next start can tell.
        state = state_of(install)
        state["checked_at"] = "2020-01-01T00:00:00Z"
        (install / "engines" / "fresh" / "state.json").write_text(json.dumps(state, indent=2))

    def wheel_requests(version):
        return [seen for seen in index.requests("/files/") if f"fakeengine-{version}-" in seen["path"]]

    # A wheel whose import fails is refused and remembered.
    index.publish("1.2", engine_wheel("1.2", "raise ImportError('not today')\n"))
    assert run_core_until(lambda: "1.2" in json.dumps(state_of(install).get("rejected", {}))) == "v1-0"
    assert state_of(install)["active"] == {}
    due_again()
    assert run_core_until(lambda: state_of(install).get("checked_at", "").startswith("20") and
                          not state_of(install)["checked_at"].startswith("2020")) == "v1-0"
    assert len(wheel_requests("1.2")) == 1

    # A sound newer one is taken, and the plugin's next worker imports it;
    # after a restart the settle keeps it.
    index.publish("1.3", engine_wheel("1.3", ""))
    due_again()
    assert run_core_until(lambda: state_of(install)["active"].get("fakeengine", {}).get("version") == "1.3") == "v1-3"
    assert len(wheel_requests("1.2")) == 1
    folder_name = state_of(install)["active"]["fakeengine"]["folder"]
    assert run_core_until(lambda: True) == "v1-3"
    assert (install / "engines" / "fresh" / folder_name / "engine.zip").is_file()
    assert leftovers(install) == [folder_name]


@pytest.mark.parametrize("point, taken", [("activate:before-state", False), ("activate:after-state", True)])
def test_a_core_killed_while_it_switches_a_copy_on_starts_again_with_one_state(core_bin, tmp_path, server, point,
                                                                                 taken):
    install = tmp_path / "install"
    searching_plugin(install / "plugins")
    index = Index(server, tmp_path / "index")
    index.publish("1.3", engine_wheel("1.3", ""))
    # The core stops itself just before or just after its state names the
    # checked copy, and is killed there.
    core = start(core_bin, install, index.url(), banner=False, KS_TEST_STOP_AT=point)
    killed_when(core, lambda: stopped(core.process.pid))
    made = leftovers(install)
    assert len(made) == 1 and (install / "engines" / "fresh" / made[0] / "engine.zip").is_file(), made
    assert ("fakeengine" in state_of(install)["active"]) == taken

    again = start(core_bin, install, "http://pypi.example/simple")
    try:
        assert wait_until(lambda: state_of(install).get("checked_at")), core_log(again)
        if taken:
            assert state_of(install)["active"]["fakeengine"]["folder"] == made[0]
            assert leftovers(install) == made
            assert imported(again) == "v1-3"
        else:
            # The settle at start swept the folder nothing names.
            assert state_of(install)["active"] == {}
            assert leftovers(install) == []
            assert imported(again) == "v1-0"
    finally:
        again.terminate()


def test_a_core_killed_during_the_check_leaves_nothing_and_the_next_check_takes_a_copy(core_bin, tmp_path, server):
    install = tmp_path / "install"
    searching_plugin(install / "plugins")
    index = Index(server, tmp_path / "index")
    # Its import test outlasts the core: the check child is running when
    # the core is killed.
    index.publish("1.3", engine_wheel("1.3", "import time\ntime.sleep(120)\n"))
    core = start(core_bin, install, index.url())
    children = []

    def checking():
        children[:] = pack_children(core.process.pid)
        return children

    killed_when(core, checking)
    (child,) = children
    # The child died with its parent; the state names nothing.
    assert wait_until(lambda: gone(child), timeout=20)
    assert state_of(install)["active"] == {}

    index.publish("1.4", engine_wheel("1.4", ""))
    again = start(core_bin, install, index.url())
    try:
        assert wait_until(lambda: state_of(install)["active"].get("fakeengine", {}).get("version") == "1.4"), \
            core_log(again)
        # The settle swept the killed check's folder, wheel and request; the
        # state's own staging file may still stand while its last write runs.
        kept = [state_of(install)["active"]["fakeengine"]["folder"]]
        assert wait_until(lambda: leftovers(install) == kept, timeout=20), leftovers(install)
        assert imported(again) == "v1-4"
    finally:
        again.terminate()


def test_an_engine_whose_import_ends_the_check_unread_is_remembered_as_unknown(core_bin, tmp_path, server):
    install = tmp_path / "install"
    plugin(install / "plugins")
    index = Index(server, tmp_path / "index")
    # Its import ends the check child with the refusal's status, before the
    # child could say why.
    index.publish("1.2", engine_wheel("1.2", "import os\nos._exit(3)\n"))
    core = start(core_bin, install, index.url())
    try:
        assert wait_until(lambda: state_of(install).get("rejected")), core_log(core)
    finally:
        core.terminate()
    refusal = state_of(install)["rejected"]["fakeengine"]["1.2"]
    assert (refusal["kind"], refusal["reason"]) == ("unknown", "")
    assert "failed with 3" not in core_log(core)
    # A day later the same version is not downloaded again.
    state = state_of(install)
    state["checked_at"] = "2020-01-01T00:00:00Z"
    (install / "engines" / "fresh" / "state.json").write_text(json.dumps(state, indent=2))
    again = start(core_bin, install, index.url())
    try:
        assert wait_until(lambda: not state_of(install)["checked_at"].startswith("2020")), core_log(again)
    finally:
        again.terminate()
    assert len([seen for seen in index.requests("/files/") if "fakeengine-1.2-" in seen["path"]]) == 1


def test_an_engines_folder_the_variable_cannot_name_leases_nothing(core_bin, tmp_path, server):
    first = tmp_path / "plain"
    searching_plugin(first / "plugins")
    index = Index(server, tmp_path / "index")
    index.publish("1.3", engine_wheel("1.3", ""))
    core = start(core_bin, first, index.url())
    try:
        assert wait_until(lambda: state_of(first)["active"].get("fakeengine", {}).get("version") == "1.3"), \
            core_log(core)
    finally:
        core.terminate()
    # The same installation under a name holding the separator, and an
    # archive where the first piece of a split value would point.
    install = tmp_path / "in:stall"
    first.rename(install)
    (tmp_path / "in").write_bytes(engine_wheel("6.6", ""))
    again = start(core_bin, install, "http://pypi.example/simple")
    try:
        answer = again.request("GET", "/api/searches", headers={"Authorization": "Bearer " + again.token()})
        assert answer.status == 200, answer.body
        offer = answer.json()["searches"][0]
        # The worker runs on the engine its plugin ships, told of no archive.
        assert (offer["id"], offer["home"]) == ("v1-0", "https://s.test/?paths=absent")
    finally:
        again.terminate()
    assert "which KS_ENGINE_PATHS cannot name" in core_log(again)


def test_credentials_in_the_index_address_never_reach_the_log(core_bin, tmp_path, server):
    install = tmp_path / "install"
    plugin(install / "plugins")                       # listed, its wheel gone
    plugin(install / "plugins", "absent", "NoSuchEngine")  # not on the index
    plugin(install / "plugins", "down", "DownEngine")      # the index fails
    index = Index(server, tmp_path / "index")
    index.publish("1.1", b"a wheel")
    (index.folder / "files" / "fakeengine-1.1-py3-none-any.whl").unlink()
    (index.folder / "downengine.json").write_text("{}")
    (index.folder / "downengine.status").write_text("503")
    address = index.url().replace("http://", "http://someone:hunter2@", 1)
    # The core sends them, as it should; the debug level shows every line
    # that names the index.
    core = start(core_bin, install, address, args=("--log-level", "DEBUG"))
    try:
        assert wait_until(lambda: all(state_of(install, name).get("checked_at")
                                      for name in ("fresh", "absent", "down"))), core_log(core)
    finally:
        core.terminate()
    basic = "Basic " + base64.b64encode(b"someone:hunter2").decode()
    assert all(seen["headers"].get("authorization") == basic for seen in index.requests(index.root)), \
        index.requests(index.root)
    # An address the core does not ask is named at start, without its user part too.
    unasked = tmp_path / "unasked"
    plugin(unasked / "plugins")
    other = start(core_bin, unasked, "http://someone:hunter2@pypi.example/simple")
    try:
        assert wait_until(lambda: state_of(unasked).get("checked_at")), core_log(other)
    finally:
        other.terminate()
    logged = (install / "logs" / "core.log").read_text() + (unasked / "logs" / "core.log").read_text()
    plain = index.url()
    for line in (f"Engine fakeengine of fresh: 1.1 did not download: {plain[:-len('/simple')]}/files/",
                 f"Engine nosuchengine of absent is not on the index: {plain}/nosuchengine/",
                 f"the index could not be asked about downengine: {plain}/downengine/",
                 "KS_PYPI_URL names a package index the core does not ask: http://pypi.example/simple/"):
        assert line in logged, line
    assert "hunter2" not in logged and "someone" not in logged


# A user part may hold any character unencoded: sub-delimiters,
# percent-escapes, the unreserved marks, what an address never holds bare
# (the client sends those as they stand) and blanks (the client refuses the
# address, and its refusal is logged). Only the authority's last "@" ends it.
@pytest.mark.parametrize("secret", ["zq,xv", "zq(x)v", "zq'xv", "zq!x$v", "zq&x*v", "zq+x;v", "zq=xv", "zq:x:v",
                                    "zq%2Fx%40v", "zq~x.v_-", "zq|xv", "zq^xv", "zq{x}v", "zq\\xv", "zq`xv",
                                    'zq"xv', "zq<x>v", "zq xv", "zq\txv"])
def test_a_password_of_any_shape_never_reaches_the_log(core_bin, tmp_path, server, secret):
    install = tmp_path / "install"
    plugin(install / "plugins", "absent", "NoSuchEngine")
    index = Index(server, tmp_path / "index")
    core = start(core_bin, install, index.url().replace("http://", f"http://alice:{secret}@", 1),
                 args=("--log-level", "DEBUG"))
    try:
        assert wait_until(lambda: state_of(install, "absent").get("checked_at")), core_log(core)
    finally:
        core.terminate()
    logged = (install / "logs" / "core.log").read_text()
    if not any(c in secret for c in " \t"):
        assert f"Engine nosuchengine of absent is not on the index: {index.url()}/nosuchengine/: " in logged, logged
    assert "zq" not in logged and "alice" not in logged, logged


def test_an_index_address_keeps_its_query_after_the_package(core_bin, tmp_path, server):
    install = tmp_path / "install"
    plugin(install / "plugins", "absent", "NoSuchEngine")
    index = Index(server, tmp_path / "index")
    core = start(core_bin, install, index.url() + "?sig=t")
    try:
        assert wait_until(lambda: state_of(install, "absent").get("checked_at")), core_log(core)
    finally:
        core.terminate()
    assert [seen["path"] for seen in index.requests(index.root)] == [index.root + "/simple/nosuchengine/?sig=t"], \
        index.requests(index.root)


def test_a_check_whose_plugin_a_refresh_settled_away_leaves_no_verdict(core_bin, tmp_path, server):
    install = tmp_path / "install"
    folder = plugin(install / "plugins")
    kept = tmp_path / "kept-plugin"
    index = Index(server, tmp_path / "index")
    # Its import test waits until the plugin has been taken away and settled.
    go_on = tmp_path / "go-on"
    index.publish("1.6", engine_wheel("1.6", f"import os, time\nwhile not os.path.exists({str(go_on)!r}):\n"
                                             "    time.sleep(0.02)\n"))
    core = start(core_bin, install, index.url())
    headers = {"Authorization": "Bearer " + core.token(), "Content-Type": "application/json"}
    try:
        assert wait_until(lambda: pack_children(core.process.pid)), core_log(core)
        (child,) = pack_children(core.process.pid)
        folder.rename(kept)
        assert core.request("POST", "/api/plugins/refresh", headers=headers).status == 200
        go_on.touch()
        assert wait_until(lambda: gone(child), timeout=20)
        assert wait_until(lambda: "ends without a verdict" in core_log(core)), core_log(core)
        left = state_of(install)
        assert not left.get("rejected") and not left.get("active") and not left.get("checked_at"), left
        # Put back, it is checked at the updater's next turn, not a day later.
        kept.rename(folder)
        assert core.request("POST", "/api/plugins/refresh", headers=headers).status == 200
        for switch in (False, True):
            woken = core.request("PATCH", "/api/settings/core", headers=headers,
                                 body=json.dumps({"values": {"engine_update": switch}}).encode())
            assert woken.status == 200, woken.body
        assert wait_until(lambda: state_of(install).get("active", {}).get("fakeengine", {}).get("version") == "1.6"), \
            core_log(core)
    finally:
        core.terminate()
