"""The browser driver inside a real worker, against the stand-in host and shell."""

import json
import os
import pathlib
import pwd
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import FIXTURES, without_sanitizer
from pump_helpers import Run, Server, pattern

BROWSER = FIXTURES / "browser"
PLUGIN = str(BROWSER / "plugin.py")
# The worker's clock runs twenty times fast, not a hundred: the stand-in host
# is a Python process of its own, and on a loaded machine its greeting can
# take longer than a hundredth of the start's minute.
SCALE = "0.05"


def steps(run):
    return [(entry["step"], entry.get("ok", entry.get("error"))) for entry in run.logs("browser.step")]


def drive(core_bin, tmp_path, plan, *, mode="", env=None, until=None):
    environment = {"KS_TEST_HOST_MODE": mode, "KS_TEST_HOST_RECORD": str(tmp_path / "host.json")}
    environment.update(env or {})
    run = Run(core_bin, tmp_path, plan, plugin=PLUGIN, env=environment, scale=SCALE)
    run.pump(until=until)
    return run


def gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().split(") ")[1].startswith("Z")


def wait_gone(pid):
    for _ in range(500):
        if gone(pid):
            return True
        time.sleep(0.02)
    return False


@pytest.fixture
def server():
    serving = Server()
    yield serving
    serving.close()


def test_a_spawned_host_answers_each_verb_and_fetches_a_file_whole(core_bin, tmp_path, server):
    body = tmp_path / "got.bin"
    plan = {"home": str(BROWSER), "profile": str(tmp_path / "profile"), "steps": [
        ["start", {}], ["page", {}], ["open", {}], ["clear", {}],
        ["cookies", {"url": "http://example.test/"}],
        ["ask", {"verb": "echo", "word": "caf\u00e9 \U0001F600"}],
        ["fetch", {"url": server.url("/bytes/300000"), "to": str(body), "headers": {"x-one": "1"}}],
        ["fetch", {"url": server.url("/redirect?to=/bytes/1"), "to": str(body) + ".r"}],
        ["ask", {"verb": "nonsense"}],
        ["stop", {}], ["ask", {"verb": "echo"}],
    ]}
    run = drive(core_bin, tmp_path, plan, mode="crlf")
    got = dict(steps(run)[:1])
    assert got == {"start": str(tmp_path / "profile")}
    outcome = steps(run)
    assert outcome[1] == ("page", {"token": "page-1", "requests": [
        {"id": "r1", "url": "http://example.test/x", "all": True}], "body": "body of r1"})
    assert outcome[2:6] == [
        ("open", "page-2"), ("clear", None),
        ("cookies", [{"name": "seen", "value": "yes", "url": "http://example.test/"}]),
        ("ask", {"word": "caf\u00e9 \U0001F600"})]
    assert outcome[6][1]["status"] == 200 and outcome[6][1]["size"] == 300000
    assert body.read_bytes() == pattern(0, 300000)
    assert outcome[7] == ("fetch", {"status": 302, "size": 0})
    assert outcome[8:] == [("ask", "nonsense: unknown verb nonsense"), ("stop", None),
                           ("ask", "the browser is not running")]
    assert [r["headers"].get("x-one") for r in server.requests() if r["path"].startswith("/bytes/3")] == ["1"]
    assert run.finish()[0] == 0


@pytest.mark.parametrize("mode, error", [
    ("exit3", "the browser is gone (the product window already has this browser profile open — close it, or "
              "point this process at the running window with KS_BROWSER_SOCKET)"),
    ("exit1", "the browser is gone (it exited with code 1)"),
    ("noready", 'the browser said {"hello": "there"} instead of hello'),
    ("silent", "the browser said nothing in 60s"),
])
def test_a_host_that_does_not_greet_fails_the_start(core_bin, tmp_path, mode, error):
    run = drive(core_bin, tmp_path, {"home": str(BROWSER), "steps": [["start", {}], ["ask", {"verb": "echo"}]]},
                mode=mode)
    assert steps(run) == [("start", error), ("ask", "the browser is not running")]
    assert run.finish()[0] == 0
    if mode != "exit3" and mode != "exit1":
        assert wait_gone(json.loads((tmp_path / "host.json").read_text())["pid"])


def test_the_host_gets_three_streams_and_the_hosts_environment(core_bin, tmp_path):
    flag = tmp_path / "checked"
    plan = {"home": str(BROWSER), "steps": [["start", {}], ["wait_for", {"path": str(flag)}], ["stop", {}]]}
    record = tmp_path / "host.json"
    run = Run(core_bin, tmp_path, json.loads(json.dumps(plan)), plugin=PLUGIN, scale=SCALE,
              env={"KS_TEST_HOST_RECORD": str(record), "ELECTRON_RUN_AS_NODE": "1", "KS_BROWSER_PROFILE": "/p"})
    run.pump(until=lambda frame: record.exists() and steps_started(run, frame))
    host = json.loads(record.read_text())
    worker = run.worker.process.pid
    worker_env = dict(line.split("=", 1) for line in
                      open(f"/proc/{worker}/environ").read().split("\0") if "=" in line)
    core_pipes = {os.readlink(f"/proc/{worker}/fd/{worker_env[name]}")
                  for name in ("KS_IPC_READ_FD", "KS_IPC_WRITE_FD")}
    host_fds = {os.readlink(f"/proc/{host['pid']}/fd/{fd}") for fd in os.listdir(f"/proc/{host['pid']}/fd")}
    assert core_pipes and not core_pipes & host_fds
    assert "ELECTRON_RUN_AS_NODE" not in host["env"] and host["env"]["KS_BROWSER_PROFILE"] == "/p"
    flag.write_text("")
    run.pump()
    assert run.finish()[0] == 0
    assert wait_gone(host["pid"])


def steps_started(run, frame):
    return frame.get("class") == "log" and frame.get("params", {}).get("step") == "start"


def test_a_host_that_ignores_quit_is_killed(core_bin, tmp_path):
    run = drive(core_bin, tmp_path, {"home": str(BROWSER), "steps": [["start", {}], ["stop", {}]]},
                mode="ignore-quit")
    assert steps(run) == [("start", ""), ("stop", None)]
    assert gone(json.loads((tmp_path / "host.json").read_text())["pid"])
    assert run.finish()[0] == 0


def test_a_second_start_stops_the_first_host(core_bin, tmp_path):
    record, first, flag = tmp_path / "host.json", tmp_path / "first.json", tmp_path / "go-on"
    run = Run(core_bin, tmp_path, {"home": str(BROWSER), "steps": [
        ["start", {}], ["copy", {"from": str(record), "to": str(first)}], ["start", {}],
        ["wait_for", {"path": str(flag)}]]}, plugin=PLUGIN, scale=SCALE, env={"KS_TEST_HOST_RECORD": str(record)})
    run.pump(until=lambda frame: frame.get("class") == "log" and len(steps(run)) >= 3)
    first_host, second_host = json.loads(first.read_text())["pid"], json.loads(record.read_text())["pid"]
    assert first_host != second_host
    # While the worker and its second host still run, the first host is gone.
    assert wait_gone(first_host) and not gone(second_host)
    flag.write_text("")
    run.pump()
    assert [step for step, _ in steps(run)] == ["start", "copy", "start", "wait_for"]
    assert run.finish()[0] == 0


def test_a_killed_worker_leaves_no_host_behind(core_bin, tmp_path):
    flag = tmp_path / "never"
    record = tmp_path / "host.json"
    run = Run(core_bin, tmp_path, {"home": str(BROWSER), "steps": [["start", {}], ["wait_for", {"path": str(flag)}]]},
              plugin=PLUGIN, scale=SCALE, env={"KS_TEST_HOST_RECORD": str(record)})
    run.pump(until=lambda frame: steps_started(run, frame))
    host = json.loads(record.read_text())["pid"]
    assert not gone(host)
    run.worker.process.send_signal(signal.SIGKILL)
    run.worker.process.wait()
    assert wait_gone(host)


class Shell:
    def __init__(self, tmp_path, mode="", user=None):
        # A folder another user can reach: the test's own is this user's alone.
        folder = pathlib.Path(tempfile.mkdtemp(prefix="ks-shell-"))
        os.chmod(folder, 0o777)
        self.folder = folder
        self.address = str(folder / "shell.sock")
        ready = folder / "ready"
        command = ["node", str(BROWSER / "shell.js"), self.address]
        if user:
            command = ["setpriv", "--reuid", user, "--regid", "nogroup", "--clear-groups"] + command
        env = without_sanitizer(KS_TEST_HOST_MODE=mode, KS_TEST_SHELL_READY=str(ready),
                                KS_TEST_SHELL_LOG=str(folder / "received"))
        self.process = subprocess.Popen(command, env=env)
        for _ in range(500):
            if ready.exists():
                break
            time.sleep(0.02)
        self.received = folder / "received"

    def close(self):
        self.process.kill()
        self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


@pytest.mark.parametrize("mode, expected", [
    ("", [("start", "shell-profile"), ("ask", {"word": "w"}),
          ("cookies", [{"name": "seen", "value": "yes", "url": "http://s.test/"}]), ("stop", None)]),
    ("byte-ff", [("start", "shell-profile"), ("ask", {"word": "\ufffdw"}),
                 ("cookies", [{"name": "seen", "value": "yes", "url": "http://s.test/"}]), ("stop", None)]),
    ("no-token", [("start", None), ("ask", "the browser is not running"), ("cookies", "the browser is not running"),
                  ("stop", None)]),
])
def test_the_shells_browser_is_reached_over_two_connections(core_bin, tmp_path, mode, expected):
    shell = Shell(tmp_path, mode)
    try:
        plan = {"socket": shell.address, "steps": [
            ["start", {}], ["ask", {"verb": "echo", "word": "w"}], ["cookies", {"url": "http://s.test/"}], ["stop", {}]]}
        run = drive(core_bin, tmp_path, plan, mode=mode)
        got = steps(run)
        if mode == "no-token":
            assert got[0][1].startswith(f"the shell at {shell.address} greeted without a pairing token")
            got[0] = ("start", None)
        assert got == expected
        assert run.finish()[0] == 0
    finally:
        shell.close()


def test_a_shell_socket_of_another_user_is_refused_before_anything_is_written(core_bin, tmp_path):
    shell = Shell(tmp_path, user="nobody")
    try:
        run = drive(core_bin, tmp_path, {"socket": shell.address, "steps": [["start", {}]]})
        assert steps(run) == [("start", f"no shell answering at {shell.address}: the socket belongs to user "
                                        f"{65534}, not to this user")]
        assert run.finish()[0] == 0
        assert not shell.received.exists() or shell.received.read_bytes() == b""
    finally:
        shell.close()


def test_no_shell_at_the_address(core_bin, tmp_path):
    address = str(tmp_path / "nobody.sock")
    run = drive(core_bin, tmp_path, {"socket": address, "steps": [["start", {}]]})
    ((_, error),) = steps(run)
    assert error == f"no shell answering at {address}: No such file or directory"
    assert run.logs("browser.step")[0]["cause"].startswith("FileNotFoundError(2")
    run = drive(core_bin, tmp_path, {"socket": "\\\\.\\pipe\\ks", "steps": [["start", {}]]})
    assert steps(run)[0][1].startswith("no shell answering at \\\\.\\pipe\\ks: ")


def test_where_a_host_lives_and_what_it_inherits(tmp_path, monkeypatch):
    from ks_sdk.browser import BrowserError, Home, host_environment

    empty = tmp_path / "empty"
    empty.mkdir()
    (tmp_path / "half").mkdir()
    (tmp_path / "half" / "host.js").write_text("")
    refusals = [
        (empty, f"no host.js in {empty} — is KS_BROWSER_HOST pointing at the shell folder?"),
        (tmp_path / "half", f"no electron in {tmp_path / 'half' / 'node_modules' / '.bin'} — run: npm --prefix "
                            f"{tmp_path / 'half'} install"),
    ]
    for folder, message in refusals:
        with pytest.raises(BrowserError) as refused:
            Home.at(folder)
        assert str(refused.value) == message
    assert Home.at(BROWSER).script == BROWSER / "host.js"
    for value in (None, "", "  \t"):
        if value is None:
            monkeypatch.delenv("KS_BROWSER_HOST", raising=False)
        else:
            monkeypatch.setenv("KS_BROWSER_HOST", value)
        with pytest.raises(BrowserError, match="KS_BROWSER_HOST is not set"):
            Home.configured()
    monkeypatch.setenv("HOME", str(BROWSER.parent))
    monkeypatch.setenv("KS_BROWSER_HOST", "  ~/browser ")
    assert Home.configured().runner == BROWSER / "node_modules" / ".bin" / "electron"

    base = {"ELECTRON_RUN_AS_NODE": "1", "electron_run_as_node": "2", "KS_BROWSER_PROFILE": "/mine", "A": "b"}
    assert host_environment(base, None) == {"electron_run_as_node": "2", "KS_BROWSER_PROFILE": "/mine", "A": "b"}
    assert host_environment(base, "/given")["KS_BROWSER_PROFILE"] == "/given"
    assert base["ELECTRON_RUN_AS_NODE"] == "1"


# HOME set and empty names no home: "~" is then this account's own home, as
# everywhere the core reads a path.
@pytest.mark.parametrize("home", [None, ""], ids=["unset", "empty"])
def test_a_tilde_in_the_browser_settings_is_the_account_home_when_home_names_none(tmp_path, monkeypatch, home):
    from ks_sdk.browser import BrowserError, Browsing, Home

    account = pwd.getpwuid(os.getuid()).pw_dir.rstrip("/")
    if home is None:
        monkeypatch.delenv("HOME", raising=False)
    else:
        monkeypatch.setenv("HOME", home)
    monkeypatch.setenv("KS_BROWSER_HOST", "~/shell-of-no-one")
    with pytest.raises(BrowserError) as refused:
        Home.configured()
    assert str(refused.value).startswith(f"no host.js in {account}/shell-of-no-one "), refused.value
    monkeypatch.setenv("KS_BROWSER_PROFILE", " ~/prof ")
    assert Browsing()._profile == f"{account}/prof"


def pump_files(core_bin, tmp_path, plan, env):
    from pump_helpers import Run as PumpRun

    run = PumpRun(core_bin, tmp_path, plan, env=env)
    assert run.pump()
    assert run.finish()[0] == 0
    outcome = {}
    for record in run.records("item") + run.records("resolution"):
        if record["kind"] == "resolution":
            outcome[record["key"]] = record["reason_key"]
        elif "path" in record:
            outcome[record["key"]] = (tmp_path / "downloads" / record["path"]).read_bytes()
    return run, outcome


@pytest.mark.parametrize("through", ["shell", "browsing"])
def test_a_walled_host_moves_to_the_browser_and_its_files_land(core_bin, tmp_path, server, through):
    shell = Shell(tmp_path) if through == "shell" else None
    try:
        files = [{"key": "a", "url": server.url("/wall?size=200000&n=1")},
                 {"key": "b", "url": server.url("/wall?size=3000&n=2")},
                 {"key": "c", "url": server.url("/wall?to=/wall%3Fsize%3D7%26n%3D4&n=3")}]
        plan = {"files": files, "plain": True}
        env = {"KS_BROWSER_SOCKET": shell.address if shell else None,
               "KS_TEST_HOST_RECORD": str(tmp_path / "host.json")}
        if through == "browsing":
            plan["browsing"] = str(BROWSER)
        run, outcome = pump_files(core_bin, tmp_path, plan, env)
        assert outcome == {"a": pattern(0, 200000), "b": pattern(0, 3000), "c": pattern(0, 7)}
        assert run.logs("transfer.through_browser") == [{"host": "127.0.0.1"}]
        (memory,) = (tmp_path / "project").rglob("wires.json")
        assert json.loads(memory.read_text())["hosts"]["127.0.0.1"]["wire"] == "browser"
        if through == "browsing":
            assert wait_gone(json.loads((tmp_path / "host.json").read_text())["pid"])
    finally:
        if shell:
            shell.close()


@pytest.mark.parametrize("mode, reason", [
    ("refuse-fetch", "download.connection"),
    ("lose-mid-body", "download.no_browser"),
    (None, "download.no_browser"),
])
def test_a_browser_that_cannot_give_the_file(core_bin, tmp_path, server, mode, reason):
    shell = Shell(tmp_path, mode) if mode else None
    try:
        files = [{"key": k, "url": server.url(f"/wall?size=5000&n={k}")} for k in ("a", "b")]
        env = {"KS_BROWSER_SOCKET": shell.address if shell else None,
               "KS_TEST_HOST_RECORD": str(tmp_path / "host.json")}
        _, outcome = pump_files(core_bin, tmp_path, {"files": files, "plain": True}, env)
        assert outcome == {"a": reason, "b": reason}
        assert not (tmp_path / "host.json").exists()
    finally:
        if shell:
            shell.close()


def test_a_look_at_a_walled_host_answers_through_the_browser(server, monkeypatch):
    from ks_sdk.browser import Browsing, Home
    from ks_sdk.transfer.probing import look

    monkeypatch.delenv("KS_BROWSER_SOCKET", raising=False)
    walled = server.url("/wall?size=10&n=look")
    (without,) = look([walled])
    assert without.status == 403
    browsing = Browsing(home=Home.at(BROWSER))
    try:
        (through,) = look([walled], browser=browsing.started)
        assert (through.status, through.content_length, through.error_key) == (200, 10, None)
    finally:
        browsing.close()


@pytest.mark.parametrize("mode, answer", [
    ("stale", {"word": "w"}),          # answers to other ids and news carrying an id are passed over
    ("no-id", {"word": "w"}),          # an answer without an id is the waiting question's
    ("both", "echo: both"),            # "error" wins over "ok"
])
def test_answers_are_matched_to_their_question(core_bin, tmp_path, mode, answer):
    plan = {"home": str(BROWSER), "steps": [["start", {}], ["ask", {"verb": "echo", "word": "w"}],
                                            ["ask", {"verb": "echo", "word": "w"}]]}
    run = drive(core_bin, tmp_path, plan, mode=mode)
    assert steps(run) == [("start", ""), ("ask", answer), ("ask", answer)]
    assert run.finish()[0] == 0
